// One video capture device, read picture by picture on the camera's own thread. The V4L2
// backend reads a real camera; the test pattern backend stands in where there is none.
#pragma once

#include "BgraImage.h"

#include <memory>

class CameraDevice {
public:
    enum class Read { Picture, Nothing, Failed };

    virtual ~CameraDevice() = default;
    // Opens the default camera and starts it (640 x 480 when it offers that). False when it
    // is missing or busy.
    virtual bool open() = 0;
    // Waits up to timeoutMs for the next picture. Failed means the device went away.
    virtual Read read(BgraImage& out, int timeoutMs) = 0;
    virtual void close() = 0;
};

// The test switch RUVOSTREAM_TESTCAMERA: unset, the first V4L2 device; "missing", a camera
// that is never there; "refused" (see CaptureAccess) or anything else, the test pattern.
std::unique_ptr<CameraDevice> makeCameraDevice();

// A generated 640 x 480 picture at about 15 a second: colour bars and a moving square.
std::unique_ptr<CameraDevice> makeTestPatternCamera();
std::unique_ptr<CameraDevice> makeV4l2Camera(const char* path = "/dev/video0");
