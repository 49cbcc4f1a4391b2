// Writes sequence parameter sets field by field for the rewrite's tables, so each case
// says in words what its SPS carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The defaults give 80 * 16 by 45 * 16 pixels. With frameMbsOnly false a map unit covers two
// macroblock rows, so the same 45 would mean 1440 lines.
struct SpsFields {
    int profile = 77;  // Main
    int level = 31;
    int chromaFormat = 1;        // high profiles only
    bool separateColourPlane = false;
    bool scalingMatrix = false;  // high profiles only
    int pocType = 0;
    int maxRefFrames = 1;
    int widthMbs = 80;           // 1280
    int heightMapUnits = 45;     // 720
    bool frameMbsOnly = true;
    bool cropping = false;
    bool vui = false;
    // VUI contents
    int aspectIdc = -1;          // -1 absent; 255 writes the SAR below
    int sarWidth = 4, sarHeight = 3;
    bool overscan = false;
    bool videoSignal = false;
    bool colourDescription = false;
    bool chromaLoc = false;
    bool timing = false;
    uint32_t unitsInTick = 1, timeScale = 60;
    bool nalHrd = false;
    bool vclHrd = false;
    bool picStruct = false;
    int reorderFrames = -1;      // -1: no bitstream restriction
};

// Packs bits most significant first; used_ counts the bits filled in the last byte, and 0 means
// the next bit opens a new one.
class SpsBits {
public:
    void u(int bits, uint64_t v)
    {
        for (int i = bits - 1; i >= 0; --i)
            bit(int((v >> i) & 1));
    }
    // Exp-Golomb: v + 1 in binary behind as many zeros as it has bits after the first. For v = 4,
    // x = 5 and n = 2, giving 00101. The 64-bit x keeps the largest v from wrapping to zero.
    void ue(uint32_t v)
    {
        uint64_t x = uint64_t(v) + 1;
        int n = 0;
        while ((x >> n) > 1)
            ++n;
        u(n, 0);
        u(n + 1, x);
    }
    // Signed values alternate around zero: 1 becomes 1, -1 becomes 2, 2 becomes 3.
    void se(int v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
    // Call once, after the last field: it adds the stop bit, then zeros up to the byte boundary.
    // If the fields already end on a boundary, this adds a whole byte, 0x80.
    std::vector<uint8_t> finish()
    {
        bit(1);
        while (used_)
            bit(0);
        return std::vector<uint8_t>(bytes_.begin(), bytes_.end());
    }

private:
    void bit(int b)
    {
        if (!used_)
            bytes_.push_back(0);
        bytes_.back() = char(uint8_t(bytes_.back()) | uint8_t(b << (7 - used_)));
        used_ = (used_ + 1) % 8;
    }
    std::string bytes_;
    int used_ = 0;
};

// Keeps start codes out of the payload: 00 00 01 becomes 00 00 03 01. The zero count restarts
// after an inserted 3, so a long run of zeros gets one after every second zero.
inline std::string escapeRbsp(uint8_t header, const std::vector<uint8_t>& rbsp)
{
    std::string out(1, char(header));
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(char(b));
    }
    return out;
}

// A cpb_cnt_minus1 of zero means one buffer entry, so the rate, size and cbr fields appear once.
inline void writeHrd(SpsBits& b)
{
    b.ue(0);      // cpb_cnt_minus1
    b.u(4, 0);    // bit_rate_scale
    b.u(4, 0);    // cpb_size_scale
    b.ue(1000);   // bit_rate_value_minus1
    b.ue(1000);   // cpb_size_value_minus1
    b.u(1, 0);    // cbr_flag
    b.u(5, 23);
    b.u(5, 23);
    b.u(5, 23);
    b.u(5, 24);
}

// Fields have no tags, so a parser finds each by position: every optional one must follow exactly
// the flag or value that announces it. Values are written as given, without range checks.
inline std::string buildSps(const SpsFields& f)
{
    SpsBits b;
    b.u(8, f.profile);
    b.u(8, 0);
    b.u(8, f.level);
    b.ue(0);
    const int high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    bool isHigh = false;
    for (int p : high)
        isHigh = isHigh || p == f.profile;
    // Other profiles go straight to the frame number field, so chromaFormat and scalingMatrix have
    // no effect there.
    if (isHigh) {
        b.ue(f.chromaFormat);
        if (f.chromaFormat == 3)
            b.u(1, f.separateColourPlane);
        b.ue(0);
        b.ue(0);
        b.u(1, 0);
        b.u(1, f.scalingMatrix);
        if (f.scalingMatrix)
            for (int i = 0; i < 8; ++i)
                b.u(1, 0);  // no list present: fall-back rule
    }
    b.ue(4);  // log2_max_frame_num_minus4
    b.ue(f.pocType);
    if (f.pocType == 0) {
        b.ue(2);
    } else if (f.pocType == 1) {
        b.u(1, 0);
        b.se(0);
        b.se(0);
        b.ue(1);
        b.se(2);
    }
    b.ue(f.maxRefFrames);
    b.u(1, 0);
    // Sizes are stored less one, 80 as 79, so both must be at least 1.
    b.ue(f.widthMbs - 1);
    b.ue(f.heightMapUnits - 1);
    b.u(1, f.frameMbsOnly);
    if (!f.frameMbsOnly)
        b.u(1, 1);
    b.u(1, 1);  // direct_8x8_inference_flag
    b.u(1, f.cropping);
    // Only the bottom edge is cropped. For 4:2:0 frames a unit is two lines, so 4 units turn 720
    // into 712.
    if (f.cropping) {
        b.ue(0);
        b.ue(0);
        b.ue(0);
        b.ue(4);
    }
    b.u(1, f.vui);
    if (f.vui) {
        b.u(1, f.aspectIdc >= 0);
        if (f.aspectIdc >= 0) {
            b.u(8, f.aspectIdc);
            if (f.aspectIdc == 255) {
                b.u(16, f.sarWidth);
                b.u(16, f.sarHeight);
            }
        }
        b.u(1, f.overscan);
        if (f.overscan)
            b.u(1, 1);
        b.u(1, f.videoSignal);
        if (f.videoSignal) {
            b.u(3, 5);
            b.u(1, 1);
            b.u(1, f.colourDescription);
            if (f.colourDescription) {
                b.u(8, 1);
                b.u(8, 1);
                b.u(8, 1);
            }
        }
        b.u(1, f.chromaLoc);
        if (f.chromaLoc) {
            b.ue(1);
            b.ue(1);
        }
        b.u(1, f.timing);
        if (f.timing) {
            b.u(32, f.unitsInTick);
            b.u(32, f.timeScale);
            b.u(1, 0);
        }
        b.u(1, f.nalHrd);
        if (f.nalHrd)
            writeHrd(b);
        b.u(1, f.vclHrd);
        if (f.vclHrd)
            writeHrd(b);
        // Written once even when both HRDs are present.
        if (f.nalHrd || f.vclHrd)
            b.u(1, 0);  // low_delay_hrd_flag
        b.u(1, f.picStruct);
        b.u(1, f.reorderFrames >= 0);
        // Zero reordering still writes the block; only a negative value omits it. The last field,
        // the decoder's frame buffer, must hold references and reordered frames: 1 + 2 gives 3.
        if (f.reorderFrames >= 0) {
            b.u(1, 1);
            b.ue(0);
            b.ue(0);
            b.ue(10);
            b.ue(10);
            b.ue(f.reorderFrames);
            b.ue(f.maxRefFrames + f.reorderFrames);
        }
    }
    // Escaping works on whole bytes, so it comes after the stop bit. The result starts at the NAL
    // header, without a start code.
    return escapeRbsp(0x67, b.finish());
}
