#include "X264Encoder.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <x264.h>
}

namespace {

constexpr int kThreads = 2;  // slice threads: more would only steal cores from the sound
constexpr int kNominalFps = 20;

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

// Quality-driven coding under a cap: x264 cannot move an ABR target on a running
// session, but it can move its VBV, so the rate is the VBV's: on average at most kbps,
// and with a buffer of one second's average at most twice that in any one second.
// x264 budgets each picture as 1/20 s long; a picture that really stands for intervalMs
// gets its share by scaling the fill rate.
void setRate(x264_param_t& p, int kbps, double intervalMs)
{
    const double scale = intervalMs * kNominalFps / 1000.0;
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = 23;
    p.rc.i_vbv_max_bitrate = std::max(1, int(kbps * scale));
    p.rc.i_vbv_buffer_size = kbps;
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
    // Time stamps are real milliseconds. x264's own VFR rate control would hold every
    // picture back until the next one arrives, so it runs at a nominal rate and the
    // measured picture interval scales the rates instead (setRate).
    p.b_vfr_input = 0;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1000;
    p.i_fps_num = kNominalFps;
    p.i_fps_den = 1;
    p.i_bframe = 0;
    p.b_open_gop = 0;
    p.i_keyint_max = 60;
    intervalMs_ = 1000.0 / kNominalFps;
    rateInterval_ = intervalMs_;
    kbps_ = kbps;
    lastPtsMs_ = -1;
    setRate(p, kbps, intervalMs_);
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
    kbps_ = kbps;
    return applyRate();
}

bool X264Encoder::applyRate()
{
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    setRate(p, kbps_, intervalMs_);
    rateInterval_ = intervalMs_;
    return x264_encoder_reconfig(encoder_, &p) == 0;
}

void X264Encoder::measureInterval(int64_t ptsMs)
{
    // A smoothed picture interval (20 ms .. 1 s per picture); the rates follow it once it
    // moved by more than a tenth, so reconfiguration stays rare.
    if (lastPtsMs_ >= 0) {
        const double gap = std::clamp(double(ptsMs - lastPtsMs_), 20.0, 1000.0);
        intervalMs_ = 0.75 * intervalMs_ + 0.25 * gap;
        if (std::abs(intervalMs_ - rateInterval_) > 0.1 * rateInterval_)
            applyRate();
    }
    lastPtsMs_ = ptsMs;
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
    measureInterval(ptsMs);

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
