/*
 * Splits URLs into their parts and encodes, decodes and normalises paths and queries, with no I/O
 * and no changing state. parseUrl cuts from the left: scheme, authority, path, then query, and
 * leaves the last two encoded. removeDotSegments compares literal text, so an encoded "%2e%2e" has
 * to go through percentDecode first to be recognised, and escapePath comes last.
 */
#include "Url.h"

#include <cctype>
#include <vector>

namespace rv {

namespace {
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
const char* kHex = "0123456789ABCDEF";
}  // namespace

bool parseUrl(std::string_view s, Url& out) {
  out = Url{};
  // Read as unsigned, so bytes from 0x80 up pass; as signed chars they would compare below 0x21
  // and be refused.
  for (unsigned char c : s)
    if (c < 0x21 || c == 0x7f) return false;
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  // Scheme: letters first, then letters, digits, "+", "-", ".", ending at ":".
  std::size_t i = 0;
  if (!s.empty() && isAlpha(s[0])) {
    std::size_t j = 1;
    while (j < s.size() && (isAlpha(s[j]) || isDigit(s[j]) || s[j] == '+' || s[j] == '-' || s[j] == '.')) ++j;
    // Without the colon nothing is consumed and the text stays relative. A host and port without
    // "//" reads as a scheme: "localhost:80" gives scheme "localhost" and path "80".
    if (j < s.size() && s[j] == ':') {
      for (std::size_t k = 0; k < j; ++k) out.scheme.push_back(char(std::tolower((unsigned char)s[k])));
      i = j + 1;
    }
  }
  std::string_view rest = s.substr(i);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // User info is dropped up to the last "@", so "a@b@c" leaves host "c".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    out.host = std::string(auth);
    if (auth.starts_with("[")) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return false;
      out.hostname = std::string(auth.substr(1, close - 1));
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        out.port = std::string(after.substr(1));
      }
    } else {
      auto colon = auth.rfind(':');
      out.hostname = std::string(auth.substr(0, colon));
      if (colon != std::string_view::npos) out.port = std::string(auth.substr(colon + 1));
    }
    for (char c : out.port)
      if (!isDigit(c)) return false;
  }
  auto q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  return true;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must be there: in "a%4" i is 1 and 1 + 2 reaches the size 3, so it is refused,
    // while "%41" has 0 + 2 < 3 and gives "A".
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// "?", "#" and "%" are not in the kept set, so a decoded "a?b" becomes "a%3Fb" and cannot start a
// query. Escaping twice would turn that "%" into "%25".
std::string escapePath(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    bool keep = isAlpha(char(c)) || isDigit(char(c)) || std::string_view("-._~/:@!$&'()*+,;=").find(char(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Works as a stack: a name is pushed, ".." pops one if there is one. "/a/../b/." pushes "a", pops
// it, pushes "b", and the final "." asks for a slash: "/b/".
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> segs;
  std::size_t pos = 0;
  if (path.starts_with("/")) pos = 1;
  bool trailing = false;
  // pos may equal the size: the empty segment after a final "/" is pushed like a name, which is
  // how "/a/" keeps its slash and "/a//b" its double one.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      trailing = last;
    } else {
      segs.push_back(seg);
      trailing = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

std::string queryEscape(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    if (isAlpha(char(c)) || isDigit(char(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string queryValue(std::string_view q, std::string_view key) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Plus signs become blanks before percent-decoding, so that an encoded plus, "%2B", survives
    // as "+".
    std::string plus(k);
    for (auto& c : plus) if (c == '+') c = ' ';
    std::string dk;
    if (!percentDecode(plus, dk) || dk != key) continue;
    std::string pv(v);
    for (auto& c : pv) if (c == '+') c = ' ';
    std::string dv;
    // A value that does not decode is skipped, and a later pair with the same key can still
    // answer.
    if (!percentDecode(pv, dv)) continue;
    return dv;
  }
  return {};
}

}  // namespace rv
