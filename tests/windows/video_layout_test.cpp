#include "VideoLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using videolayout::kOwnTile;
using videolayout::layout;
using videolayout::Rect;

namespace {

constexpr double W = 360, H = 270;

}  // namespace

// n tiles without the own camera: c = ceil(sqrt(n)) columns, rows as needed, filled row by
// row from the top, every cell the same size.
TEST(VideoLayout, GridForOneToNineTiles) {
    struct Case { int n, columns, rows; };
    const Case cases[] = {{1, 1, 1}, {2, 2, 1}, {3, 2, 2}, {4, 2, 2}, {5, 3, 2},
                          {6, 3, 2}, {7, 3, 3}, {8, 3, 3}, {9, 3, 3}};
    for (const Case& c : cases) {
        std::vector<int> ids;
        for (int i = 0; i < c.n; ++i) ids.push_back(40 - i * 3);  // given out of order
        const auto result = layout(ids, 7, W, H);
        ASSERT_EQ(result.places.size(), size_t(c.n)) << c.n;
        EXPECT_FALSE(result.main) << "a grid has no large tile";
        EXPECT_FALSE(result.hint);
        const double cw = W / c.columns, ch = H / c.rows;
        for (int i = 0; i < c.n; ++i) {
            const auto& p = result.places[i];
            EXPECT_EQ(p.id, 40 - (c.n - 1 - i) * 3) << "ascending ids, n=" << c.n;
            EXPECT_EQ(p.rect, (Rect{(i % c.columns) * cw, (i / c.columns) * ch, cw, ch})) << c.n << " tile " << i;
            EXPECT_FALSE(p.clickable);
            EXPECT_FALSE(p.small);
        }
    }
    // Five tiles: three columns, two rows; the fourth starts the lower row at the left.
    const auto five = layout({1, 2, 3, 4, 5}, std::nullopt, W, H);
    EXPECT_EQ(five.places[3].rect, (Rect{0, 135, 120, 135}));
}

// The own camera among others: one large tile fills the area, the rest are thumbnails
// along the bottom right, the own one nearest the corner unless it is the large one.
TEST(VideoLayout, CallLayoutAndFlipping) {
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::optional<int> main;
        double width;
        int expectMain;
        std::vector<int> expectSmall;  // right to left
    };
    const Case cases[] = {
        {"own and one listener", {5, kOwnTile}, std::nullopt, W, 5, {kOwnTile}},
        {"main gone: first listener", {kOwnTile, 9, 3}, 42, W, 3, {kOwnTile, 9}},
        {"flipped to the own tile", {kOwnTile, 5, 7}, kOwnTile, W, kOwnTile, {5, 7}},
        {"flipped to another listener", {kOwnTile, 5, 7}, 7, W, 7, {kOwnTile, 5}},
        {"wide area: thumbnails at most 200", {kOwnTile, 1}, std::nullopt, 1000, 1, {kOwnTile}},
        {"narrow area: thumbnails at least 90", {kOwnTile, 1}, std::nullopt, 240, 1, {kOwnTile}},
    };
    for (const Case& c : cases) {
        const auto result = layout(c.ids, c.main, c.width, H);
        ASSERT_EQ(result.main, c.expectMain) << c.name;
        ASSERT_EQ(result.places.size(), c.ids.size()) << c.name;
        const auto& large = result.places.front();
        EXPECT_EQ(large.id, c.expectMain) << c.name;
        EXPECT_EQ(large.rect, (Rect{0, 0, c.width, H})) << c.name;
        EXPECT_FALSE(large.clickable) << c.name;

        const double w = std::clamp(0.26 * c.width, 90.0, 200.0);
        const double h = std::round(w * 0.75);
        for (size_t i = 0; i < c.expectSmall.size(); ++i) {
            const auto& p = result.places[1 + i];
            EXPECT_EQ(p.id, c.expectSmall[i]) << c.name;
            EXPECT_TRUE(p.small && p.clickable) << c.name;
            // 12 points from the right and bottom edges, 8 apart.
            EXPECT_EQ(p.rect, (Rect{c.width - 12 - w - i * (w + 8), H - 12 - h, w, h})) << c.name << " small " << i;
        }
    }
}

TEST(VideoLayout, OwnTileAloneIsAGridAndNoTilesShowTheHint) {
    const auto alone = layout({kOwnTile}, 5, W, H);
    ASSERT_EQ(alone.places.size(), 1u);
    EXPECT_EQ(alone.places[0].rect, (Rect{0, 0, W, H}));
    EXPECT_FALSE(alone.main) << "the large tile is forgotten outside the call layout";

    const auto none = layout({}, 5, W, H);
    EXPECT_TRUE(none.places.empty());
    EXPECT_EQ(none.main, 5) << "no tiles leave the large tile alone";
    ASSERT_TRUE(none.hint);
    EXPECT_EQ(*none.hint, (Rect{16, H / 2 - 20, W - 32, 40}));
}
