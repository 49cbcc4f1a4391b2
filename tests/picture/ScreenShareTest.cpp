// The picture encoders of one channel, with the server replaced by FakeLink: which
// frames go out for which viewers, what they carry, and how key requests are kept.
#include "BgraScale.h"
#include "FakeLink.h"
#include "PictureRules.h"
#include "Pictures.h"
#include "ScreenShare.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <map>

namespace {

// Runs one channel's encoders with a fake link, a recording H.264 session and a JPEG encoder whose
// output size can be chosen. A test sets viewer counts and key flags on the link, passes in a
// picture and takes the frames that were sent; JPEG frames are then split into tiles and, where
// colour matters, decoded. What the share keeps between pictures is part of the test, so many
// tests send a first picture only to open encoders or to give the next one something to differ
// from.
struct Tile {
    unsigned x, y, w, h;
    std::string jpeg;
};

struct JpegFrame {
    // Still -1 after parsing when the frame was shorter than its 8-byte header; no real byte can
    // give that value.
    int flags = -1, channel = -1;
    unsigned width = 0, height = 0;
    std::vector<Tile> tiles;
};

// The header is flags, channel, then width, height and tile count as 16-bit little-endian numbers.
// Each tile has x, y, w and h in 16 bits, a 32-bit length and that many JPEG bytes.
JpegFrame parseJpegFrame(const std::string& f)
{
    JpegFrame out;
    if (f.size() < 8)
        return out;
    out.flags = uint8_t(f[0]);
    out.channel = uint8_t(f[1]);
    out.width = le16(f, 2);
    out.height = le16(f, 4);
    const unsigned count = le16(f, 6);
    size_t at = 8;
    for (unsigned i = 0; i < count && at + 12 <= f.size(); ++i) {
        Tile t{le16(f, at), le16(f, at + 2), le16(f, at + 4), le16(f, at + 6), {}};
        const uint32_t length = le32(f, at + 8);
        // substr cuts a length that runs past the end, but at still moves by the full length, so
        // the frame length check below reports it.
        t.jpeg = f.substr(at + 12, length);
        at += 12 + length;
        out.tiles.push_back(std::move(t));
    }
    EXPECT_EQ(at, f.size()) << "frame length";
    EXPECT_EQ(out.tiles.size(), count);
    return out;
}

// One decoded pixel (B, G, R) of a JPEG.
std::array<int, 3> jpegPixel(const std::string& jpeg, int x, int y)
{
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, sub = 0, cs = 0;
    // The header is read first because its size decides how large the pixel buffer has to be.
    tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &ht, &sub, &cs);
    std::vector<unsigned char> px(size_t(w) * ht * 3);
    tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), w, 0, ht,
                  TJPF_BGR, 0);
    tjDestroy(h);
    // A pitch of 0 packs the rows with no padding, so the offset is plain arithmetic: pixel (12,
    // 12) of a 128-wide tile starts at (12 * 128 + 12) * 3 = 4644.
    const unsigned char* p = px.data() + (size_t(y) * w + x) * 3;
    return {p[0], p[1], p[2]};
}

// An H.264 session that records what it is asked and produces a one-unit sample.
struct FakeH264 {
    struct Open {
        int w, h, kbps;
    };
    // Kept in the order the sessions were opened, across all sessions of the factory, so a test
    // can tell the variants apart by index.
    std::vector<Open> opens;
    std::vector<int> rates;
    bool fail = false;
    std::function<void()> duringEncode;

    H264Enc::SessionFactory factory()
    {
        // The factory and its sessions point back to this object, so it has to outlive the share
        // and stay where it is.
        return [this] { return std::make_unique<Session>(*this); };
    }

    struct Session : H264Session {
        explicit Session(FakeH264& o) : owner(o) {}
        bool open(int w, int h, int kbps) override
        {
            owner.opens.push_back({w, h, kbps});
            return true;
        }
        bool setBitRate(int kbps) override
        {
            owner.rates.push_back(kbps);
            return true;
        }
        std::vector<std::string> parameterSets() override { return {std::string("\x68\xce", 2)}; }
        bool encode(const BgraImage&, int64_t, bool forceKey, H264Sample& sample) override
        {
            // The hook runs inside the encode, when the share has already taken the pending
            // request, and before the failure check, so it can also be combined with a failure.
            if (owner.duringEncode)
                owner.duringEncode();
            if (owner.fail)
                return false;
            // The unit type agrees with the key flag: 0x65 & 0x1f is 5, an IDR slice, and 0x41 &
            // 0x1f is 1, an ordinary one.
            sample = {forceKey ? std::string("\0\0\0\2\x65\x88", 6) : std::string("\0\0\0\2\x41\x9a", 6), forceKey};
            return true;
        }
        FakeH264& owner;
    };
};

// A JPEG encoder that answers with a chosen size, or with the real one when size < 0.
struct SizedJpeg : JpegEncoder {
    std::function<long(int call)> sizeFor;
    int calls = 0;
    std::unique_ptr<JpegEncoder> real = makeTurboJpegEncoder();
    std::string encode(const uint8_t* bgra, int w, int h, size_t stride, int quality) override
    {
        // The call number starts at 0 and runs on across tiles and pictures. With no function set,
        // the real encoder is used.
        const long size = sizeFor ? sizeFor(calls) : -1;
        ++calls;
        if (size < 0)
            return real->encode(bgra, w, h, stride, quality);
        // Filler of the wanted length, not a JPEG, so such a tile must not be decoded. Size 0
        // gives the empty string that stands for a failed encode.
        return std::string(size_t(size), 'j');
    }
};

// share is declared last and so destroyed first, while the link, sessions and log that it refers
// to still exist. The callbacks capture this, so a Rig has to stay where it was made.
struct Rig {
    FakeLink link;
    FakeH264 h264;
    SizedJpeg* jpeg = nullptr;
    std::vector<std::string> logged;
    int64_t wall = 0x12345678;
    std::unique_ptr<ScreenShare> share;

    explicit Rig(int channel = 0)
    {
        ScreenShare::Options o;
        o.jpeg = [this] {
            auto j = std::make_unique<SizedJpeg>();
            // The share owns the encoder and this pointer only watches it. Tests set sizeFor
            // before the first picture, so they rely on the factory running while the share is
            // constructed.
            jpeg = j.get();
            return j;
        };
        o.h264 = h264.factory();
        // The steady clock stands still, so no key falls due by time and each key in these tests
        // has another cause.
        o.steadyMs = [] { return int64_t(0); };
        o.wallMs = [this] { return wall; };
        o.log = [this](const std::string& line) { logged.push_back(line); };
        share = std::make_unique<ScreenShare>(link, channel, std::move(o));
    }
    // Leaves an empty list behind, so each call returns just the frames sent since the last one.
    std::vector<ScreenMsg> take() { return std::exchange(link.sent, {}); }
};

BgraImage opaque(int w, int h)
{
    return solid(w, h, 40, 80, 160);
}

TEST(ScreenShareJpeg, CropsToContentWithEdgesOnMultiplesOfEight)
{
    // A window picture with a transparent border of 20 pixels around a 160 x 80 window.
    BgraImage picture(200, 120);
    fillRect(picture, 20, 20, 160, 80, 30, 200, 90);
    Rig rig;
    rig.link.jpeg = 1;
    rig.share->process(picture);
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    const JpegFrame f = parseJpegFrame(sent[0].frame);
    // Left and top 20 -> 16; the last sampled content column 178 -> 176 + 8; row 98 -> 96 + 8.
    EXPECT_EQ(f.width, 168u);
    EXPECT_EQ(f.height, 88u);
    EXPECT_TRUE(sent[0].key);
    ASSERT_EQ(rig.logged, std::vector<std::string>{"screen: picture occupies 168x88 of the 200x120 capture"});
    ASSERT_FALSE(f.tiles.empty());
    auto border = jpegPixel(f.tiles[0].jpeg, 0, 0);  // picture (16, 16): transparent, drawn black
    // Offset 12 in the tile is picture (28, 28), eight pixels inside the window's corner. The
    // tolerance of 12 leaves room for JPEG loss near the edge.
    auto inside = jpegPixel(f.tiles[0].jpeg, 12, 12);
    EXPECT_LT(border[0] + border[1] + border[2], 40);
    EXPECT_NEAR(inside[0], 30, 12);
    EXPECT_NEAR(inside[1], 200, 12);
    EXPECT_NEAR(inside[2], 90, 12);

    // The strips are too thin even after their edges move out: six columns from 40 become 40 to
    // 48, which is 8 wide and below the minimum of 16.
    const struct {
        const char* name;
        int x, y, w, h;
        uint8_t alpha;
        bool sent;
    } cases[] = {
        {"content of alpha 16 is not content", 0, 0, 200, 120, 16, false},
        {"alpha 17 is", 0, 0, 200, 120, 17, true},
        {"a crop narrower than 16 is dropped", 40, 0, 6, 120, 255, false},
        {"a crop lower than 16 is dropped", 0, 40, 200, 6, 255, false},
    };
    for (const auto& c : cases) {
        Rig r;
        r.link.jpeg = 1;
        BgraImage p(200, 120);
        fillRect(p, c.x, c.y, c.w, c.h, 9, 9, 9, c.alpha);
        r.share->process(p);
        EXPECT_EQ(r.take().size(), c.sent ? 1u : 0u) << c.name;
    }
}

TEST(ScreenShareJpeg, SendsOnlyTheTilesThatChanged)
{
    Rig rig;
    rig.link.jpeg = 1;
    BgraImage picture = opaque(300, 200);
    rig.share->process(picture);
    auto first = rig.take();
    ASSERT_EQ(first.size(), 1u);
    const JpegFrame full = parseJpegFrame(first[0].frame);
    EXPECT_EQ(full.flags, 1);
    EXPECT_TRUE(rig.logged.empty()) << "a picture without transparent border is not cropped";
    std::vector<std::array<unsigned, 4>> grid;
    for (const auto& t : full.tiles)
        grid.push_back({t.x, t.y, t.w, t.h});
    // Tiles are 128 pixels square, row by row from the top left, and the last column and row take
    // what is left: 300 - 256 = 44 and 200 - 128 = 72.
    EXPECT_EQ(grid, (std::vector<std::array<unsigned, 4>>{{0, 0, 128, 128}, {128, 0, 128, 128}, {256, 0, 44, 128},
                                                          {0, 128, 128, 72}, {128, 128, 128, 72}, {256, 128, 44, 72}}));

    rig.share->process(picture);
    EXPECT_TRUE(rig.take().empty()) << "nothing changed, nothing sent";

    const struct {
        const char* name;
        int x, y;
        std::array<unsigned, 4> tile;
    } changes[] = {
        {"top-left corner", 3, 5, {0, 0, 128, 128}},
        {"bottom-right corner", 299, 199, {256, 128, 44, 72}},
        {"last column of a middle tile", 255, 0, {128, 0, 128, 128}},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // The picture keeps the earlier changes, so it differs from the last one sent by this
        // pixel alone. Pixel (255, 0) lies in column 255 / 128 = 1 and row 0, the tile at (128,
        // 0).
        fillRect(picture, c.x, c.y, 1, 1, 255, 255, 255);
        rig.share->process(picture);
        auto sent = rig.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_FALSE(sent[0].key);
        const JpegFrame f = parseJpegFrame(sent[0].frame);
        EXPECT_EQ(f.flags, 0);
        ASSERT_EQ(f.tiles.size(), 1u);
        EXPECT_EQ((std::array<unsigned, 4>{f.tiles[0].x, f.tiles[0].y, f.tiles[0].w, f.tiles[0].h}), c.tile);
    }
}

TEST(ScreenShareJpeg, SendsAFullPictureOnAKeyRequestANewSizeOrNewViewers)
{
    const struct {
        const char* name;
        // Runs between two pictures. Except for the new size, the picture stays the same, so
        // without the reset under test the second call would send nothing.
        std::function<void(Rig&, BgraImage&)> between;
    } cases[] = {
        {"a key request", [](Rig& r, BgraImage&) { r.link.key[0][0] = true; }},
        {"a new crop size", [](Rig&, BgraImage& p) { p = opaque(300, 208); }},
        {"JPEG viewers after a time without", [](Rig& r, BgraImage& p) {
             r.link.jpeg = 0;
             r.link.full = 1;
             r.share->process(p);
             r.take();
             r.link.jpeg = 1;
             r.link.full = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.link.jpeg = 1;
        BgraImage picture = opaque(300, 200);
        rig.share->process(picture);
        rig.take();
        c.between(rig, picture);
        rig.share->process(picture);
        auto sent = rig.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].key);
        const JpegFrame f = parseJpegFrame(sent[0].frame);
        EXPECT_EQ(f.flags, 1);
        // The taller picture of 208 rows also has six tiles; its second row is just 80 high
        // instead of 72.
        EXPECT_EQ(f.tiles.size(), 6u);
        EXPECT_FALSE(rig.link.key[0][0]) << "the request is answered";
    }
}

TEST(ScreenShareJpeg, LeavesOversizeTilesOut)
{
    Rig rig;
    rig.link.jpeg = 1;
    // Calls follow the tile order, so call 1 is the tile at (128, 0), one with exactly the limit's
    // size, and call 2 is the tile at (256, 0), which fails. The second tile left in the frame
    // therefore starts the lower row.
    rig.jpeg->sizeFor = [](int call) { return call == 1 ? long(ScreenShare::kMaxTileJpeg) : call == 2 ? 0L : -1L; };
    rig.share->process(opaque(300, 200));
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    const JpegFrame f = parseJpegFrame(sent[0].frame);
    ASSERT_EQ(f.tiles.size(), 4u) << "the oversize and the failed tile are left out";
    EXPECT_EQ(f.tiles[0].x, 0u);
    EXPECT_EQ(f.tiles[1].y, 128u);
}

TEST(ScreenShare, DropsPicturesOfImpossibleSizes)
{
    const struct {
        // Each rejected size breaks the limits on one side only, so width and height are tested
        // separately at both ends.
        int w, h;
        bool sent;
    } cases[] = {{15, 100, false}, {100, 15, false}, {4097, 20, false}, {20, 4097, false}, {16, 16, true}};
    for (const auto& c : cases) {
        Rig rig;
        rig.link.jpeg = 1;
        rig.share->process(opaque(c.w, c.h));
        EXPECT_EQ(rig.take().size(), c.sent ? 1u : 0u) << c.w << "x" << c.h;
    }
}

TEST(ScreenShareH264, FramesCarryVariantKeySizeAndCaptureTime)
{
    Rig rig;
    rig.link.full = 1;
    rig.link.light = 1;
    rig.share->process(opaque(1001, 600));
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 2u);
    const struct {
        // Bit 0x4 marks H.264, 0x8 the light variant and 0x1 a key. The odd width 1001 loses a
        // column, and the light height is 600 * 960 / 1000 = 576.
        int flags;
        unsigned w, h;
    } want[] = {{0x4 | 0x1, 1000, 600}, {0x4 | 0x8 | 0x1, 960, 576}};
    for (size_t i = 0; i < 2; ++i) {
        const std::string& f = sent[i].frame;
        EXPECT_EQ(uint8_t(f[0]), want[i].flags);
        EXPECT_EQ(f[1], 0);
        EXPECT_EQ(le16(f, 2), want[i].w);
        EXPECT_EQ(le16(f, 4), want[i].h);
        // A JPEG frame has its tile count in these two bytes, so a reader has to look at the 0x4
        // flag before using them.
        EXPECT_EQ(le16(f, 6), 0x5678u) << "low 16 bits of the wall clock";
        EXPECT_EQ(f.substr(8, 5), std::string("\0\0\0\1\x68", 5)) << "parameter sets first";
        EXPECT_TRUE(sent[i].key);
    }
    // The same picture again: H.264 frames go out even when nothing changed, unlike JPEG tiles,
    // and the parameter sets and key bit are gone from them.
    rig.share->process(opaque(1001, 600));
    sent = rig.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(uint8_t(sent[0].frame[0]), 0x4);
    EXPECT_EQ(uint8_t(sent[1].frame[0]), 0x4 | 0x8);
    EXPECT_FALSE(sent[0].key);
}

TEST(ScreenShareH264, RatesAndSizesFollowChannelAndUploadLevel)
{
    const struct {
        int channel, w, h, level;
        // Levels 0, 1 and 2 give 100, 60 and 35 percent of the base rate, and level 3 gives the
        // same as 2. For the light camera stream, 350 * 35 / 100 is 122.5, cut to 122.
        FakeH264::Open full, light;
    } cases[] = {
        {0, 1001, 600, 0, {1000, 600, 1500}, {960, 576, 700}},
        {0, 1001, 600, 1, {1000, 600, 900}, {960, 576, 420}},
        {0, 1001, 600, 2, {1000, 600, 525}, {960, 576, 245}},
        {0, 1001, 600, 3, {1000, 600, 525}, {960, 576, 245}},
        {0, 640, 480, 0, {640, 480, 1500}, {640, 480, 700}},
        {1, 1280, 720, 0, {640, 360, 700}, {480, 270, 350}},
        {1, 1280, 720, 1, {640, 360, 420}, {480, 270, 210}},
        {1, 1280, 720, 2, {640, 360, 245}, {480, 270, 122}},
        {1, 321, 240, 0, {320, 238, 700}, {320, 238, 350}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " " << c.w << "x" << c.h << " level " << c.level);
        Rig rig(c.channel);
        rig.link.full = 1;
        rig.link.light = 1;
        rig.link.level = c.level;
        rig.share->process(opaque(c.w, c.h));
        // The full variant has to open first, as the two entries are told apart by position alone.
        ASSERT_EQ(rig.h264.opens.size(), 2u);
        EXPECT_EQ(rig.h264.opens[0].w, c.full.w);
        EXPECT_EQ(rig.h264.opens[0].h, c.full.h);
        EXPECT_EQ(rig.h264.opens[0].kbps, c.full.kbps);
        EXPECT_EQ(rig.h264.opens[1].w, c.light.w);
        EXPECT_EQ(rig.h264.opens[1].h, c.light.h);
        EXPECT_EQ(rig.h264.opens[1].kbps, c.light.kbps);
    }

    // A level change on a running session moves its rate without reopening it.
    Rig rig;
    rig.link.full = 1;
    rig.share->process(opaque(320, 200));
    rig.link.level = 1;
    rig.share->process(opaque(320, 200));
    EXPECT_EQ(rig.h264.opens.size(), 1u);
    // 60 percent of 1500 is 900. It arrives through setBitRate, so viewers do not get the extra
    // key that a new session would bring.
    EXPECT_EQ(rig.h264.rates, std::vector<int>{900});
}

TEST(ScreenShareH264, VariantsWithoutViewersSendNothing)
{
    Rig rig;
    rig.link.light = 1;
    rig.share->process(opaque(320, 200));
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(uint8_t(sent[0].frame[0]) & 0x8, 0x8);
    // The viewers change sides between two pictures of one share. The full variant has not run
    // before, so its first frame must be a key.
    rig.link.light = 0;
    rig.link.full = 1;
    rig.share->process(opaque(320, 200));
    sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(uint8_t(sent[0].frame[0]), 0x4 | 0x1);
}

TEST(ScreenShareCamera, OneWholePictureJpegTileOfAtMost480)
{
    const struct {
        int w, h;
        // A picture wider than 480 shrinks to it: 720 * 480 / 1280 = 270. A narrower one is not
        // enlarged but still gets even sides: 321 becomes 320, and 240 * 320 / 321 = 239.25
        // becomes 238.
        unsigned jw, jh;
    } cases[] = {{1280, 720, 480, 270}, {640, 480, 480, 360}, {321, 240, 320, 238}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        Rig rig(1);
        rig.link.jpeg = 1;
        rig.share->process(opaque(c.w, c.h));
        auto sent = rig.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].key);
        const JpegFrame f = parseJpegFrame(sent[0].frame);
        EXPECT_EQ(f.flags, 1);
        EXPECT_EQ(f.channel, 1);
        EXPECT_EQ(f.width, c.jw);
        EXPECT_EQ(f.height, c.jh);
        ASSERT_EQ(f.tiles.size(), 1u);
        EXPECT_EQ((std::array<unsigned, 4>{f.tiles[0].x, f.tiles[0].y, f.tiles[0].w, f.tiles[0].h}),
                  (std::array<unsigned, 4>{0, 0, c.jw, c.jh}));
        // Index 2 is red, the strongest of the picture's three colours at 160, so swapped channels
        // would show here.
        auto px = jpegPixel(f.tiles[0].jpeg, 5, 5);
        EXPECT_NEAR(px[2], 160, 12);
    }
}

// Key requests are taken by exchange and raised again when the picture did not answer
// them: a request raised while a picture is encoded, or one that met a failure, is never
// lost.
TEST(ScreenShareKeys, RequestsSurviveFailuresAndRequestsMadeDuringEncoding)
{
    const struct {
        const char* name;
        int channel;
        int full, light, jpeg;
        bool requestBefore;           // the request of the variant under test, before
        bool lightRequest;            // the variant under test is the light one
        bool h264Fails;
        bool raiseDuringEncode;
        long jpegSize;                // -1: the real encoder
        bool requestAfter;
    } cases[] = {
        {"full H.264 answered", 0, 1, 0, 0, true, false, false, false, -1, false},
        {"full H.264 failed", 0, 1, 0, 0, true, false, true, false, -1, true},
        {"full H.264 raised while encoding", 0, 1, 0, 0, false, false, false, true, -1, true},
        {"light H.264 answered", 0, 0, 1, 0, true, true, false, false, -1, false},
        {"light H.264 failed", 0, 0, 1, 0, true, true, true, false, -1, true},
        {"light H.264 raised while encoding", 0, 0, 1, 0, false, true, false, true, -1, true},
        {"light viewers only: a full request is dropped", 0, 0, 1, 0, true, false, false, false, -1, false},
        {"JPEG answered", 0, 0, 0, 1, true, false, false, false, -1, false},
        {"JPEG tiles all failed", 0, 0, 0, 1, true, false, false, false, 0, true},
        {"JPEG answered, H.264 failed", 0, 1, 0, 1, true, false, true, false, -1, true},
        {"camera JPEG answered", 1, 0, 0, 1, true, false, false, false, 199999, false},
        {"camera JPEG of 200000 bytes is not sent", 1, 0, 0, 1, true, false, false, false, 200000, true},
        {"camera full H.264 failed", 1, 1, 0, 0, true, false, true, false, -1, true},
        {"camera full H.264 raised while encoding", 1, 1, 0, 0, false, false, false, true, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.channel);
        rig.link.full = c.full;
        rig.link.light = c.light;
        rig.link.jpeg = c.jpeg;
        // Refers to the very flag that the share takes and raises, so the value after the call
        // shows whether the request is still open.
        bool& request = rig.link.key[c.channel][c.lightRequest];
        // A first picture opens the encoders, so the one under test is not a key anyway.
        rig.share->process(opaque(320, 200));
        rig.take();
        request = c.requestBefore;
        // Set only after the first picture, so the failure hits a session that is already running
        // and not its opening.
        rig.h264.fail = c.h264Fails;
        if (c.raiseDuringEncode)
            rig.h264.duringEncode = [&] { request = true; };
        // The second picture equals the first, so for the screen's JPEG tiles only the key request
        // gives a reason to encode at all.
        rig.jpeg->sizeFor = [&](int) { return c.jpegSize; };
        rig.share->process(opaque(320, 200));
        EXPECT_EQ(request, c.requestAfter);
        // A full request concerns both H.264 and JPEG viewers. With light viewers only this is 0,
        // and the request is dropped with no key to look for.
        const int viewers = c.lightRequest ? c.light : c.full + c.jpeg;
        if (c.requestBefore && !c.requestAfter && viewers > 0) {
            auto sent = rig.take();
            ASSERT_FALSE(sent.empty());
            EXPECT_TRUE(sent.back().key);
        }
    }
}

TEST(PictureRules, RatesAndSizes)
{
    EXPECT_EQ(uploadPercent(-1), 100);
    EXPECT_EQ(uploadPercent(1), 60);
    EXPECT_EQ(uploadPercent(7), 35);
    EXPECT_EQ(scaledKbps(1500, 150, 2), 525);
    EXPECT_EQ(scaledKbps(350, 100, 3), 122);
    // 35 percent of 200 is 70, so the second argument applies as a lower limit and gives 150.
    EXPECT_EQ(scaledKbps(200, 150, 3), 150);
    const struct {
        int newWidth, w, h, want;
    } heights[] = {{640, 1280, 720, 360}, {960, 1000, 600, 576}, {2, 3, 1000, 666}, {480, 4096, 16, 2}, {479, 479, 3, 2}};
    // Heights are rounded down to an even number, but not below 2: 1000 * 2 / 3 = 666.67 gives
    // 666, and 16 * 480 / 4096 = 1.875 gives 2.
    for (const auto& c : heights)
        EXPECT_EQ(heightForWidth(c.newWidth, c.w, c.h), c.want) << c.newWidth << " of " << c.w << "x" << c.h;
}

TEST(BgraScale, AveragesWhenShrinkingAndKeepsFlatColours)
{
    // Two-pixel stripes shrunk to half: every output pixel mixes both colours.
    BgraImage stripes(64, 8);
    for (int x = 0; x < 64; ++x)
        fillRect(stripes, x, 0, 1, 8, x % 2 ? 200 : 0, 0, 0);
    const BgraImage half = scaleBgra(stripes, 32, 4);
    // Taking the nearest pixel would give 0 or 200, both far outside 100 +/- 30. The outermost
    // columns are left out, as a filter has fewer neighbours there.
    for (int x = 1; x < 31; ++x)
        EXPECT_NEAR(half.row(2)[x * 4], 100, 30) << x;

    const BgraImage flat = solid(33, 17, 10, 20, 30);
    // Covers enlarging, shrinking, the same size and a single pixel. The colour has to be exact,
    // so filter weights that do not add up to one would show.
    for (auto [w, h] : {std::pair{100, 50}, std::pair{7, 3}, std::pair{33, 17}, std::pair{1, 1}}) {
        const BgraImage out = scaleBgra(flat, w, h);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        for (size_t i = 0; i < out.pixels.size(); i += 4)
            ASSERT_EQ(out.pixels[i + 2], 30) << w << "x" << h;
    }
}

}  // namespace
