/*
 * Checks a download's file name and builds the header values sent with it. contentDisposition
 * copies the name between quotes without escaping, so it relies on downloadNameAllowed having
 * passed the name first.
 */
#include "Download.h"

#include <algorithm>
#include <cctype>

namespace rv {

bool downloadNameAllowed(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  // Read as unsigned, UTF-8 bytes from 0x80 up pass; as negative signed values they would fall
  // below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '"') return false;
  }
  return true;
}

std::string contentDisposition(std::string_view name) {
  return "attachment; filename=\"" + std::string(name) + "\"";
}

std::string contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the last extension counts: "a.tar.gz" gives "gz", and "a." gives an empty one that ends
  // at the default.
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == "dmg") return "application/x-apple-diskimage";
  if (ext == "zip") return "application/zip";
  if (ext == "pkg") return "application/octet-stream";
  if (ext == "gz") return "application/gzip";
  if (ext == "deb") return "application/vnd.debian.binary-package";
  if (ext == "pdf") return "application/pdf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  return "application/octet-stream";
}

}  // namespace rv
