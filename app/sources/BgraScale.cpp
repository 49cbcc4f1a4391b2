/*
 * Resizes a picture in two passes, rows first and then pixels within a row. makeTaps works out
 * beforehand, for each axis, which source positions feed an output position and with what
 * fixed-point weights. scaleBgra then applies those weights with integer sums, and toByte brings
 * each sum back to a byte. A direction whose size stays the same skips its filter.
 */
#include "BgraScale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kShift = 14;  // weights are fixed point, summing to 1 << kShift

// For each output index: the first source index and the weights of the source indices
// that follow it.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<size_t> offset;
    std::vector<int32_t> weights;
};

Taps makeTaps(int srcSize, int dstSize)
{
    Taps t;
    const double scale = double(srcSize) / dstSize;
    const double radius = std::max(1.0, scale);
    std::vector<double> w;
    for (int i = 0; i < dstSize; ++i) {
        // Pixel centres are lined up, not corners. For 4 to 2, scale and radius are 2 and output 0
        // has its centre at 0.5, so it reads sources 0 to 2 with raw weights 0.75, 0.75 and 0.25.
        const double centre = (i + 0.5) * scale - 0.5;
        int lo = std::max(0, int(std::floor(centre - radius)) + 1);
        // The tent is zero at exactly centre ± radius, so both bounds take only whole positions
        // strictly inside it.
        int hi = std::min(srcSize - 1, int(std::ceil(centre + radius)) - 1);
        if (hi < lo)  // only at the very edges of an enlargement
            lo = hi = std::clamp(int(std::lround(centre)), 0, srcSize - 1);
        w.clear();
        double sum = 0;
        for (int s = lo; s <= hi; ++s) {
            w.push_back(std::max(0.0, 1.0 - std::abs(s - centre) / radius));
            sum += w.back();
        }
        t.first.push_back(lo);
        t.count.push_back(hi - lo + 1);
        t.offset.push_back(t.weights.size());
        // Rounded weights; what rounding lost goes to the largest, so flat colours stay flat.
        int32_t total = 0;
        size_t largest = t.weights.size();
        for (double v : w) {
            // Dividing by the sum makes up for taps cut off at the picture's edge. In the 4 to 2
            // case the sum is 1.75, giving 7022, 7022 and 2341.
            const int32_t q = int32_t(std::lround((sum > 0 ? v / sum : 1.0 / w.size()) * (1 << kShift)));
            if (t.weights.size() == largest || q > t.weights[largest])
                largest = t.weights.size();
            t.weights.push_back(q);
            total += q;
        }
        // Those add up to 16385, one too many, so the first 7022 becomes 7021 and the total is
        // exactly 16384.
        t.weights[largest] += (1 << kShift) - total;
    }
    return t;
}

uint8_t toByte(int32_t acc)
{
    // Adding half a unit before the shift rounds to nearest: 8192 gives 1, 8191 gives 0.
    return uint8_t(std::clamp((acc + (1 << (kShift - 1))) >> kShift, 0, 255));
}

}  // namespace

BgraImage scaleBgra(const BgraImage& src, int width, int height)
{
    if (src.empty() || width <= 0 || height <= 0)
        return {};
    if (width == src.width && height == src.height)
        return src;

    // Vertical first, one output row at a time over whole source rows (a loop the
    // compiler vectorises), then horizontal within that row.
    const Taps ty = makeTaps(src.height, height);
    const Taps tx = makeTaps(src.width, width);
    const size_t srcStride = src.stride();
    std::vector<int32_t> acc(srcStride);
    std::vector<uint8_t> mixed(srcStride);
    BgraImage dst(width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row;
        if (height == src.height) {
            row = src.row(y);
        } else {
            // The sums build up over several source rows, so they must start from zero for each
            // output row.
            std::fill(acc.begin(), acc.end(), 0);
            const int32_t* w = ty.weights.data() + ty.offset[y];
            for (int k = 0; k < ty.count[y]; ++k) {
                const uint8_t* r = src.row(ty.first[y] + k);
                const int32_t wk = w[k];
                for (size_t i = 0; i < srcStride; ++i)
                    acc[i] += wk * r[i];
            }
            for (size_t i = 0; i < srcStride; ++i)
                mixed[i] = toByte(acc[i]);
            row = mixed.data();
        }

        uint8_t* out = dst.row(y);
        if (width == src.width) {
            std::memcpy(out, row, srcStride);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const int32_t* w = tx.weights.data() + tx.offset[x];
            const uint8_t* p = row + size_t(tx.first[x]) * 4;
            // Each of the four channels is summed on its own, the fourth weighted just like the
            // colours.
            int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            for (int k = 0; k < tx.count[x]; ++k, p += 4) {
                a0 += w[k] * p[0];
                a1 += w[k] * p[1];
                a2 += w[k] * p[2];
                a3 += w[k] * p[3];
            }
            out[size_t(x) * 4] = toByte(a0);
            out[size_t(x) * 4 + 1] = toByte(a1);
            out[size_t(x) * 4 + 2] = toByte(a2);
            out[size_t(x) * 4 + 3] = toByte(a3);
        }
    }
    return dst;
}
