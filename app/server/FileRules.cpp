/*
 * Turns names supplied from outside into ones fit for a folder and an HTTP header, and decides
 * which types are refused. The functions keep no state; blockedFile relies on extOf for lowercase
 * text, and downloadHead writes a name in two encodings.
 */
#include "FileRules.h"

#include "JsonText.h"

#include <cstdio>

namespace FileRules {

// For example, "C:\mix\..take:1.wav" loses everything up to the last backslash, then its colon
// becomes a dash and its leading dots go, leaving "take-1.wav".
std::string cleanFileName(const std::string& name) {
  std::string text = utf8Clean(name);
  size_t slash = text.find_last_of("/\\");
  if (slash != std::string::npos) text.erase(0, slash + 1);
  std::string out;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 32 || b == 127) continue;
    out += ch == ':' ? '-' : ch;
  }
  size_t start = out.find_first_not_of(". ");
  out.erase(0, start == std::string::npos ? out.size() : start);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Clipping comes after the removals, so dropped bytes do not use up the limit.
  out = utf8Clip(out, 120);
  return out.empty() ? "file" : out;
}

std::string extOf(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool blockedFile(const std::string& name) {
  // Entries must be lowercase and without a dot, since extOf delivers that form: "Setup.EXE" is
  // compared as "exe".
  static const char* const kBlocked[] = {
      "app", "pkg", "mpkg", "dmg", "command", "sh", "zsh", "bash", "csh", "tool", "terminal",
      "workflow", "scpt", "applescript", "action", "exe", "msi", "bat", "cmd", "com", "scr",
      "vbs", "ps1", "jar", "dylib", "kext", "prefpane", "component", "vst3", "vst", "aaxplugin",
      "plugin", "bundle",
      // What runs or installs on Linux.
      "desktop", "appimage", "run", "deb", "rpm", "snap", "flatpak", "flatpakref", "so", "ko",
      "py", "pyc", "pl", "rb", "php", "ksh", "fish", "bin", "elf"};
  std::string ext = extOf(name);
  if (ext.empty()) return false;
  for (const char* b : kBlocked) {
    if (ext == b) return true;
  }
  return false;
}

std::string downloadHead(const std::string& name, uint64_t size) {
  std::string ascii;
  std::string encoded;
  for (char ch : name) {
    auto b = static_cast<unsigned char>(ch);
    // Replacing quotes, backslashes and control bytes keeps the name from ending the quoted string
    // or the header line. "é" is two UTF-8 bytes, so it becomes "__" here and "%C3%A9" in the
    // encoded form.
    ascii += (b < 32 || b > 126 || ch == '"' || ch == '\\') ? '_' : ch;
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                ch == '-' || ch == '.' || ch == '_';
    if (keep) {
      encoded += ch;
    } else {
      // Room for the percent sign, two digits and the closing null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      encoded += hex;
    }
  }
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Disposition: attachment; filename=\"" +
         ascii + "\"; filename*=UTF-8''" + encoded + "\r\nConnection: close\r\nContent-Length: " +
         std::to_string(size) + "\r\n\r\n";
}

// The same frame reader as elsewhere, given the upload connection's own payload limit.
WsRead readUploadFrame(std::string_view input, WsFrame& frame, size_t& used) {
  return readWsFrame(input, frame, used, 65535);
}

}  // namespace FileRules
