// The sound-server layer itself: bounded failure without a server, stream-failure events
// and stream-change events.
#include "PulseFixture.h"
#include "PulseStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

namespace {

TEST(PulseWithoutServer, CallsFailInsteadOfWaiting) {
  const char* was = std::getenv("PULSE_SERVER");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string saved = was ? was : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/rv-no-server", 1);
  rv::Pulse p;  // a connection of its own, not the process's
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.ready());
  EXPECT_TRUE(p.sinks().empty());
  EXPECT_FALSE(p.serverInfo().has_value());
  EXPECT_FALSE(p.loadModule("module-null-sink", "").has_value());
  EXPECT_EQ(rv::PulseStream::open(p, {}), nullptr);
  // Five calls share a budget of four call timeouts, so the test fails if each of them waits its
  // full time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4 * rv::Pulse::kCallTimeout);
  // An unset variable and an empty one both leave saved empty; the pointer tells them apart, so
  // the environment is put back as it was.
  if (was) {
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

class PulseTest : public PulseFixture {};

TEST_F(PulseTest, AStreamWhoseDeviceVanishesReportsItOnce) {
  uint32_t module = load("module-null-sink", "sink_name=" + U("rvgone"));
  std::atomic<int> failed{0};
  rv::PulseStream::Options o;
  o.device = U("rvgone") + ".monitor";
  o.onFailed = [&] { failed.fetch_add(1); };
  std::unique_ptr<rv::PulseStream> s = rv::PulseStream::open(pulse(), std::move(o));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->channels(), 2u);
  ASSERT_TRUE(pulse().unloadModule(module));
  EXPECT_TRUE(eventually([&] { return failed.load() == 1; }));
  s.reset();
  // Checked again after the stream is gone: closing a stream that has already failed must not
  // report a second time.
  EXPECT_EQ(failed.load(), 1);
}

TEST_F(PulseTest, DeviceChannelsTakeTheDevicesOwnLayout) {
  load("module-null-sink", "sink_name=" + U("rvsix") + " channels=6 rate=44100");
  rv::PulseStream::Options o;
  o.device = U("rvsix") + ".monitor";
  o.rate = 44100;
  // The options name no channel count, so the six checked below has to come from the sink, which
  // was loaded with channels=6.
  o.deviceChannels = true;
  std::unique_ptr<rv::PulseStream> s = rv::PulseStream::open(pulse(), std::move(o));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->channels(), 6u);
  EXPECT_EQ(s->rate(), 44100u);
}

TEST_F(PulseTest, WatchersSeeStreamsComeAndGo) {
  std::mutex m;
  std::set<uint32_t> added, removed;
  int id = pulse().watchSinkInputs([&](rv::PulseEvent e, uint32_t index) {
    std::lock_guard<std::mutex> lock(m);
    if (e == rv::PulseEvent::New) added.insert(index);
    if (e == rv::PulseEvent::Remove) removed.insert(index);
  });
  rv::PulseStream::Options o;
  o.record = false;
  o.device = "voices";
  auto s = rv::PulseStream::open(pulse(), std::move(o));
  ASSERT_TRUE(s);
  // The index is kept here so the removal can still be matched after the stream is closed.
  std::optional<rv::PulseSinkInput> mine = streamOf(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return added.count(mine->index) == 1;
  }));
  s.reset();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return removed.count(mine->index) == 1;
  }));
  // The watcher holds references to m, added and removed, so it ends before they go out of scope.
  pulse().unwatch(id);
}

}  // namespace
