/*
 * Derives bit rates from the upload level and even picture heights from a target width.
 */
#include "PictureRules.h"

#include <algorithm>
#include <cmath>

int uploadPercent(int uploadLevel)
{
    static constexpr int kPercent[] = {100, 60, 35, 35};
    return kPercent[std::clamp(uploadLevel, 0, 3)];
}

int scaledKbps(int nominalKbps, int floorKbps, int uploadLevel)
{
    return std::max(floorKbps, nominalKbps * uploadPercent(uploadLevel) / 100);
}

int heightForWidth(int newWidth, int width, int height)
{
    if (width <= 0)
        return 2;
    long h = std::lround(double(newWidth) * height / width);
    // Width 480 from 1280 x 718 gives 269.25, rounded to 269, then 268.
    return evenDown(int(std::clamp(h, 2L, 1L << 20)));
}
