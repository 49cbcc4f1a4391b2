// JSON and UTF-8 helpers. Pure functions, usable from any thread.
#include "JsonText.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(const std::string& s, size_t& pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 4 hex digits at pos; -1 when they are not all hex.
long hex4(const std::string& s, size_t pos) {
  // There is no bounds check here: the caller makes sure that four characters exist from pos.
  // "00e9" builds up as 0, 0, 14, then 14 * 16 + 9 = 233.
  long v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hexValue(s[pos + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string jsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    // Compared as unsigned, since with a signed char the bytes of multi-byte UTF-8 characters
    // would be negative, fall below 0x20 and turn into spaces.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

std::string utf8Clean(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // Answers false past the end of the text, so a sequence cut off there is treated as invalid
  // instead of being read out of bounds.
  auto cont = [&](size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = byte(i);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC0 && c < 0xE0 && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      // Refuses overlong forms: C0 80 decodes to 0, which belongs in one byte, so len stays 0 and
      // both bytes are replaced in turn.
      if (cp >= 0x80) len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      // Surrogates are not characters in UTF-8. ED A0 80 decodes to 0xD800 and ends up as three
      // replacements, one for each byte.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
    } else if (c >= 0xF0 && c < 0xF8 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
           (byte(i + 3) & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
    }
    if (len == 0) {  // one replacement per invalid byte, then resynchronise
      // One bad byte becomes three, so the result can be longer than the input. A size limit
      // therefore has to be applied after cleaning.
      out += kReplacement;
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

std::string utf8Clip(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back to that character's lead byte. With bytes 61 C3 A9 and limit 2,
  // cut goes from 2 to 1 and only "a" remains.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return {};
  return text.substr(0, cut);
}

// Surrogates are not filtered here; jsonReadString replaces or combines them before calling. For
// 0xE9 the two-byte branch gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// On success pos is just past the closing quote. On failure out may hold part of the string, so it
// should be used only after true.
bool jsonReadString(const std::string& json, size_t& pos, std::string& out) {
  out.clear();
  const size_t n = json.size();
  while (pos < n) {
    char c = json[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\') {
      out += c;
      ++pos;
      continue;
    }
    if (pos + 1 >= n) return false;
    char e = json[pos + 1];
    if (e == 'u') {
      // A whole escape is six characters, backslash and u included; this check is what lets hex4
      // read without one of its own.
      if (n - pos < 6) return false;
      long cp = hex4(json, pos + 2);
      pos += 6;
      if (cp < 0) {  // not a hex escape: take the letter as it stands
        out += 'u';
        // Taking back four of the six leaves pos right after the u, so the characters that were
        // not hex are read again as ordinary text, including a closing quote among them.
        pos -= 4;
        continue;
      }
      // Characters above 0xFFFF arrive as two escapes. D83D and DC4D give 0x10000 + (0x3D << 10) +
      // 0x4D = 0x1F44D. If the second is no low surrogate, pos still points at it and the next
      // turn reads it by itself.
      if (cp >= 0xD800 && cp <= 0xDBFF && n - pos >= 6 && json[pos] == '\\' &&
          json[pos + 1] == 'u') {
        long low = hex4(json, pos + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((uint32_t(cp) - 0xD800) << 10) + (uint32_t(low) - 0xDC00));
          pos += 6;
          continue;
        }
      }
      // A surrogate without its partner has no valid UTF-8 form, so U+FFFD stands in for it.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      appendUtf8(out, static_cast<uint32_t>(cp));
      continue;
    }
    if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += ' ';
    } else if (e == 'b' || e == 'f' || e == 'r') {
      // dropped
    } else {
      // Covers the escaped quote, backslash and slash; an unknown escape also yields its letter.
      out += e;
    }
    pos += 2;
  }
  return false;
}

// Walks the members in order and stops at the first match, so with duplicate keys the first one
// decides and the text after it is not checked. out changes only on success.
bool jsonString(const std::string& json, const std::string& key, std::string& out) {
  size_t pos = 0;
  skipSpace(json, pos);
  if (pos >= json.size() || json[pos] != '{') return false;
  ++pos;
  std::string name;
  std::string value;
  for (;;) {
    skipSpace(json, pos);
    if (pos >= json.size() || json[pos] != '"') return false;
    ++pos;
    if (!jsonReadString(json, pos, name)) return false;
    skipSpace(json, pos);
    if (pos >= json.size() || json[pos] != ':') return false;
    ++pos;
    skipSpace(json, pos);
    if (pos < json.size() && json[pos] == '"') {
      ++pos;
      if (!jsonReadString(json, pos, value)) return false;
      if (name == key) {
        out = value;
        return true;
      }
    } else {
      if (name == key) return false;  // the key is there, but its value is no string
      // Steps over a value that is no string. A comma or closing bracket counts as its end only at
      // depth 0, and is left unread for the code below. In [1,{"b":2}],"c" the depth goes 1, 2, 1,
      // 0 before the second comma ends it.
      int depth = 0;
      bool ended = false;
      while (pos < json.size() && !ended) {
        char c = json[pos];
        if (c == '"') {
          ++pos;
          // Strings are read whole so that brackets and commas inside them do not disturb the
          // depth; value is only scratch space here.
          if (!jsonReadString(json, pos, value)) return false;
          continue;
        }
        if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (depth == 0) {
            ended = true;
            continue;
          }
          --depth;
        } else if (c == ',' && depth == 0) {
          ended = true;
          continue;
        }
        ++pos;
      }
    }
    skipSpace(json, pos);
    if (pos < json.size() && json[pos] == ',') {
      ++pos;
      continue;
    }
    // No comma means the object closed or is broken; either way the key was not found.
    return false;
  }
}

bool jsonNumber(const std::string& json, const std::string& key, uint64_t& out) {
  size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return false;
  size_t pos = json.find(':', at + key.size() + 2);
  if (pos == std::string::npos) return false;
  ++pos;
  while (pos < json.size() && json[pos] == ' ') ++pos;
  // Only a bare digit may start the number: a minus sign or a quoted number fails. Reading stops
  // at the first other character, so 12.5 gives 12.
  if (pos >= json.size() || json[pos] < '0' || json[pos] > '9') return false;
  uint64_t v = 0;
  while (pos < json.size() && json[pos] >= '0' && json[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(json[pos] - '0');
    ++pos;
  }
  out = v;
  return true;
}

bool isType(const std::string& json, const std::string& name) {
  std::string type;
  return jsonString(json, "type", type) && type == name;
}

bool jsonText(const std::string& json, std::string& out) {
  return jsonString(json, "text", out);
}
