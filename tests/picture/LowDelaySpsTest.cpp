// The SPS rewrite against ffmpeg's own parser: every field the input carries comes back
// unchanged, and the VUI ends in a bitstream restriction that allows no reordering.
#include "FfmpegTrace.h"
#include "LowDelaySps.h"
#include "SpsBuilder.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Builds parameter sets from field values, runs them through the rewrite and has ffmpeg read both
// input and output, so that the two can be compared field by field. Inputs the rewrite cannot
// handle must come back byte for byte, which is why a changed result is the sign that a rewrite
// took place. A last test looks at the raw bytes, since fields read back correctly do not show
// that no start code slipped in.
std::string rewrite(const std::string& sps)
{
    return lowDelaySps(reinterpret_cast<const uint8_t*>(sps.data()), sps.size());
}

// The fields the rewrite writes itself rather than copies.
const std::set<std::string> kRestriction = {
    "vui_parameters_present_flag",       "bitstream_restriction_flag",
    "motion_vectors_over_pic_boundaries_flag", "max_bytes_per_pic_denom",
    "max_bits_per_mb_denom",             "log2_max_mv_length_horizontal",
    "log2_max_mv_length_vertical",       "max_num_reorder_frames",
    "max_dec_frame_buffering", "rbsp_stop_one_bit", "rbsp_alignment_zero_bit"};
const std::set<std::string> kEmptyVui = {
    "aspect_ratio_info_present_flag",  "overscan_info_present_flag",
    "video_signal_type_present_flag",  "chroma_loc_info_present_flag",
    "timing_info_present_flag",        "nal_hrd_parameters_present_flag",
    "vcl_hrd_parameters_present_flag", "pic_struct_present_flag"};

std::string fromHex(const char* hex)
{
    // Two digits make one byte, so "67f4" gives two bytes. An odd digit at the end is dropped, and
    // std::stoi throws on a pair that does not start with a hex digit.
    std::string out;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        out.push_back(char(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

// Takes a copy, so the fields passed in keep their own VUI setting and can serve as the base for
// further cases.
SpsFields withVui(SpsFields f)
{
    f.vui = true;
    return f;
}

struct RewriteCase {
    const char* name;
    std::string sps;
};

std::vector<RewriteCase> rewriteCases()
{
    SpsFields main;
    SpsFields high444 = main;
    // The chroma format and the separate plane flag exist in the bitstream only for the high
    // profiles, so the profile has to be set along with them.
    high444.profile = 244;
    high444.chromaFormat = 3;
    high444.separateColourPlane = true;
    SpsFields interlaced = main;
    interlaced.frameMbsOnly = false;
    interlaced.cropping = true;
    interlaced.pocType = 2;
    interlaced.maxRefFrames = 4;
    SpsFields everything = withVui(main);
    everything.profile = 100;
    // 255 is the extended aspect ratio, which is followed by an explicit width and height that
    // have to be copied too.
    everything.aspectIdc = 255;
    everything.overscan = true;
    everything.videoSignal = true;
    everything.colourDescription = true;
    everything.chromaLoc = true;
    everything.timing = true;  // 00 00 00 01 in the bits: needs emulation prevention
    everything.picStruct = true;
    // Three reference frames and a reorder depth of 2 keep the results apart: after the rewrite
    // the reorder depth must be 0 and the buffer size 3.
    everything.maxRefFrames = 3;
    everything.reorderFrames = 2;
    SpsFields baselineVui = withVui(main);
    baselineVui.profile = 66;
    baselineVui.aspectIdc = 1;
    return {
        {"main profile without VUI", buildSps(main)},
        {"4:4:4 with separate colour planes, no VUI", buildSps(high444)},
        {"interlaced, cropped, POC type 2", buildSps(interlaced)},
        {"VUI with every copied field and a reordering restriction", buildSps(everything)},
        {"baseline VUI without restriction", buildSps(baselineVui)},
        // x264's High 4:4:4 SPS with timing and max_num_reorder_frames 2.
        {"x264 High 4:4:4", fromHex("67f4000a919b2884d808800000030080""00000a078912cb")},
    };
}

TEST(LowDelaySps, KeepsEveryFieldAndForbidsReordering)
{
    for (const auto& c : rewriteCases()) {
        SCOPED_TRACE(c.name);
        const std::string out = rewrite(c.sps);
        // An unchanged result is how the rewrite declines an input, so without this check a
        // declined case could get further.
        ASSERT_NE(out, c.sps);
        EXPECT_EQ(out[0], c.sps[0]) << "header byte";
        const auto in = traceSps(annexB(c.sps));
        const auto got = traceSps(annexB(out));
        // traceSps returns an empty map when ffmpeg cannot be run or prints nothing. The loops
        // below would then check nothing and pass, so a minimum number of fields is asked for
        // first.
        ASSERT_GT(in.size(), 20u) << "ffmpeg did not parse the input";
        ASSERT_GT(got.size(), 20u) << "ffmpeg did not parse the output";
        for (const auto& [field, value] : in) {
            if (kRestriction.count(field))
                continue;
            ASSERT_TRUE(got.count(field)) << field;
            EXPECT_EQ(got.at(field), value) << field;
        }
        const bool hadVui = in.at("vui_parameters_present_flag") == 1;
        for (const auto& [field, value] : got) {
            // The comparison also runs the other way: a field that only the output has must belong
            // to the restriction or, if the input had no VUI, to the empty VUI put around it.
            if (!in.count(field)) {
                EXPECT_TRUE(kRestriction.count(field) || (!hadVui && kEmptyVui.count(field))) << "new " << field;
            }
        }
        if (!hadVui) {
            EXPECT_GT(out.size(), c.sps.size());
            for (const auto& field : kEmptyVui)
                EXPECT_EQ(got.at(field), 0) << field;
        }
        EXPECT_EQ(got.at("vui_parameters_present_flag"), 1);
        EXPECT_EQ(got.at("bitstream_restriction_flag"), 1);
        EXPECT_EQ(got.at("motion_vectors_over_pic_boundaries_flag"), 1);
        EXPECT_EQ(got.at("max_bytes_per_pic_denom"), 2);
        EXPECT_EQ(got.at("max_bits_per_mb_denom"), 1);
        EXPECT_EQ(got.at("log2_max_mv_length_horizontal"), 16);
        EXPECT_EQ(got.at("log2_max_mv_length_vertical"), 16);
        EXPECT_EQ(got.at("max_num_reorder_frames"), 0);
        // The buffer size follows the input's reference frames, so the interlaced case with 4
        // expects 4. A smaller value would contradict the references the stream may use.
        EXPECT_EQ(got.at("max_dec_frame_buffering"), in.at("max_num_ref_frames"));
        // A second pass finds nothing more to change.
        EXPECT_EQ(rewrite(out), out);
    }
}

TEST(LowDelaySps, ReturnsUnchangedWhatItMustNotTouch)
{
    SpsFields main;
    SpsFields poc1 = main;
    poc1.pocType = 1;
    SpsFields scaling = main;
    scaling.profile = 100;
    scaling.scalingMatrix = true;
    SpsFields nalHrd = withVui(main);
    nalHrd.nalHrd = true;
    SpsFields vclHrd = withVui(main);
    vclHrd.vclHrd = true;
    // This set carries both timing and a bitstream restriction, so that cutting 8 bytes or 1 byte
    // off its end leaves a VUI that breaks off.
    SpsFields timed = withVui(main);
    timed.timing = true;
    timed.reorderFrames = 1;
    const std::string timedSps = buildSps(timed);
    const std::string mainSps = buildSps(main);

    const struct {
        const char* name;
        std::string sps;
    } cases[] = {
        {"picture order count type 1", buildSps(poc1)},
        {"scaling matrix", buildSps(scaling)},
        {"NAL HRD parameters", buildSps(nalHrd)},
        {"VCL HRD parameters", buildSps(vclHrd)},
        {"empty", ""},
        {"header byte only", "\x67"},
        {"cut inside the picture size", mainSps.substr(0, 6)},
        {"cut inside the VUI timing", timedSps.substr(0, timedSps.size() - 8)},
        {"cut inside the bitstream restriction", timedSps.substr(0, timedSps.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewrite(c.sps), c.sps);
    }
}

TEST(LowDelaySps, EscapesZeroRunsInItsOutput)
{
    SpsFields f = withVui(SpsFields{});
    f.timing = true;
    f.unitsInTick = 1;  // 31 zero bits, then 2 in the next field: runs of zero bytes
    f.timeScale = 2;
    const std::string out = rewrite(buildSps(f));
    // Shows first that this input does need an emulation prevention byte; otherwise the scan below
    // could pass without testing any escaping.
    ASSERT_NE(out.find(std::string("\0\0\3", 3)), std::string::npos);
    // The cast matters where char is signed: a byte of 0x80 would be -128 there and count as at
    // most 2.
    for (size_t i = 2; i < out.size(); ++i)
        EXPECT_FALSE(out[i - 2] == 0 && out[i - 1] == 0 && uint8_t(out[i]) <= 2) << "start code at " << i;
    // ffmpeg drops the inserted 03 bytes before it reads the fields, so 1 and 2 come back only if
    // the escaping did not disturb the bits.
    const auto fields = traceSps(annexB(out));
    ASSERT_TRUE(fields.count("time_scale"));
    EXPECT_EQ(fields.at("num_units_in_tick"), 1);
    EXPECT_EQ(fields.at("time_scale"), 2);
}

}  // namespace
