/*
 * Turns server messages into single printable lines and script words back into bytes and message
 * types. One name table serves both directions, so a printed type name can be typed back in a
 * command. Payload text is escaped before it joins a line, which keeps a line feed in a message
 * from splitting its line. The functions share no mutable state and can be called in any order.
 */
#include "IngestLines.h"

#include "Ingest.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct Named {
  const char* shortName;
  const char* name;
  uint32_t type;
};

// Both lookups scan this table. A type with no row prints as "unknown" and can be given in a
// script only by its number.
const Named kNames[] = {
    {"rate", "IngestRate", IngestRate},
    {"sound", "IngestSound", IngestSound},
    {"status", "IngestStatus", IngestStatus},
    {"transport", "IngestTransport", IngestTransport},
    {"talk", "IngestTalk", IngestTalk},
    {"talkstate", "IngestTalkState", IngestTalkState},
    {"hello", "IngestHello", IngestHello},
    {"list", "IngestList", IngestList},
    {"mic", "IngestMic", IngestMic},
    {"chat", "IngestStudioChat", IngestStudioChat},
    {"chatline", "IngestChatLine", IngestChatLine},
    {"sharelink", "IngestShareLink", IngestShareLink},
    {"shareonline", "IngestShareOnline", IngestShareOnline},
    {"signin", "IngestSignIn", IngestSignIn},
    {"signout", "IngestSignOut", IngestSignOut},
    {"account", "IngestAccount", IngestAccount},
    {"viewchoice", "IngestViewChoice", IngestViewChoice},
    {"openwindow", "IngestOpenWindow", IngestOpenWindow},
    {"viewmode", "IngestViewMode", IngestViewMode},
    {"camera", "IngestCamera", IngestCamera},
    {"offerfile", "IngestOfferFile", IngestOfferFile},
    {"browsersignin", "IngestBrowserSignIn", IngestBrowserSignIn},
    {"sharedisplay", "IngestShareDisplay", IngestShareDisplay},
    {"output", "IngestOutput", IngestOutput},
    {"password", "IngestPassword", IngestPassword},
    {"role", "IngestRole", IngestRole},
    {"ab", "IngestAB", IngestAB},
    {"ref", "IngestRef", IngestRef},
    {"mute", "IngestMuteListener", IngestMuteListener},
};

const char* shortName(uint32_t type) {
  for (const auto& n : kNames)
    if (n.type == type) return n.shortName;
  return "unknown";
}

const char* listName(uint32_t kind) {
  switch (kind) {
    case IngestListMics: return "mics";
    case IngestListOutputs: return "outputs";
    case IngestListRefs: return "refs";
    case IngestListPeople: return "people";
    default: return "other";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ingestEscape(std::string_view bytes) {
  std::string out;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would compare below 0x20 and
  // UTF-8 text would come out as hex. Here they pass through unchanged.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string ingestUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A lone backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char e = text[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 's') {
      // Both hex digits must be present and valid: \x41 gives 4 * 16 + 1 = 65, "A". Otherwise the
      // last branch drops the backslash and keeps the "x".
      out += ' ';
    } else if (e == 'x' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

std::optional<uint32_t> ingestTypeByName(std::string_view name) {
  for (const auto& n : kNames)
    if (name == n.shortName || name == n.name) return n.type;
  // Without this test an empty name would pass the digit loop and come back as type 0.
  if (name.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : name) {
    // Checked before multiplying, so the value cannot wrap: at most 400000000 * 10 + 9 =
    // 4000000009, which fits 32 bits. Larger numbers are refused.
    if (c < '0' || c > '9' || value > 400000000u) return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
  }
  return value;
}

std::string ingestLine(const IngestMessage& msg) {
  std::string line = shortName(msg.type);
  char num[96];
  switch (msg.type) {
    case IngestTalkState:
      if (msg.payload.size() >= kIngestTalkStateBytes) {
        std::snprintf(num, sizeof num, " %u mic=%.4f voices=%.4f", msg.arg,
                      double(ingestF32(msg.payload.data())),
                      double(ingestF32(msg.payload.data() + 4)));
        return line + num;
      }
      // A payload too short for both levels is not read as floats; it gets the general form below.
      break;
    case IngestList: return line + " " + listName(msg.arg) + " " + ingestEscape(msg.payload);
    case IngestAccount:
      // The argument carries two things: the low byte is printed as a number and the
      // saved-password bit as 0 or 1.
      std::snprintf(num, sizeof num, " %u saved=%d ", msg.arg & 0xff,
                    (msg.arg & kIngestPasswordSaved) ? 1 : 0);
      return line + num + ingestEscape(msg.payload);
    case IngestCamera: {
      // The name ends at the first line feed, and only the size of what follows is printed. "cam",
      // a line feed and 5 bytes give "cam 5"; with no line feed the whole payload is the name and
      // the size is 0.
      size_t nl = msg.payload.find('\n');
      std::string_view name = msg.payload.substr(0, nl);
      size_t bytes = nl == std::string_view::npos ? 0 : msg.payload.size() - nl - 1;
      std::snprintf(num, sizeof num, " %u ", msg.arg);
      return line + num + ingestEscape(name) + " " + std::to_string(bytes);
    }
    default: break;
  }
  std::snprintf(num, sizeof num, " %u", msg.arg);
  line += num;
  if (!msg.payload.empty()) line += " " + ingestEscape(msg.payload);
  return line;
}
