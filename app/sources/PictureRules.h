// The size and bit-rate rules of the picture encoders: how the studio's upload level
// scales H.264 bit rates, and how picture sizes are made even for the encoders.
#pragma once

// Percent of the nominal H.264 bit rates at upload level 0..3 (out of range is clamped):
// 100, 60, 35, 35.
int uploadPercent(int uploadLevel);

// max(floorKbps, nominalKbps x percent / 100) at the given upload level.
int scaledKbps(int nominalKbps, int floorKbps, int uploadLevel);

// A size rounded down to even.
inline int evenDown(int size)
{
    return size & ~1;
}

// The height that keeps a width x height picture's aspect at newWidth: rounded, at least
// 2, rounded down to even.
int heightForWidth(int newWidth, int width, int height);

// Nominal rates and widths of both channels (kbit/s, pixels).
inline constexpr int kScreenFullKbps = 1500;
inline constexpr int kScreenLightKbps = 700;
inline constexpr int kScreenLightMaxWidth = 960;
inline constexpr int kCameraFullKbps = 700;
inline constexpr int kCameraFullMaxWidth = 640;
inline constexpr int kCameraLightKbps = 350;
inline constexpr int kCameraLightMaxWidth = 480;
inline constexpr int kCameraJpegMaxWidth = 480;
inline constexpr int kFullFloorKbps = 150;
inline constexpr int kLightFloorKbps = 100;
