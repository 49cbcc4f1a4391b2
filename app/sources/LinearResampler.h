// One channel from one rate to another by linear interpolation, continuous across
// blocks: an output sample between the last input of one block and the first of the
// next is made from both. step = input rate / output rate.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace rv {

class LinearResampler {
 public:
  // `start`: where the first output lies relative to the first input; -1 starts from the
  // silence before it, so the stream comes out one input late.
  LinearResampler() = default;
  explicit LinearResampler(double start) : start_(start), pos_(start) {}

  // Forgets the previous block (a new stream, or a new rate).
  void reset() {
    pos_ = start_;
    prev_ = 0.0f;
  }

  // Appends the samples of one block of n inputs (any type convertible to float) to out.
  template <class Sample>
  void run(const Sample* in, uint32_t n, double step, std::vector<float>& out) {
    if (n == 0 || !(step > 0.0)) return;
    double x = pos_;
    while (x < double(n) - 1.0) {
      long i = long(std::floor(x));
      double t = x - double(i);
      float a = i < 0 ? prev_ : float(in[i]);
      out.push_back(float(a + (float(in[i + 1]) - a) * t));
      x += step;
    }
    pos_ = x - double(n);
    prev_ = float(in[n - 1]);
  }

 private:
  double start_ = 0.0;
  double pos_ = 0.0;   // where the next output lies, relative to the next block's first input
  float prev_ = 0.0f;  // the previous block's last input
};

}  // namespace rv
