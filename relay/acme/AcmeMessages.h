// Readers of the ACME server's answers (RFC 8555 section 7): JSON objects, the
// Replay-Nonce and Retry-After headers and the https URLs they name. Pure and total: any
// input gives a result or nothing, never an exception.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rv::acme {

struct Directory {
  std::string newNonce;
  std::string newAccount;
  std::string newOrder;
  std::string termsOfService;  // may be empty
};
std::optional<Directory> parseDirectory(std::string_view body);

// An RFC 7807 problem document.
struct Problem {
  std::string type;
  std::string detail;
};
std::optional<Problem> parseProblem(std::string_view body);
inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

struct Order {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // present once valid
  std::optional<Problem> error;
};
std::optional<Order> parseOrder(std::string_view body);

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;
  std::string identifier;  // the DNS name
  std::vector<Challenge> challenges;
};
std::optional<Authorization> parseAuthorization(std::string_view body);

// The "status" member of an order, authorization or challenge; empty when there is none.
std::string parseStatus(std::string_view body);

// A Replay-Nonce value is base64url text (RFC 8555 section 6.5.1).
bool validNonce(std::string_view nonce);

// Retry-After as delay-seconds; HTTP dates and junk give nothing.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value);

// An https URL split for a request: host, port ("443" when none) and target ("/" when none).
struct HttpsUrl {
  std::string host;
  std::string port;
  std::string target;
};
std::optional<HttpsUrl> parseHttpsUrl(std::string_view url);

// Tokens travel in URLs and file-less lookups: base64url text only.
bool validToken(std::string_view token);

}  // namespace rv::acme
