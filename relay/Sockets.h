// Sockets that are close-on-exec from birth: Asio opens and accepts without the flag,
// so these open, accept and connect through our own calls and hand the descriptor over.
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace rv {

using boost::asio::ip::tcp;

bool openCloexec(tcp::acceptor& acc, const tcp& protocol, boost::system::error_code& ec);

// Waits for and accepts one connection (accept4 with SOCK_CLOEXEC) as a socket on `ex`.
boost::asio::awaitable<tcp::socket> acceptCloexec(tcp::acceptor& acc, tcp::socket::executor_type ex,
                                                  boost::system::error_code& ec);

// Tries each address in turn with a fresh close-on-exec socket.
boost::asio::awaitable<void> connectCloexec(tcp::socket& s, const tcp::resolver::results_type& addrs,
                                            boost::system::error_code& ec);
boost::asio::awaitable<void> connectCloexec(tcp::socket& s, const tcp::endpoint& ep, boost::system::error_code& ec);

}  // namespace rv
