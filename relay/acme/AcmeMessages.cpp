/*
 * Turns reply bodies and header values into plain structs, or into nothing when they lack what a
 * caller cannot do without. The JSON readers go through parseObject() for the syntax, then pick
 * out single members, so a missing or wrongly typed member reads as empty and only the required
 * ones, tested last, sink the whole result. parseRetryAfter() and parseHttpsUrl() work on raw text
 * and accept a number only when from_chars consumed it to its end. No state is kept between calls.
 */
#include "AcmeMessages.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace rv::acme {

namespace {

using Json = nlohmann::json;

// The false argument makes the parser return a discarded value on bad syntax instead of throwing.
// An array or a bare string is refused too, so callers may use find() on members freely.
std::optional<Json> parseObject(std::string_view body) {
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A string member, or empty when absent or of another type.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::optional<Problem> problemIn(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  return Problem{text(*it, "type"), text(*it, "detail")};
}

bool base64urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<Directory> parseDirectory(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return std::nullopt;
  Directory d{text(*j, "newNonce"), text(*j, "newAccount"), text(*j, "newOrder"), {}};
  auto meta = j->find("meta");
  if (meta != j->end() && meta->is_object()) d.termsOfService = text(*meta, "termsOfService");
  // A directory without terms is usable, but without one of these three URLs no account or order
  // can be made.
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty()) return std::nullopt;
  return d;
}

std::optional<Problem> parseProblem(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return std::nullopt;
  Problem p{text(*j, "type"), text(*j, "detail")};
  if (p.type.empty()) return std::nullopt;
  return p;
}

std::optional<Order> parseOrder(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return std::nullopt;
  Order o;
  o.status = text(*j, "status");
  o.finalize = text(*j, "finalize");
  o.certificate = text(*j, "certificate");
  o.error = problemIn(*j, "error");
  auto authz = j->find("authorizations");
  // Entries that are not strings are skipped, not treated as an error.
  if (authz != j->end() && authz->is_array())
    for (const auto& a : *authz)
      if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
  if (o.status.empty() || o.finalize.empty()) return std::nullopt;
  return o;
}

std::optional<Authorization> parseAuthorization(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return std::nullopt;
  Authorization a;
  a.status = text(*j, "status");
  auto id = j->find("identifier");
  if (id != j->end() && id->is_object()) a.identifier = text(*id, "value");
  auto chs = j->find("challenges");
  if (chs != j->end() && chs->is_array())
    for (const auto& c : *chs)
      if (c.is_object())
        a.challenges.push_back(
            {text(c, "type"), text(c, "url"), text(c, "token"), text(c, "status"), problemIn(c, "error")});
  if (a.status.empty()) return std::nullopt;
  return a;
}

std::string parseStatus(std::string_view body) {
  auto j = parseObject(body);
  return j ? text(*j, "status") : std::string();
}

bool validNonce(std::string_view nonce) {
  // The length cap bounds what a server can make us send back; an empty value is refused because
  // the character loop alone would accept it.
  if (nonce.empty() || nonce.size() > 512) return false;
  for (char c : nonce)
    if (!base64urlChar(c)) return false;
  return true;
}

bool validToken(std::string_view token) { return validNonce(token); }

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Nine digits at most, so the largest value, 999999999, fits a 32-bit unsigned. An HTTP date is
  // longer and drops out here.
  if (value.empty() || value.size() > 9) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return std::chrono::seconds(n);
}

std::optional<HttpsUrl> parseHttpsUrl(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != scheme[i]) return std::nullopt;
  }
  // Blanks and control characters would break the request line and headers built from these parts.
  // The cast matters where char is signed: bytes above 0x7f would otherwise be negative and count
  // as control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  url.remove_prefix(scheme.size());
  size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  HttpsUrl out;
  // A bracketed IPv6 literal has colons of its own, so the port is looked for after the "]":
  // "[::1]:8443" gives host "::1" and leaves ":8443".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
  } else {
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (!authority.empty()) {  // ":port"
    std::string_view port = authority.substr(1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
      return std::nullopt;
    // Printing the number again drops leading zeros: "0443" becomes "443".
    out.port = std::to_string(n);
  } else {
    out.port = "443";
  }
  if (out.host.empty()) return std::nullopt;
  size_t hash = rest.find('#');
  rest = rest.substr(0, hash);
  // The fragment is cut because it is not sent to servers. A query straight after the host gains a
  // slash: "?x=1" becomes "/?x=1".
  out.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

}  // namespace rv::acme
