// Any byte string as an SPS: the rewrite never reads out of bounds, and what it rewrites
// is a valid NAL payload (no start code inside) that a second pass leaves alone.
#include "LowDelaySps.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string out = lowDelaySps(data, size);
    if (out == in)
        return 0;
    for (size_t i = 3; i < out.size(); ++i)
        if (out[i - 2] == 0 && out[i - 1] == 0 && static_cast<uint8_t>(out[i]) <= 2)
            std::abort();
    if (lowDelaySps(reinterpret_cast<const uint8_t*>(out.data()), out.size()) != out)
        std::abort();
    return 0;
}
