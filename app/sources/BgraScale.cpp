#include "BgraScale.h"

#include <algorithm>
#include <cmath>

namespace {

// For each output index: the first source index and the normalised weights that follow.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // count[i] weights per output index, stored back to back
    std::vector<size_t> offset;
};

Taps makeTaps(int srcSize, int dstSize)
{
    Taps t;
    const double scale = double(srcSize) / dstSize;
    const double radius = std::max(1.0, scale);
    for (int i = 0; i < dstSize; ++i) {
        double centre = (i + 0.5) * scale - 0.5;
        int lo = std::max(0, int(std::floor(centre - radius)) + 1);
        int hi = std::min(srcSize - 1, int(std::ceil(centre + radius)) - 1);
        if (hi < lo)  // only at the very edges of an enlargement
            lo = hi = std::clamp(int(std::lround(centre)), 0, srcSize - 1);
        t.first.push_back(lo);
        t.count.push_back(hi - lo + 1);
        t.offset.push_back(t.weights.size());
        double sum = 0;
        for (int s = lo; s <= hi; ++s)
            sum += std::max(0.0, 1.0 - std::abs(s - centre) / radius);
        for (int s = lo; s <= hi; ++s) {
            double w = std::max(0.0, 1.0 - std::abs(s - centre) / radius);
            t.weights.push_back(float(sum > 0 ? w / sum : 1.0 / (hi - lo + 1)));
        }
    }
    return t;
}

}  // namespace

BgraImage scaleBgra(const BgraImage& src, int width, int height)
{
    if (src.empty() || width <= 0 || height <= 0)
        return {};
    if (width == src.width && height == src.height)
        return src;

    // Horizontal pass into floats (width x source height), then vertical into bytes.
    const Taps tx = makeTaps(src.width, width);
    std::vector<float> mid(size_t(width) * src.height * 4);
    for (int y = 0; y < src.height; ++y) {
        const uint8_t* in = src.row(y);
        float* out = mid.data() + size_t(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            const float* w = tx.weights.data() + tx.offset[x];
            const uint8_t* p = in + size_t(tx.first[x]) * 4;
            float acc[4] = {0, 0, 0, 0};
            for (int k = 0; k < tx.count[x]; ++k, p += 4)
                for (int c = 0; c < 4; ++c)
                    acc[c] += w[k] * p[c];
            std::copy(acc, acc + 4, out + size_t(x) * 4);
        }
    }

    const Taps ty = makeTaps(src.height, height);
    BgraImage dst(width, height);
    const size_t midStride = size_t(width) * 4;
    std::vector<float> acc(midStride);
    for (int y = 0; y < height; ++y) {
        const float* w = ty.weights.data() + ty.offset[y];
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int k = 0; k < ty.count[y]; ++k) {
            const float* r = mid.data() + size_t(ty.first[y] + k) * midStride;
            for (size_t i = 0; i < midStride; ++i)
                acc[i] += w[k] * r[i];
        }
        uint8_t* out = dst.row(y);
        for (size_t i = 0; i < midStride; ++i)
            out[i] = uint8_t(std::clamp(int(acc[i] + 0.5f), 0, 255));
    }
    return dst;
}
