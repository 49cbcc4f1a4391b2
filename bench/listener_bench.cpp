// Cost of sound delivery on the server's loop: ten listeners spread over the four
// formats, fed 1024 frames at 48 kHz per pass, reported as CPU seconds per second of
// sound ("cpu_per_sound_s"; the goal is below 0.1). Also the AAC encoder alone per block.
#include "AacEncoder.h"
#include "StreamServer.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBlock = 1024;
constexpr double kRate = 48000.0;

// `start` is the index of the block's first frame, so successive blocks can continue one sine;
// both channels carry the same sample. At 48 kHz the 1 kHz wave repeats every 48 frames, so 1024
// frames hold 21⅓ periods and a block written over and over has a phase jump at each seam.
std::vector<float> tone(uint32_t frames, uint64_t start) {
  std::vector<float> f(size_t(frames) * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    f[2 * i] = f[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 1000.0 * double(start + i) / kRate);
  }
  return f;
}

// A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the bench.
void sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::string maskedText(const std::string& payload) {
  std::string f = "\x81";
  // The length shares this byte with the mask bit, so the payload must stay below 126 bytes. The
  // "f32" format message has 31, which gives 0x9F.
  f += static_cast<char>(0x80 | payload.size());
  f += std::string(4, '\0');
  return f + payload;
}

void drain(const std::vector<int>& peers) {
  char chunk[65536];
  for (int fd : peers) {
    // MSG_DONTWAIT ends the loop once the socket is empty; a blocking read would hang here.
    while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
  }
}

void LoopTenListeners(benchmark::State& state) {
  StreamServer s;
  s.accountState.store(2);
  s.setSharing(true);
  const char* formats[10] = {"f32", "f32", "f32", "s16", "s16", "s16", "s24", "s24", "aac", "aac"};
  std::vector<int> peers;
  for (const char* f : formats) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    s.adoptForTest(fds[0], false);
    peers.push_back(fds[1]);
    sendAll(fds[1], "GET /ws3?v=b HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // The upgrade request gets a pass of its own before the format message is sent.
    s.runPassForTest();
    sendAll(fds[1], maskedText(std::string("{\"type\":\"format\",\"value\":\"") + f + "\"}"));
    s.runPassForTest();
  }
  uint64_t frame = 0;
  std::vector<float> block = tone(kBlock, 0);
  for (auto _ : state) {
    s.mixRingForTest().write(block.data(), kBlock);
    s.runPassForTest();
    frame += kBlock;
    // Reading the listeners' ends is bench work, so it stays outside the timing, yet it must
    // happen or the socket buffers would fill up.
    state.PauseTiming();
    drain(peers);
    state.ResumeTiming();
  }
  // The rate is sound seconds per CPU second, and inverting it gives the cost. For 1000 passes,
  // 21.33 s of sound in 0.5 s of CPU is 42.7, reported as about 0.023.
  state.counters["cpu_per_sound_s"] =
      benchmark::Counter(double(frame) / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  s.closeConnsForTest();
  for (int fd : peers) ::close(fd);
}
BENCHMARK(LoopTenListeners)->Unit(benchmark::kMicrosecond);

void AacEncodeBlock(benchmark::State& state) {
  auto enc = AacEncoder::create(48000, 2, 320000);
  if (!enc) {
    state.SkipWithError("no AAC encoder");
    return;
  }
  std::vector<float> block = tone(kBlock, 0);
  std::vector<std::string> packets;
  for (auto _ : state) {
    packets.clear();
    enc->encode(block.data(), kBlock, packets);
    benchmark::DoNotOptimize(packets.data());
  }
}
BENCHMARK(AacEncodeBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
