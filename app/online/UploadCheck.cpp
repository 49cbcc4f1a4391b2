/*
 * Measures the upload speed by running an outside tool and turns its JSON into a number and a
 * piece of advice. runUploadCheck starts the child and returns without waiting; when the child
 * ends, its collected output goes through uploadMbits and the result to done. uploadAdvice and
 * fillAdvice are separate steps, so the pattern can be translated between them.
 */
#include "UploadCheck.h"

#include "ChildProcess.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace rv {

std::optional<double> uploadMbits(const std::string& json) {
    // With exceptions off, bad JSON comes back as a discarded value. A field of 24500000 gives
    // 24.5.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("ul_throughput");
    if (it == j.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>() / 1000000.0;
    if (!(v > 0)) return std::nullopt;
    return v;
}

std::optional<UploadAdvice> uploadAdvice(double v) {
    if (v < 3)
        return UploadAdvice{"Slow upload (%.1f Mbit/s): share the music only, or the DAW window without the camera", 10};
    if (v < 8)
        return UploadAdvice{
            "Upload %.1f Mbit/s: fine for music; with video, share the DAW window rather than the whole screen", 8};
    return std::nullopt;
}

// The pattern is searched as plain text, not used as a printf format, so a translation without the
// placeholder comes back unchanged.
std::string fillAdvice(const std::string& pattern, double v) {
    char num[32];
    std::snprintf(num, sizeof num, "%.1f", v);
    std::string out = pattern;
    auto at = out.find("%.1f");
    if (at != std::string::npos) out.replace(at, 4, num);
    return out;
}

bool runUploadCheck(const std::string& tool, std::function<void(std::optional<double>)> done) {
    if (::access(tool.c_str(), X_OK) != 0) return false;
    ChildSpec spec;
    spec.path = tool;
    spec.args = {"-d", "-c", "-M", "8"};
    spec.pipeStdout = true;
    spec.pipeStderr = false;
    spec.stdoutLimit = 1 << 20;
    // The child keeps itself alive until its end was read: the slot is filled right after the
    // start and emptied by the end handler, which runs on the child's own reader thread.
    auto keep = std::make_shared<std::pair<std::mutex, std::shared_ptr<ChildProcess>>>();
    ChildCallbacks cb;
    cb.onExit = [keep, done = std::move(done)](ChildExit, std::string out) {
        done(uploadMbits(out));
        // The reference is taken out under the lock and dropped on a separate thread, so this
        // handler does not destroy the child from the child's own reader thread.
        std::shared_ptr<ChildProcess> self;
        {
            std::lock_guard lock(keep->first);
            self = std::move(keep->second);
        }
        // Released after this handler returns, on this thread.
        std::thread([self = std::move(self)]() mutable { self.reset(); }).detach();
    };
    auto child = ChildProcess::start(spec, std::move(cb));
    if (!child) return false;
    // The handler may already have run by now. A child that has ended is not stored, since no
    // later call would empty the slot.
    std::lock_guard lock(keep->first);
    if (child->running()) keep->second = std::move(child);
    return true;
}

}  // namespace rv
