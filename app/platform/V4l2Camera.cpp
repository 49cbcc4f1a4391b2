// The camera through V4L2, with libv4l2 converting whatever the device delivers (often
// MJPEG or YUYV) into 24-bit BGR, which becomes BGRA here. Memory-mapped buffers, read
// with poll so a stop never waits longer than one time-out.
#include "CameraDevice.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Repeats a request that a signal interrupted. It goes through libv4l2, not the plain ioctl,
// because the conversion to BGR happens there.
int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = v4l2_ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

// open() agrees on a format, maps and queues the buffers and starts the stream; read() borrows a
// filled buffer, copies it out and queues it again; close() undoes it all. fd_ tells whether the
// device is open, and close() copes with a half-finished open(), so each failure there can simply
// call it.
class V4l2Camera final : public CameraDevice {
public:
    explicit V4l2Camera(std::string path) : path_(std::move(path)) {}
    ~V4l2Camera() override { close(); }

    bool open() override
    {
        close();
        fd_ = v4l2_open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = 640;
        fmt.fmt.pix.height = 480;
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        // A driver may alter the request instead of refusing it, so the format is checked in the
        // answer, and the size used from here on is the answered one, not necessarily 640 by 480.
        if (xioctl(fd_, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24) {
            close();
            return false;
        }
        width_ = int(fmt.fmt.pix.width);
        height_ = int(fmt.fmt.pix.height);
        // When no line length is reported, rows are taken as tightly packed: 640 pixels make 1920
        // bytes.
        stride_ = fmt.fmt.pix.bytesperline ? fmt.fmt.pix.bytesperline : unsigned(width_) * 3;

        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant another count than 4. At least two are needed, so that one can fill
        // while the other is being read.
        if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) {
            close();
            return false;
        }
        for (unsigned i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) {
                close();
                return false;
            }
            void* p = v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
            if (p == MAP_FAILED) {
                close();
                return false;
            }
            // Recorded before it is queued, so close() also unmaps it if queueing fails. Its
            // position here equals the driver's buffer index, which read() relies on.
            maps_.push_back({p, buf.length});
            if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) {
                close();
                return false;
            }
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {  // EBUSY: another program has it
            close();
            return false;
        }
        streaming_ = true;
        return true;
    }

    Read read(BgraImage& out, int timeoutMs) override
    {
        if (fd_ < 0)
            return Read::Failed;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        // A time-out or a signal isn't a fault of the device; the caller may just read again.
        if (r == 0 || (r < 0 && errno == EINTR))
            return Read::Nothing;
        // An error or hang-up counts as failure even if a frame is ready as well.
        if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return Read::Failed;
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // The descriptor doesn't block, so EAGAIN only means that no frame is ready after all.
        if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0)
            return errno == EAGAIN ? Read::Nothing : Read::Failed;
        // Late frames are dropped: of the frames waiting, only the newest is converted.
        for (;;) {
            v4l2_buffer newer{};
            newer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            newer.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_, VIDIOC_DQBUF, &newer) < 0)
                break;
            // The older buffer goes back before the newer takes its place, so just one is held.
            // With frames 1, 2 and 3 waiting, 1 and 2 are queued again and 3 is converted.
            xioctl(fd_, VIDIOC_QBUF, &buf);
            buf = newer;
        }
        Read result = Read::Nothing;
        // A frame shorter than the full picture is skipped and gives Nothing. At 640 by 480 with
        // 1920 bytes a row, that is less than 921600 bytes.
        if (buf.index < maps_.size() && size_t(stride_) * size_t(height_) <= buf.bytesused) {
            if (out.width != width_ || out.height != height_)
                out = BgraImage(width_, height_);
            const auto* src = static_cast<const uint8_t*>(maps_[buf.index].first);
            for (int y = 0; y < height_; ++y) {
                // Rows are found by stride, since a row may be padded beyond width times 3.
                const uint8_t* s = src + size_t(y) * stride_;
                uint8_t* d = out.row(y);
                for (int x = 0; x < width_; ++x, s += 3, d += 4) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                    d[3] = 255;
                }
            }
            result = Read::Picture;
        }
        // Skipped frames are queued again too; otherwise the driver would run out of buffers to
        // fill.
        xioctl(fd_, VIDIOC_QBUF, &buf);
        return result;
    }

    void close() override
    {
        if (fd_ < 0)
            return;
        // The order matters: the stream stops before its buffers are unmapped, and the descriptor
        // closes last because the earlier steps need it.
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        for (auto& [p, length] : maps_)
            v4l2_munmap(p, length);
        maps_.clear();
        v4l2_close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool streaming_ = false;
    int width_ = 0, height_ = 0;
    unsigned stride_ = 0;
    // Address and length of each mapped buffer; the length is needed again to unmap it.
    std::vector<std::pair<void*, size_t>> maps_;
};

}  // namespace

std::unique_ptr<CameraDevice> makeV4l2Camera(const char* path)
{
    return std::make_unique<V4l2Camera>(path);
}
