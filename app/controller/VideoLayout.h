// Where the video window's tiles lie: a pure function of the tile ids, the large tile's id
// and the area's size, so every arrangement can be checked without a window. Rectangles are
// in the area's own coordinates with the origin at the top left.
#pragma once

#include <optional>
#include <vector>

namespace videolayout {

constexpr int kOwnTile = -1;  // the studio's own camera

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Place {
    int id = 0;
    Rect rect;
    bool small = false;      // a thumbnail above the large tile (the call layout)
    bool clickable = false;  // a click makes it the large tile
};

struct Result {
    // In drawing order: a small tile comes after the large tile, so it lies above it.
    std::vector<Place> places;
    // The large tile of the call layout; none in the grid layout. Without tiles the id
    // passed in stays as it was.
    std::optional<int> main;
    // No tiles: the hint is shown in this rectangle instead.
    std::optional<Rect> hint;
};

// Tile ids in the order the window shows them: ascending, so the own tile (-1) comes first.
std::vector<int> ordered(std::vector<int> ids);

// The grid of n cells over the area, row by row from the top.
std::vector<Rect> grid(int n, double width, double height);

// The whole layout: the call layout when the own tile is among two or more tiles, else the
// grid.
Result layout(const std::vector<int>& ids, std::optional<int> main, double width, double height);

}  // namespace videolayout
