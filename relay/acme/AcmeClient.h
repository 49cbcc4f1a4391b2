// The ACME conversation with one authority: the directory, the account (terms agreed),
// and signed POSTs that carry their nonce and are retried when it is rejected (badNonce).
// Transport: one HTTPS connection per request, certificates checked against the system
// roots (SSL_CERT_FILE honoured), every request bounded by a time-out.
#pragma once

#include <utility>  // g++ 12 needs it before Asio

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <string>

#include "AcmeMessages.h"
#include "Jws.h"

namespace rv::acme {

// Named texts for the calls below (see post()).
extern const std::string kNoText;           // empty payload (POST-as-GET), no Accept
extern const std::string kEmptyObject;      // "{}": answering a challenge
extern const std::string kPemChain;         // Accept of the certificate download

struct AcmeReply {
  std::string error;  // transport failure; empty when an answer came
  unsigned status = 0;
  std::string body;
  std::string location;
  std::string replayNonce;
  std::string retryAfter;
};

// "HTTP 403: <detail> (<type>)" or the transport error, for logs.
std::string describe(const AcmeReply& reply);

class AcmeClient {
 public:
  AcmeClient(boost::asio::any_io_executor ex, std::string directoryUrl, EVP_PKEY* accountKey,
             std::chrono::seconds timeout = std::chrono::seconds(30));

  // Reads the directory and creates the account or finds the existing one.
  boost::asio::awaitable<bool> open(std::string& error);

  // A signed POST; an empty payload is a POST-as-GET. accept names the wanted type.
  // Arguments are references to objects the caller names: g++ 12 may destroy temporaries
  // that live across a co_await twice.
  boost::asio::awaitable<AcmeReply> post(const std::string& url, const std::string& payload,
                                         const std::string& accept);

  const Directory& directory() const { return directory_; }
  const std::string& accountUrl() const { return kid_; }

 private:
  boost::asio::awaitable<AcmeReply> request(const std::string& method, const std::string& url,
                                            const std::string& body, const std::string& accept);

  boost::asio::any_io_executor ex_;
  boost::asio::ssl::context tls_;
  std::string directoryUrl_;
  EVP_PKEY* key_;
  std::chrono::seconds timeout_;
  Directory directory_;
  std::string kid_;
  std::string nonce_;
};

}  // namespace rv::acme
