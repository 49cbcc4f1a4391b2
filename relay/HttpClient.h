// One HTTP/1.1 request to a URL (http or https), bounded by a time-out: the relay's
// call to the accounts service.
#pragma once
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <string>

#include "Url.h"

namespace rv {

struct HttpReply {
  boost::system::error_code ec;  // transport failure or time-out
  unsigned status = 0;
  std::string body;              // at most bodyLimit bytes
};

boost::asio::awaitable<HttpReply> postForm(boost::asio::any_io_executor ex, boost::asio::ssl::context& tls,
                                           const Url& url, std::string form, std::chrono::milliseconds timeout,
                                           std::size_t bodyLimit);

// A TLS client context that checks certificates against the system's roots
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
void configureClientTls(boost::asio::ssl::context& ctx);

// Verifies `host` as the certificate's name and sends it as SNI.
bool prepareClientTls(SSL* ssl, const std::string& host);

}  // namespace rv
