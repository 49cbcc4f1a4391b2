// The parts of the two picture sharers (channel 0 the screen, channel 1 the studio camera)
// that the view state and the video window read and set. Null pointers mean the sharer
// does not exist (yet).
#pragma once

#include <atomic>

struct PictureSharers {
    std::atomic<int>* screenMode = nullptr;        // 0 off, 1 the DAW window, 2 an entire display
    std::atomic<int>* cameraMode = nullptr;        // 3 while the studio camera is on
    std::atomic<bool>* cameraPreviewWanted = nullptr;
    bool screenSendsTestPicture = false;

    static constexpr int kCameraOn = 3;

    bool haveBoth() const { return screenMode && cameraMode; }
    bool cameraOn() const { return cameraMode && cameraMode->load() == kCameraOn; }
};
