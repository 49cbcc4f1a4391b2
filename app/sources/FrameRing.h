// A single-producer, single-consumer ring of float sound frames (Channels samples each,
// interleaved). Both counters only grow; the producer moves `written`, the consumer
// `read`. A block that does not fit is dropped whole: unread frames are never
// overwritten, so the consumer never sees a torn or lapped frame. Without locks: one
// thread writes, one other thread reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace rv {

template <uint32_t Channels>
class FrameRing {
  static_assert(Channels >= 1);

 public:
  explicit FrameRing(uint32_t capacity) : capacity_(capacity), slots_(new float[size_t(capacity) * Channels]()) {}
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  uint32_t capacity() const { return capacity_; }
  uint64_t written() const { return written_.load(std::memory_order_acquire); }
  uint64_t read() const { return read_.load(std::memory_order_acquire); }

  // ---- producer ----
  // Writes n frames, fill(i, frame) setting frame i's Channels samples; false (and nothing
  // written) when the unread frames and n together exceed the capacity.
  template <class Fill>
  bool write(uint32_t n, Fill&& fill) {
    uint64_t w = written_.load(std::memory_order_relaxed);
    if (w + n - read_.load(std::memory_order_acquire) > capacity_) return false;
    for (uint32_t i = 0; i < n; ++i) fill(i, slot(w + i));
    written_.store(w + n, std::memory_order_release);
    return true;
  }
  bool write(const float* interleaved, uint32_t n) {
    return write(n, [&](uint32_t i, float* f) { std::copy_n(interleaved + size_t(i) * Channels, Channels, f); });
  }
  // Asks the consumer to pass over everything written so far (a restart on the capture
  // side that must not touch the consumer's own counter); applied at its next call.
  void dropWritten() { skipTo_.store(written_.load(std::memory_order_acquire), std::memory_order_release); }

  // ---- consumer ----
  uint32_t available() {
    uint64_t r = read_.load(std::memory_order_relaxed);
    uint64_t s = skipTo_.load(std::memory_order_acquire);
    if (r < s) read_.store(r = s, std::memory_order_release);
    return uint32_t(written_.load(std::memory_order_acquire) - r);
  }
  // Hands the next n frames (n at most available()) to take(i, frame), then releases them.
  template <class Take>
  void read(uint32_t n, Take&& take) {
    available();
    uint64_t r = read_.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i) take(i, static_cast<const float*>(slot(r + i)));
    read_.store(r + n, std::memory_order_release);
  }
  void read(float* interleaved, uint32_t n) {
    read(n, [&](uint32_t i, const float* f) { std::copy_n(f, Channels, interleaved + size_t(i) * Channels); });
  }
  void skip(uint32_t n) {
    available();
    read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  // Passes over all but the newest `keep` frames.
  void keepNewest(uint32_t keep) {
    uint32_t a = available();
    if (a > keep) skip(a - keep);
  }

 private:
  float* slot(uint64_t frame) const { return slots_.get() + size_t(frame % capacity_) * Channels; }

  const uint32_t capacity_;
  std::unique_ptr<float[]> slots_;
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
  // Frames before this count are passed over by the consumer (set by the producer side).
  std::atomic<uint64_t> skipTo_{0};
};

}  // namespace rv
