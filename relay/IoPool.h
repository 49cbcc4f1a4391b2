// The relay's io threads: one io context per thread, each run by its thread alone, so the
// tasks of one context need no strand among themselves. Work moves between contexts only
// by posting (a connection moves by handing its socket over, see ListenerStream::moveTo).
#pragma once
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace rv {

class IoPool {
 public:
  explicit IoPool(int threads);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  // The first context: the relay's own tasks (accepting, certificates, the WebRTC port).
  boost::asio::io_context& main() { return *contexts_.front(); }
  // The contexts in turn, for new connections.
  boost::asio::io_context& next();

  // Runs every context, each on a thread of its own (the first on the caller's), until stop().
  void run();
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;  // a context without a connection keeps running
  std::atomic<std::size_t> next_{0};
};

// Whether two executors run on the same io context.
bool sameContext(const boost::asio::any_io_executor& a, const boost::asio::any_io_executor& b);

}  // namespace rv
