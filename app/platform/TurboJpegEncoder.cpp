/*
 * Compresses 32-bit pictures to JPEG with one turbojpeg handle and one output buffer, both owned
 * by the encoder object. encode() enlarges the buffer when a picture needs more, compresses into
 * it and returns a copy; an empty string means failure. Because calls share the handle and buffer,
 * one object must not encode on two threads at once.
 */
#include "JpegEncoder.h"

#include <turbojpeg.h>

namespace {

class TurboJpegEncoder final : public JpegEncoder {
public:
    TurboJpegEncoder() : handle_(tjInitCompress()) {}
    ~TurboJpegEncoder() override
    {
        if (buffer_)
            tjFree(buffer_);
        if (handle_)
            tjDestroy(handle_);
    }
    TurboJpegEncoder(const TurboJpegEncoder&) = delete;
    TurboJpegEncoder& operator=(const TurboJpegEncoder&) = delete;

    std::string encode(const uint8_t* bgra, int width, int height, size_t stride, int quality) override
    {
        if (!handle_ || !bgra || width <= 0 || height <= 0)
            return {};
        // One worst-case buffer is kept between calls, so turbojpeg never reallocates it.
        unsigned long need = tjBufSize(width, height, TJSAMP_420);
        // turbojpeg reports a bad size as -1 in an unsigned type. The upper limit keeps the cast
        // to int for tjAlloc in range.
        if (need == static_cast<unsigned long>(-1) || need > 0x7fffffffUL)
            return {};
        if (need > capacity_) {
            if (buffer_)
                tjFree(buffer_);
            buffer_ = tjAlloc(int(need));
            // A failed allocation sets the capacity to 0, so the next call allocates again instead
            // of using a null buffer.
            capacity_ = buffer_ ? need : 0;
            if (!buffer_)
                return {};
        }
        // Goes in as the room available and comes back as the JPEG's length.
        unsigned long size = capacity_;
        if (tjCompress2(handle_, bgra, width, int(stride), height, TJPF_BGRX, &buffer_, &size,
                        TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0)
            return {};
        return std::string(reinterpret_cast<const char*>(buffer_), size);
    }

private:
    tjhandle handle_;
    unsigned char* buffer_ = nullptr;
    unsigned long capacity_ = 0;
};

}  // namespace

std::unique_ptr<JpegEncoder> makeTurboJpegEncoder()
{
    return std::make_unique<TurboJpegEncoder>();
}
