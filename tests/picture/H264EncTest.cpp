// H264Enc over libx264, checked by libavcodec's decoder: every access unit comes out as a
// picture at once, keys come on request and on time, sizes and rates are followed.
#include "FakeLink.h"
#include "H264Enc.h"
#include "LowDelaySps.h"
#include "Pictures.h"
#include "ScreenShare.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <deque>

namespace {

// libavcodec's H.264 decoder with one thread and no low-delay flag: a picture comes out
// at once only when the stream itself says that nothing is reordered.
class Decoder {
public:
    Decoder()
    {
        ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        // Frame threading would hold pictures back by one for each extra thread. The count has to
        // be set before avcodec_open2, which fixes the threading.
        ctx_->thread_count = 1;
        avcodec_open2(ctx_, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder()
    {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    // The picture decoded from this access unit, or null when none came out yet.
    const AVFrame* decode(const std::string& au)
    {
        // av_new_packet allocates the padding that libavcodec may read past the end of the data; a
        // packet pointing straight into the string would not have it.
        av_new_packet(packet_, int(au.size()));
        std::copy(au.begin(), au.end(), packet_->data);
        int sent = avcodec_send_packet(ctx_, packet_);
        // The decoder has taken its own reference or copy by now, so the packet is released on
        // success and failure alike and can be filled again by the next call.
        av_packet_unref(packet_);
        if (sent < 0)
            return nullptr;
        // Any result but 0 becomes null, including EAGAIN, which means that the decoder wants more
        // input before it gives a picture. The frame belongs to this object and the next call
        // overwrites it.
        return avcodec_receive_frame(ctx_, frame_) == 0 ? frame_ : nullptr;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// Time that moves only when a test changes now, so key timing and bit rate do not depend on how
// fast the machine encodes. fn() captures this: the clock has to outlive the encoder and stay at
// its address.
struct SteppedClock {
    int64_t now = 1000000;
    H264Enc::Clock fn()
    {
        return [this] { return now; };
    }
};

// A background with a small bar that moves a little each picture: real content, but no
// scene cut that would make x264 choose a key itself.
BgraImage movingBar(int w, int h, int step)
{
    BgraImage img = solid(w, h, 50, 100, 200);
    // The bar's left edge stays below w - 40, so its 32 pixels fit in the row: at w = 160, step 56
    // gives 120 % 120 = 0 and the bar starts again at the left. The width has to be above 40 and
    // the height at least 32, as fillRect does not clip.
    fillRect(img, (8 + 2 * step) % (w - 40), h / 2, 32, 16, 240, 240, 240);
    return img;
}

// Twelve pictures 100 ms apart span 1.1 s, so neither the clock nor a request asks for a second
// key. Each access unit is checked by its NAL types and then by whether the decoder returns its
// picture before it gets the next one.
TEST(H264Enc, X264AccessUnitsDecodeAtOnceWithLowDelaySps)
{
    SteppedClock clock;
    H264Enc enc({}, clock.fn());
    Decoder decoder;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        clock.now += 100;
        bool key = false;
        const std::string au = enc.encode(movingBar(320, 240, i), 320, 240, false, 500, key);
        ASSERT_FALSE(au.empty());
        EXPECT_EQ(key, i == 0);
        const std::vector<int> types = nalTypes(au);
        if (i == 0) {
            // Types 7, 8 and 5 are the sequence parameter set, the picture parameter set and an
            // IDR slice. A viewer can start at this access unit because the sets come before the
            // first slice that needs them.
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7);
            EXPECT_EQ(types[1], 8);
            EXPECT_EQ(types[2], 5);
            const std::string sps = nalOf(au, 7);
            EXPECT_EQ(lowDelaySps(reinterpret_cast<const uint8_t*>(sps.data()), sps.size()), sps)
                << "the SPS in front of a key is already the low-delay one";
        } else {
            // Type 1 is a slice of a non-IDR picture. The loop allows several slices but no
            // repeated parameter sets between keys.
            for (int t : types)
                EXPECT_EQ(t, 1);
        }
        for (int t : types)
            EXPECT_NE(t, 6) << "no SEI (x264's version string)";

        const AVFrame* picture = decoder.decode(au);
        ASSERT_NE(picture, nullptr) << "the decoder held the picture back";
        EXPECT_EQ(picture->width, 320);
        EXPECT_EQ(picture->height, 240);
        if (i == 0) {
            // Background B=50 G=100 R=200 in BT.709 limited range: Y 117, Cb 96, Cr 173.
            EXPECT_NEAR(picture->data[0][10 * picture->linesize[0] + 10], 117, 4);
            // Chroma coordinates are halved as for 4:2:0, so (5, 5) belongs to luma (10, 10), far
            // above the bar at row 120. Rows are stepped by linesize because the decoder may pad
            // them.
            EXPECT_NEAR(picture->data[1][5 * picture->linesize[1] + 5], 96, 4);
            EXPECT_NEAR(picture->data[2][5 * picture->linesize[2] + 5], 173, 4);
        }
    }
}

// A key is due once three seconds have passed since the last one. At 400 ms, picture 7 is at 2800
// ms and picture 8 at 3200, so 8 is a key; a request at 5 moves the next to 13. At 70 ms, picture
// 42 is at 2940 ms and 43 at 3010.
TEST(H264Enc, KeysComeOnRequestAndAtLeastEveryThreeSeconds)
{
    const struct {
        const char* name;
        int64_t stepMs;
        int requestAt;  // -1: never
        std::vector<int> keys;
    } cases[] = {
        {"on time only, 400 ms apart", 400, -1, {0, 8, 16}},
        {"on request, and the clock starts again from it", 400, 5, {0, 5, 13}},
        {"at 14 pictures a second", 70, -1, {0, 43}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedClock clock;
        H264Enc enc({}, clock.fn());
        Decoder decoder;
        std::vector<int> keys;
        // Twenty pictures 70 ms apart reach only 1330 ms, too short for a second key, so the fast
        // case runs for 50.
        for (int i = 0; i < 20 || (c.stepMs < 100 && i < 50); ++i) {
            bool key = false;
            const std::string au = enc.encode(movingBar(160, 96, i), 160, 96, i == c.requestAt, 300, key);
            ASSERT_FALSE(au.empty());
            ASSERT_NE(decoder.decode(au), nullptr);
            if (key) {
                keys.push_back(i);
                EXPECT_EQ(nalTypes(au).front(), 7) << "a key starts with its parameter sets";
            }
            // Advancing after the encode puts picture i at i * stepMs, which the expected key
            // positions rely on.
            clock.now += c.stepMs;
        }
        EXPECT_EQ(keys, c.keys);
    }
}

// The source is 641 x 481, so every step has to scale, and 1000 x 600 also enlarges and changes
// the proportions. One decoder runs through all steps and can follow a size change only through
// the new parameter sets in front of the key.
TEST(H264Enc, ScalesToTheRequestedSizeAndReopensOnANewOne)
{
    SteppedClock clock;
    H264Enc enc({}, clock.fn());
    Decoder decoder;
    const struct {
        int w, h;
        bool key;
    } steps[] = {{320, 240, true}, {320, 240, false}, {160, 120, true}, {160, 120, false}, {1000, 600, true}};
    for (const auto& s : steps) {
        clock.now += 100;
        bool key = false;
        // The fixed seed gives the same picture each time, so a key can only come from the size
        // change, not from new content.
        const std::string au = enc.encode(noise(641, 481, 7), s.w, s.h, false, 400, key);
        EXPECT_EQ(key, s.key) << s.w;
        const AVFrame* picture = decoder.decode(au);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->width, s.w);
        EXPECT_EQ(picture->height, s.h);
    }
}

// Busy content that changes every picture: it takes all the bits a cap allows.
BgraImage busy(int w, int h, int step)
{
    BgraImage img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = img.row(y) + size_t(x) * 4;
            // The casts keep the low 8 bits, so the patterns wrap instead of saturating: at x = y
            // = 0, step 30 gives blue 330 - 256 = 74. Each channel moves by its own amount per
            // step, so a picture is not a plain shift of the last one.
            p[0] = uint8_t(x * 7 + y * 13 + step * 11 + ((x * y) >> 3));
            p[1] = uint8_t((x ^ y) + step * 5);
            p[2] = uint8_t(x * y + step);
            p[3] = 255;
        }
    return img;
}

TEST(H264Enc, BitRateFollowsTheRateAndThePictureInterval)
{
    const struct {
        const char* name;
        int64_t stepMs;
    } cases[] = {{"10 pictures a second", 100}, {"6 pictures a second", 167}, {"14 pictures a second", 71}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedClock clock;
        H264Enc enc({}, clock.fn());
        int step = 0;
        // Bytes sent over 3 s at kbps, after 2 s to settle.
        auto bytesAt = [&](int kbps) {
            // The clock moves with t, so the encoder sees the interval under test. At 167 ms the
            // two loops encode 12 and 18 pictures; the measured time overshoots 3 s by less than
            // one interval.
            for (int64_t t = 0; t < 2000; t += c.stepMs, clock.now += c.stepMs) {
                bool key = false;
                enc.encode(busy(320, 240, step++), 320, 240, false, kbps, key);
            }
            size_t bytes = 0;
            for (int64_t t = 0; t < 3000; t += c.stepMs, clock.now += c.stepMs) {
                bool key = false;
                bytes += enc.encode(busy(320, 240, step++), 320, 240, false, kbps, key).size();
            }
            // Integer arithmetic, rounded down: 225000 bytes * 8 / 3 / 1000 = 600.
            return bytes * 8 / 3 / 1000;  // kbit/s
        };
        const size_t high = bytesAt(600);
        const size_t low = bytesAt(150);  // the same session, told a lower rate
        // The limits work out to 360 to 660 for the high rate and 90 to 165 for the low one. The
        // lower limits matter as much as the upper: an encoder that sent almost nothing would meet
        // the upper ones.
        EXPECT_LE(high, 600u * 11 / 10);
        EXPECT_GE(high, 600u * 6 / 10) << "the rate follows real time, not a nominal picture rate";
        EXPECT_LE(low, 150u * 11 / 10);
        EXPECT_GE(low, 150u * 6 / 10);
    }
}

// The screen channel with its real codecs: both H.264 variants of a picture decode at
// once at their own sizes, and the frame header says which is which.
TEST(H264Enc, ScreenShareFramesDecodeWithRealCodecs)
{
    FakeLink link;
    link.full = 1;
    link.light = 1;
    SteppedClock clock;
    ScreenShare::Options options;
    options.log = [](const std::string&) {};
    options.steadyMs = clock.fn();
    ScreenShare share(link, 0, std::move(options));
    // Each variant is a stream of its own, with its own parameter sets and reference pictures, so
    // each needs its own decoder.
    Decoder full, light;
    for (int i = 0; i < 3; ++i) {
        clock.now += 100;
        share.process(movingBar(1280, 720, i));
        ASSERT_EQ(link.sent.size(), 2u);
        for (const ScreenMsg& msg : link.sent) {
            // Bit 0x8 of the first header byte marks the light variant. The header is 8 bytes
            // long, and the Annex B data behind it goes to the decoder as it is.
            const bool isLight = msg.frame[0] & 0x8;
            const AVFrame* picture = (isLight ? light : full).decode(msg.frame.substr(8));
            ASSERT_NE(picture, nullptr);
            EXPECT_EQ(unsigned(picture->width), le16(msg.frame, 2));
            EXPECT_EQ(unsigned(picture->height), le16(msg.frame, 4));
            EXPECT_EQ(picture->width, isLight ? 960 : 1280);
            EXPECT_EQ(msg.key, i == 0);
        }
        // Emptied for each picture, so that the count of two above holds for one picture and not
        // for the whole run.
        link.sent.clear();
    }
}

// A session that records what it was asked and answers as told.
struct FakeSession : H264Session {
    // Kept outside the session because the encoder destroys a failed session and makes another,
    // while the counts have to run on across both. Sessions hold it by reference, so it has to
    // outlive them.
    struct Log {
        int opens = 0;
        int lastOpenKbps = 0;
        std::vector<int> rates;
        std::vector<int64_t> pts;
        bool failNext = false;
        bool emptyNext = false;
    };
    explicit FakeSession(Log& log) : log(log) {}
    bool open(int, int, int kbps) override
    {
        ++log.opens;
        log.lastOpenKbps = kbps;
        return true;
    }
    bool setBitRate(int kbps) override
    {
        log.rates.push_back(kbps);
        return true;
    }
    std::vector<std::string> parameterSets() override { return {std::string("\x68\xce", 2)}; }
    bool encode(const BgraImage&, int64_t pts, bool forceKey, H264Sample& sample) override
    {
        log.pts.push_back(pts);
        // std::exchange makes the flag good for one call. The time stamp is recorded before this,
        // so failed calls appear in pts too.
        if (std::exchange(log.failNext, false))
            return false;
        // The sample is a 4-byte length of 2 and a type 1 unit; its key flag just repeats what was
        // asked. With emptyNext the sample stays as it came and the call still succeeds.
        if (!std::exchange(log.emptyNext, false))
            sample = {std::string("\0\0\0\2\x41\x9a", 6), forceKey};
        return true;
    }
    Log& log;
};

// One encoder and one log run through the whole test, so each block relies on the session state
// and counts left by the block before it; the order of the calls matters.
TEST(H264Enc, SessionRules)
{
    FakeSession::Log log;
    SteppedClock clock;
    H264Enc enc([&] { return std::make_unique<FakeSession>(log); }, clock.fn());
    const BgraImage pic = solid(64, 64, 1, 2, 3);
    bool key = false;

    EXPECT_FALSE(enc.encode(pic, 64, 64, false, 300, key).empty());
    EXPECT_TRUE(key) << "a new session starts with a key";
    EXPECT_EQ(log.opens, 1);
    EXPECT_EQ(log.lastOpenKbps, 300);

    enc.encode(pic, 64, 64, false, 300, key);
    EXPECT_TRUE(log.rates.empty()) << "same rate: nothing to set";
    enc.encode(pic, 64, 64, false, 180, key);
    EXPECT_EQ(log.rates, std::vector<int>{180});
    EXPECT_EQ(log.opens, 1) << "a new rate keeps the session";
    EXPECT_FALSE(key);

    log.emptyNext = true;
    EXPECT_TRUE(enc.encode(pic, 64, 64, false, 180, key).empty());
    EXPECT_TRUE(enc.isOpen()) << "an encoder with nothing to say is not a failure";

    log.failNext = true;
    // The call asks for a key and fails, so key has to come back false. The next call asks for
    // none and still gets one, because it opens a new session.
    EXPECT_TRUE(enc.encode(pic, 64, 64, true, 180, key).empty());
    EXPECT_FALSE(key);
    EXPECT_FALSE(enc.isOpen()) << "a failed encode closes the session";
    EXPECT_FALSE(enc.encode(pic, 64, 64, false, 180, key).empty());
    EXPECT_EQ(log.opens, 2);
    EXPECT_TRUE(key);

    // Time stamps are milliseconds since the session opened, strictly increasing even
    // when the clock stands still.
    clock.now += 250;
    // The second session opened before the clock moved, so this picture gets 250. The next call
    // reads the same time and gets the last stamp plus one, 251.
    enc.encode(pic, 64, 64, false, 180, key);
    enc.encode(pic, 64, 64, false, 180, key);
    ASSERT_GE(log.pts.size(), 3u);
    EXPECT_EQ(log.pts[log.pts.size() - 2], 250);
    EXPECT_EQ(log.pts.back(), 251);
}

// Each 4-byte big-endian length is replaced by the start code 00 00 00 01. With a length of 9 and
// only two bytes left, reading stops and the units already appended stay. The s suffix keeps the
// zero bytes that a plain literal would end at.
TEST(H264Enc, LengthPrefixedUnitsBecomeAnnexB)
{
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"two units", "\0\0\0\2\x65\x88\0\0\0\1\x41"s, "\0\0\0\1\x65\x88\0\0\0\1\x41"s},
        {"a unit that runs past the data ends the list", "\0\0\0\1\x41\0\0\0\x09\x41\x42"s, "\0\0\0\1\x41"s},
        {"a length cut short", "\0\0\0\1\x41\0\0"s, "\0\0\0\1\x41"s},
        {"nothing", ""s, ""s},
        {"an empty unit", "\0\0\0\0"s, "\0\0\0\1"s},
    };
    for (const auto& c : cases) {
        std::string out;
        appendAnnexB(out, c.in);
        EXPECT_EQ(out, c.out) << c.name;
    }
}

}  // namespace
