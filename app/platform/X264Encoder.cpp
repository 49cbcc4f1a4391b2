#include "X264Encoder.h"

#include <cstring>

extern "C" {
#include <x264.h>
}

namespace {

constexpr int kThreads = 2;  // slice threads: more would only steal cores from the sound

// One 4:2:0 conversion with BT.709 limited-range coefficients (scaled by 256; each
// chroma row sums to zero so grey stays neutral). Alpha is ignored.
void bgraToI420(const BgraImage& src, uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane)
{
    const int w = src.width, h = src.height, cw = w / 2;
    for (int y = 0; y < h; y += 2) {
        const uint8_t* p0 = src.row(y);
        const uint8_t* p1 = src.row(y + 1);
        uint8_t* y0 = yPlane + size_t(y) * w;
        uint8_t* y1 = y0 + w;
        uint8_t* u = uPlane + size_t(y / 2) * cw;
        uint8_t* v = vPlane + size_t(y / 2) * cw;
        for (int x = 0; x < w; x += 2) {
            int sb = 0, sg = 0, sr = 0;
            auto luma = [&](const uint8_t* p) {
                int b = p[0], g = p[1], r = p[2];
                sb += b;
                sg += g;
                sr += r;
                return uint8_t(16 + ((47 * r + 157 * g + 16 * b + 128) >> 8));
            };
            y0[x] = luma(p0 + x * 4);
            y0[x + 1] = luma(p0 + x * 4 + 4);
            y1[x] = luma(p1 + x * 4);
            y1[x + 1] = luma(p1 + x * 4 + 4);
            u[x / 2] = uint8_t(128 + ((-26 * sr - 86 * sg + 112 * sb + 512) >> 10));
            v[x / 2] = uint8_t(128 + ((112 * sr - 102 * sg - 10 * sb + 512) >> 10));
        }
    }
}

void setRate(x264_param_t& p, int kbps)
{
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    // At most kbps x 250 bytes in any one second: twice the average, over a 1 s buffer.
    p.rc.i_vbv_max_bitrate = kbps * 2;
    p.rc.i_vbv_buffer_size = kbps * 2;
}

}  // namespace

X264Encoder::~X264Encoder()
{
    close();
}

void X264Encoder::close()
{
    if (encoder_)
        x264_encoder_close(encoder_);
    encoder_ = nullptr;
}

bool X264Encoder::open(int width, int height, int kbps)
{
    close();
    if (width < 2 || height < 2 || width % 2 || height % 2 || kbps <= 0)
        return false;
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
        return false;
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = kThreads;
    p.b_sliced_threads = 1;
    p.i_lookahead_threads = 1;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_I420;
    // Pictures come at 6 to 14 a second with real gaps, so rate control follows the
    // clock, not a nominal frame rate.
    p.b_vfr_input = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1000;
    p.i_fps_num = 20;
    p.i_fps_den = 1;
    p.i_bframe = 0;
    p.b_open_gop = 0;
    p.i_keyint_max = 60;
    setRate(p, kbps);
    // Parameter sets come from parameterSets() before each key; frames carry slices only,
    // which also keeps x264's version SEI out of the stream.
    p.b_repeat_headers = 0;
    p.b_annexb = 0;
    p.b_aud = 0;
    p.vui.i_colorprim = 1;  // BT.709, matching bgraToI420
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    if (x264_param_apply_profile(&p, "main") < 0)
        return false;
    encoder_ = x264_encoder_open(&p);
    if (!encoder_)
        return false;
    width_ = width;
    height_ = height;
    planes_.assign(size_t(width) * height * 3 / 2, 0);
    return true;
}

bool X264Encoder::setBitRate(int kbps)
{
    if (!encoder_ || kbps <= 0)
        return false;
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    setRate(p, kbps);
    return x264_encoder_reconfig(encoder_, &p) == 0;
}

std::vector<std::string> X264Encoder::parameterSets()
{
    std::vector<std::string> sets;
    if (!encoder_)
        return sets;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0)
        return sets;
    for (int i = 0; i < count; ++i) {
        // Without Annex B each unit starts with its 4-byte length.
        if ((nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) && nals[i].i_payload > 4)
            sets.emplace_back(reinterpret_cast<const char*>(nals[i].p_payload) + 4, nals[i].i_payload - 4);
    }
    return sets;
}

bool X264Encoder::encode(const BgraImage& picture, int64_t ptsMs, bool forceKey, H264Sample& sample)
{
    sample = {};
    if (!encoder_ || picture.width != width_ || picture.height != height_)
        return false;
    uint8_t* y = planes_.data();
    uint8_t* u = y + size_t(width_) * height_;
    uint8_t* v = u + size_t(width_) * height_ / 4;
    bgraToI420(picture, y, u, v);

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = y;
    in.img.plane[1] = u;
    in.img.plane[2] = v;
    in.img.i_stride[0] = width_;
    in.img.i_stride[1] = width_ / 2;
    in.img.i_stride[2] = width_ / 2;
    in.i_pts = ptsMs;
    in.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (bytes < 0)
        return false;
    if (bytes > 0 && count > 0) {
        // x264 lays the units of one picture out back to back.
        sample.units.assign(reinterpret_cast<const char*>(nals[0].p_payload), size_t(bytes));
        sample.key = out.b_keyframe != 0;
    }
    return true;
}

std::unique_ptr<H264Session> makeX264Session()
{
    return std::make_unique<X264Encoder>();
}
