#include "IoPool.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <thread>

namespace rv {

namespace net = boost::asio;

IoPool::IoPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    // Run by one thread each, but the default (locking) hint: a connection moving in
    // registers its socket from another thread, and a moved stream keeps its timer.
    contexts_.push_back(std::make_unique<net::io_context>());
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

net::io_context& IoPool::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::run() {
  std::vector<std::thread> more;
  for (std::size_t i = 1; i < contexts_.size(); ++i) more.emplace_back([c = contexts_[i].get()] { c->run(); });
  contexts_.front()->run();
  // The first context ended (stop()): the others end with it.
  stop();
  for (auto& t : more) t.join();
}

void IoPool::stop() {
  for (auto& c : contexts_) c->stop();
}

bool sameContext(const net::any_io_executor& a, const net::any_io_executor& b) {
  return &net::query(a, net::execution::context) == &net::query(b, net::execution::context);
}

}  // namespace rv
