#include "LowDelaySps.h"

#include <vector>

namespace {

// Reads bits of an RBSP, most significant first; running past the end sets failed and
// yields zeros, so the parse can check once at the end of each step.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& data) : data_(data) {}

    bool failed() const { return failed_; }

    uint32_t u(int bits)
    {
        uint32_t value = 0;
        for (int i = 0; i < bits; ++i)
            value = (value << 1) | bit();
        return value;
    }

    // Exp-Golomb ue(v); more than 31 leading zeros cannot be a field of an SPS.
    uint32_t ue()
    {
        int zeros = 0;
        while (!failed_ && bit() == 0) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (failed_)
            return 0;
        return uint32_t((uint64_t(1) << zeros) - 1 + u(zeros));
    }

private:
    uint32_t bit()
    {
        if (pos_ >= data_.size() * 8) {
            failed_ = true;
            return 0;
        }
        uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }

    const std::vector<uint8_t>& data_;
    size_t pos_ = 0;
    bool failed_ = false;
};

class BitWriter {
public:
    void u(int bits, uint32_t value)
    {
        for (int i = bits - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }

    void ue(uint32_t value)
    {
        uint64_t v = uint64_t(value) + 1;
        int length = 0;
        while ((v >> length) > 1)
            ++length;
        u(length, 0);
        for (int i = length; i >= 0; --i)
            bit(uint32_t(v >> i) & 1);
    }

    // rbsp_trailing_bits: the stop bit, then zeros up to a byte boundary.
    std::vector<uint8_t> finish()
    {
        bit(1);
        while (used_ != 0)
            bit(0);
        return std::move(bytes_);
    }

private:
    void bit(uint32_t b)
    {
        if (used_ == 0)
            bytes_.push_back(0);
        bytes_.back() |= uint8_t(b << (7 - used_));
        used_ = (used_ + 1) % 8;
    }

    std::vector<uint8_t> bytes_;
    int used_ = 0;
};

// Both directions copy one field at a time, so a field read is always written alike.
struct Copier {
    BitReader& in;
    BitWriter& out;
    uint32_t u(int bits)
    {
        uint32_t v = in.u(bits);
        out.u(bits, v);
        return v;
    }
    uint32_t ue()
    {
        uint32_t v = in.ue();
        out.ue(v);
        return v;
    }
};

bool highProfile(uint32_t profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

std::vector<uint8_t> unescape(const uint8_t* data, size_t length)
{
    std::vector<uint8_t> rbsp;
    rbsp.reserve(length);
    int zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(data[i]);
    }
    return rbsp;
}

void appendEscaped(std::string& out, const std::vector<uint8_t>& rbsp)
{
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(char(b));
    }
}

}  // namespace

std::string lowDelaySps(const uint8_t* sps, size_t length)
{
    std::string unchanged(reinterpret_cast<const char*>(sps), length);
    if (length < 2)
        return unchanged;
    std::vector<uint8_t> rbsp = unescape(sps + 1, length - 1);
    BitReader in(rbsp);
    BitWriter out;
    Copier c{in, out};

    uint32_t profile = c.u(8);
    c.u(8);  // constraint flags, reserved bits
    c.u(8);  // level_idc
    c.ue();  // seq_parameter_set_id
    if (highProfile(profile)) {
        if (c.ue() == 3)  // chroma_format_idc
            c.u(1);       // separate_colour_plane_flag
        c.ue();           // bit_depth_luma_minus8
        c.ue();           // bit_depth_chroma_minus8
        c.u(1);           // qpprime_y_zero_transform_bypass_flag
        if (c.u(1))       // seq_scaling_matrix_present_flag
            return unchanged;
    }
    c.ue();  // log2_max_frame_num_minus4
    uint32_t pocType = c.ue();
    if (pocType == 0)
        c.ue();  // log2_max_pic_order_cnt_lsb_minus4
    else if (pocType == 1)
        return unchanged;
    uint32_t maxRefFrames = c.ue();
    c.u(1);  // gaps_in_frame_num_value_allowed_flag
    c.ue();  // pic_width_in_mbs_minus1
    c.ue();  // pic_height_in_map_units_minus1
    if (!c.u(1))  // frame_mbs_only_flag
        c.u(1);   // mb_adaptive_frame_field_flag
    c.u(1);       // direct_8x8_inference_flag
    if (c.u(1)) { // frame_cropping_flag
        c.ue();
        c.ue();
        c.ue();
        c.ue();
    }
    if (in.failed())
        return unchanged;

    bool hasVui = in.u(1);
    if (in.failed())
        return unchanged;
    out.u(1, 1);
    if (!hasVui) {
        // Aspect ratio, overscan, video signal, chroma location, timing, NAL HRD, VCL HRD
        // and pic_struct all absent.
        out.u(8, 0);
    } else {
        if (c.u(1) && c.u(8) == 255) {  // aspect_ratio_info_present_flag, aspect_ratio_idc
            c.u(16);                     // sar_width
            c.u(16);                     // sar_height
        }
        if (c.u(1))  // overscan_info_present_flag
            c.u(1);
        if (c.u(1)) {  // video_signal_type_present_flag
            c.u(3);    // video_format
            c.u(1);    // video_full_range_flag
            if (c.u(1)) {  // colour_description_present_flag
                c.u(8);
                c.u(8);
                c.u(8);
            }
        }
        if (c.u(1)) {  // chroma_loc_info_present_flag
            c.ue();
            c.ue();
        }
        if (c.u(1)) {  // timing_info_present_flag
            c.u(32);   // num_units_in_tick
            c.u(32);   // time_scale
            c.u(1);    // fixed_frame_rate_flag
        }
        if (c.u(1) || c.u(1))  // nal_hrd_parameters_present_flag, vcl_hrd_parameters_present_flag
            return unchanged;
        c.u(1);  // pic_struct_present_flag
        if (in.u(1)) {  // an existing bitstream restriction is read, then replaced
            in.u(1);
            for (int i = 0; i < 6; ++i)
                in.ue();
        }
        if (in.failed())
            return unchanged;
    }
    out.u(1, 1);   // bitstream_restriction_flag
    out.u(1, 1);   // motion_vectors_over_pic_boundaries_flag
    out.ue(2);     // max_bytes_per_pic_denom
    out.ue(1);     // max_bits_per_mb_denom
    out.ue(16);    // log2_max_mv_length_horizontal
    out.ue(16);    // log2_max_mv_length_vertical
    out.ue(0);     // max_num_reorder_frames
    out.ue(maxRefFrames);  // max_dec_frame_buffering

    std::string result(1, char(sps[0]));
    appendEscaped(result, out.finish());
    return result;
}
