// The producer's consent to screen and camera capture. Linux desktops have no prompt for
// either, so the app's access is always granted; tests set the other states, which the
// listeners' pages show as their own.
#pragma once

#include <memory>

class CaptureAccess {
public:
    enum class State { Granted, NotAsked, Refused };

    virtual ~CaptureAccess() = default;
    virtual State screen() = 0;
    virtual void requestScreen() = 0;
    virtual State camera() = 0;
    virtual void requestCamera() = 0;
};

// Grants both, except that RUVOSTREAM_TESTCAMERA=refused makes camera access refused.
std::shared_ptr<CaptureAccess> systemCaptureAccess();
