/*
 * Answers the consent questions from one flag fixed at construction; the request methods do
 * nothing, since no answer can change later.
 */
#include "CaptureAccess.h"

#include <cstdlib>
#include <cstring>

namespace {

class SystemCaptureAccess final : public CaptureAccess {
public:
    explicit SystemCaptureAccess(bool cameraRefused) : cameraRefused_(cameraRefused) {}
    State screen() override { return State::Granted; }
    void requestScreen() override {}
    State camera() override { return cameraRefused_ ? State::Refused : State::Granted; }
    void requestCamera() override {}

private:
    const bool cameraRefused_;
};

}  // namespace

std::shared_ptr<CaptureAccess> systemCaptureAccess()
{
    const char* test = std::getenv("RUVOSTREAM_TESTCAMERA");
    // Only the exact value "refused" counts; the null test comes first because getenv returns null
    // when the variable is unset.
    return std::make_shared<SystemCaptureAccess>(test && std::strcmp(test, "refused") == 0);
}
