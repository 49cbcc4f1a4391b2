// What can be captured: apps with sound streams, input devices and the default output.
// Nothing is kept; every query asks the sound server afresh.
#include "DeviceSource.h"

#include "Pulse.h"

#include <unistd.h>

#include <algorithm>

namespace {

// Matches this process by its pid, which the server reports as text, or either of two fixed
// identities, so that our own playback is not offered for capture.
bool isOwnApp(const rv::PulseSinkInput& in) {
  const std::string& id = in.identity();
  return in.pid == std::to_string(::getpid()) || id == "audio.ruvostream.app" ||
         id == "audio.ruvostream.beta";
}

std::string clip(const std::string& s, size_t limit) { return s.substr(0, limit); }

}  // namespace

// Gives one entry per identity, however many streams it has; streams without an identity are left
// out.
std::vector<DeviceSource::App> DeviceSource::audioApps() {
  std::vector<App> apps;
  for (const rv::PulseSinkInput& in : rv::Pulse::shared().sinkInputs()) {
    const std::string& id = in.identity();
    if (id.empty() || isOwnApp(in)) continue;
    bool playing = !in.corked;
    auto it = std::find_if(apps.begin(), apps.end(), [&](const App& a) { return a.bundle == id; });
    if (it != apps.end()) {
      // One uncorked stream is enough to mark the whole app as playing.
      if (playing) it->playing = true;
      continue;
    }
    apps.push_back({clip(id, 255), in.appName.empty() ? id : in.appName, playing});
  }
  // Playing apps come first; being stable, the sort keeps the server's order within both groups.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const App& a, const App& b) { return a.playing && !b.playing; });
  return apps;
}

// Uses the wider matchesApp() rule, so a stream whose identity extends the app's by a dot and a
// suffix counts too.
bool DeviceSource::appPlaying(const std::string& source) {
  if (source.rfind("app:", 0) != 0) return false;
  std::string app = source.substr(4);
  for (const rv::PulseSinkInput& in : rv::Pulse::shared().sinkInputs()) {
    if (!isOwnApp(in) && matchesApp(in.identity(), app) && !in.corked) return true;
  }
  return false;
}

// Needs an exact identity, unlike appPlaying(). When no stream supplies a name, "app:player" gives
// "player".
std::string DeviceSource::appName(const std::string& source) {
  if (source.rfind("app:", 0) != 0) return "";
  std::string app = source.substr(4);
  for (const rv::PulseSinkInput& in : rv::Pulse::shared().sinkInputs()) {
    if (in.identity() == app && !in.appName.empty()) return in.appName;
  }
  return app;
}

std::vector<std::string> DeviceSource::inputChannels(const std::string& uid) {
  std::optional<rv::PulseDevice> d = rv::Pulse::shared().source(uid);
  if (!d) return {};
  std::vector<std::string> names;
  for (size_t i = 0; i < d->channels && i < 256; ++i) {
    // A channel without a name still gets an empty entry, because start() takes the channel count
    // from the size of this list.
    names.push_back(i < d->channelNames.size() ? clip(d->channelNames[i], 255) : "");
  }
  return names;
}

double DeviceSource::deviceRate(const std::string& uid) {
  std::optional<rv::PulseDevice> d = rv::Pulse::shared().source(uid);
  return d ? double(d->rate) : 0.0;
}

// Looks among the inputs first, then the outputs; a name found in neither counts as not virtual.
bool DeviceSource::isVirtual(const std::string& uid) {
  rv::Pulse& pulse = rv::Pulse::shared();
  if (std::optional<rv::PulseDevice> d = pulse.source(uid)) return !d->hardware;
  if (std::optional<rv::PulseDevice> d = pulse.sink(uid)) return !d->hardware;
  return false;
}

std::string DeviceSource::defaultOutputUID() {
  std::optional<rv::PulseServerInfo> info = rv::Pulse::shared().serverInfo();
  // Empty when the server gives no information.
  return info ? clip(info->defaultSink, 511) : "";
}
