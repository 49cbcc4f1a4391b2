/*
 * Computes tile rectangles without touching widgets. The ids are sorted and stripped of duplicates
 * first, then their number and the presence of the own tile decide between the hint, an even grid
 * and one large tile with thumbnails. The caller passes the returned main id back in next time,
 * which keeps the chosen large tile.
 */
#include "VideoLayout.h"

#include <algorithm>
#include <cmath>

namespace videolayout {

namespace {

constexpr double kSmallShare = 0.26;
constexpr double kSmallMin = 90;
constexpr double kSmallMax = 200;
constexpr double kSmallMargin = 12;
constexpr double kSmallGap = 8;

}  // namespace

std::vector<int> ordered(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<Rect> grid(int n, double width, double height) {
    std::vector<Rect> out;
    if (n <= 0) return out;
    // Rounding the root up gives a nearly square grid: 5 cells need 3 columns and (5 + 2) / 3 = 2
    // rows, with the last cell left empty.
    const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    const int rows = (n + columns - 1) / columns;
    const double cellWidth = width / columns;
    const double cellHeight = height / rows;
    for (int i = 0; i < n; ++i) {
        const int column = i % columns;
        const int row = i / columns;
        out.push_back(Rect{column * cellWidth, row * cellHeight, cellWidth, cellHeight});
    }
    return out;
}

Result layout(const std::vector<int>& idsIn, std::optional<int> main, double width, double height) {
    Result result;
    const std::vector<int> ids = ordered(idsIn);
    result.main = main;
    if (ids.empty()) {
        // Two lines of 12-point text, centred on the area's middle.
        result.hint = Rect{16, height / 2 - 20, width - 32, 40};
        return result;
    }

    const bool own = ids.front() == kOwnTile;
    if (!own || ids.size() < 2) {
        result.main.reset();
        const std::vector<Rect> cells = grid(static_cast<int>(ids.size()), width, height);
        for (size_t i = 0; i < ids.size(); ++i) result.places.push_back(Place{ids[i], cells[i], false, false});
        return result;
    }

    // The call layout: one large tile, the rest as thumbnails along the bottom right.
    if (!main || std::find(ids.begin(), ids.end(), *main) == ids.end()) {
        // A match is certain: the ids are distinct and at least two, so one differs from the own
        // tile.
        result.main = *std::find_if(ids.begin(), ids.end(), [](int id) { return id != kOwnTile; });
    }
    const int large = *result.main;
    std::vector<int> small;
    // The own tile goes first and so takes the rightmost thumbnail, unless it is the large one.
    if (large != kOwnTile) small.push_back(kOwnTile);
    for (int id : ids)
        if (id != kOwnTile && id != large) small.push_back(id);

    result.places.push_back(Place{large, grid(1, width, height).front(), false, false});
    // An area 600 wide gives thumbnails of 156 x 117; the first starts at x = 432, the next at 432
    // - 164 = 268.
    const double w = std::clamp(kSmallShare * width, kSmallMin, kSmallMax);
    const double h = std::round(w * 0.75);
    double x = width - kSmallMargin - w;
    for (int id : small) {
        result.places.push_back(Place{id, Rect{x, height - kSmallMargin - h, w, h}, true, true});
        x -= w + kSmallGap;
    }
    return result;
}

}  // namespace videolayout
