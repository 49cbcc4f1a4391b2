/*
 * Provides independent checks and builders for listener messages, each working from its arguments
 * alone. Reactions are matched against a fixed table, names are cleaned and cut, and picture sizes
 * are read by walking JPEG segments without decoding the image. The JSON checker answers only
 * whether the text is well formed; it extracts no values.
 */
#include "ListenerMessages.h"

#include <cctype>
#include <string>

#include "ControlChars.h"
#include "JsonText.h"

namespace ListenerMessages {

const char* const kReact[kReactions] = {
    "\xF0\x9F\x91\x8D",          // thumbs up
    "\xF0\x9F\x94\xA5",          // fire
    "\xE2\x9D\xA4\xEF\xB8\x8F",  // red heart with the variation selector
    "\xF0\x9F\x91\x8F",          // clapping hands
    "\xF0\x9F\x94\x81",          // repeat arrows
    "\xF0\x9F\x9B\x91",          // stop sign
};

// The order must match kReact, because the two tables are tied together only by index.
const char* const kSay[kReactions] = {
    "\xF0\x9F\x91\x8D",
    "\xF0\x9F\x94\xA5",
    "\xE2\x9D\xA4\xEF\xB8\x8F",
    "\xF0\x9F\x91\x8F",
    "\xF0\x9F\x94\x81 Play that again",
    "\xF0\x9F\x9B\x91 Stop",
};

int reactionIndex(const std::string& e) {
  for (size_t i = 0; i < kReactions; ++i) {
    // Compares whole byte strings, so a heart sent without its variation selector is not
    // recognised.
    if (e == kReact[i]) return static_cast<int>(i);
  }
  return -1;
}

std::string cleanName(const std::string& name, bool keepTrailing) {
  // Cleaning can lengthen the text, so the clip comes last to make the 24-byte limit hold.
  // Trailing spaces go after that, as the cut itself may leave one at the end.
  std::string out =
      utf8Clip(blankControls(utf8Clean(name)), 24);
  if (!keepTrailing) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

bool jpegSize(const std::string& jpeg, size_t from, uint32_t& width, uint32_t& height) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(jpeg[i]); };
  size_t i = from;
  if (jpeg.size() < i + 2 || at(i) != 0xFF || at(i + 1) != 0xD8) return false;
  i += 2;
  while (i + 4 <= jpeg.size()) {
    if (at(i) != 0xFF) return false;
    uint8_t marker = at(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone with no length field; reading one would take the following bytes
    // for a size.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // scan or end before any frame header
    size_t length = (size_t(at(i + 2)) << 8) | at(i + 3);
    // The length counts its own two bytes, so a smaller value cannot be valid.
    if (length < 2) return false;
    // C4, C8 and CC lie inside the frame header range but mean Huffman tables, a reserved
    // extension and arithmetic coding conditions, none of which hold a picture size.
    bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frameHeader) {
      // Seven bytes cover the length, the precision, the height and the width. FF C0 00 11 08 02
      // D0 05 00 gives height 0x02D0 = 720 and width 0x0500 = 1280.
      if (i + 9 > jpeg.size() || length < 7) return false;
      height = (uint32_t(at(i + 5)) << 8) | at(i + 6);
      width = (uint32_t(at(i + 7)) << 8) | at(i + 8);
      return true;
    }
    // The marker's two bytes are not part of length. A jump past the end just ends the loop, and
    // the answer is false.
    i += 2 + length;
  }
  return false;
}

std::string peerCameraFrame(int32_t id, const std::string& name, const std::string& jpeg) {
  // The cut also keeps the name's size within the single length byte written below.
  std::string n = utf8Clip(name, 60);
  std::string out = "PCAM";
  auto v = static_cast<uint32_t>(id);
  // Low byte first: id 258 is written as 02 01 00 00. The name then starts at offset 9, after its
  // length byte.
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  out += static_cast<char>(n.size());
  out += n;
  out += jpeg;
  return out;
}

}  // namespace ListenerMessages

namespace {

// A small recursive-descent checker; it builds nothing.
struct JsonCheck {
  const std::string& t;
  size_t i = 0;
  // value calls itself for each nested level, so this bounds the stack that hostile or broken
  // input can use.
  static constexpr int kMaxDepth = 32;

  void space() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (t.compare(i, n, word) != 0) return false;
    i += n;
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number() {
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size() || !digit(t[i])) return false;
    // A leading zero must stand alone. In 01 the scan stops before the 1, and the caller then
    // refuses it as leftover text.
    if (t[i] == '0') {
      ++i;
    } else {
      while (i < t.size() && digit(t[i])) ++i;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (i >= t.size() || !digit(t[i])) return false;
      while (i < t.size() && digit(t[i])) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (i >= t.size() || !digit(t[i])) return false;
      while (i < t.size() && digit(t[i])) ++i;
    }
    return true;
  }
  bool string() {
    if (i >= t.size() || t[i] != '"') return false;
    ++i;
    while (i < t.size()) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i >= t.size()) return false;
        char e = t[i];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i + size_t(k) >= t.size() || !std::isxdigit(static_cast<unsigned char>(t[i + size_t(k)]))) {
              return false;
            }
          }
          // Leaves i on the last hex digit; the shared increment below moves past it.
          i += 4;
        } else if (std::char_traits<char>::find("\"\\/bfnrt", 8, e) == nullptr) {
          return false;
        }
      }
      ++i;
    }
    return false;
  }
  bool value(int depth) {
    space();
    if (i >= t.size()) return false;
    char c = t[i];
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return false;
      char close = c == '{' ? '}' : ']';
      ++i;
      space();
      if (i < t.size() && t[i] == close) {
        ++i;
        return true;
      }
      for (;;) {
        if (c == '{') {
          space();
          if (!string()) return false;
          space();
          if (i >= t.size() || t[i] != ':') return false;
          ++i;
        }
        if (!value(depth + 1)) return false;
        space();
        if (i < t.size() && t[i] == ',') {
          ++i;
          // After a comma another member or element is required, so [1,] fails when value meets
          // the bracket.
          continue;
        }
        if (i < t.size() && t[i] == close) {
          ++i;
          return true;
        }
        return false;
      }
    }
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }
};

}  // namespace

bool ListenerMessages::wellFormedObject(const std::string& text) {
  JsonCheck j{text};
  j.space();
  // value would also accept an array or a plain scalar, so the opening brace is checked first.
  if (j.i >= text.size() || text[j.i] != '{') return false;
  if (!j.value(0)) return false;
  j.space();
  // Anything but white space after the object, such as a second object, makes the answer false.
  return j.i == text.size();
}
