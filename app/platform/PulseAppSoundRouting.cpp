/*
 * Maps the app-sound operations onto Pulse calls: capture sinks and loopbacks are server modules
 * whose index serves as the handle that remove() takes, and playback streams are sink inputs. Such
 * modules outlive the process that loaded them, so removeLeftovers() recognises them by the pid
 * inside their arguments and clears those whose process is dead. No state is kept here besides the
 * connection; the answers are asked from the server afresh.
 */
#include "PulseAppSoundRouting.h"

#include "Pulse.h"
#include "PulseStream.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

namespace rv {

namespace {

// The pid written after `prefix` into a module's argument (a capture sink's name), or 0.
long pidInName(const std::string& argument, const std::string& prefix) {
  // With the prefix "cap_", the argument "sink_name=cap_4211 rate=48000" gives 4211: only the
  // first match counts, and the digits end at the space. The limit in the loop keeps the result
  // below 1000000000, which fits pid_t.
  size_t at = argument.find(prefix);
  if (at == std::string::npos) return 0;
  at += prefix.size();
  long pid = 0;
  while (at < argument.size() && argument[at] >= '0' && argument[at] <= '9' && pid < 100000000) {
    pid = pid * 10 + (argument[at++] - '0');
  }
  return pid;
}

// Signal 0 only tests for existence; EPERM means the process is there but belongs to another user.
// The pid > 0 test comes first because kill() takes zero and negative values as groups of
// processes.
bool processAlive(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

}  // namespace

PulseAppSoundRouting& PulseAppSoundRouting::shared() {
  // Never destroyed, like the connection it uses.
  static PulseAppSoundRouting* routing = new PulseAppSoundRouting(Pulse::shared());
  return *routing;
}

bool PulseAppSoundRouting::ready() { return pulse_.ready(); }

std::vector<PlaybackStream> PulseAppSoundRouting::streams() {
  std::vector<PulseSinkInput> inputs = pulse_.sinkInputs();
  std::map<uint32_t, std::string> sinks;
  if (!inputs.empty()) {
    for (const PulseDevice& s : pulse_.sinks()) sinks[s.index] = s.name;
  }
  std::vector<PlaybackStream> out;
  for (const PulseSinkInput& in : inputs) {
    // The sink can vanish between the two queries; its stream is then listed with an empty sink
    // name.
    auto it = sinks.find(in.sink);
    out.push_back({in.index, it != sinks.end() ? it->second : "", in.identity(), in.pid, in.corked});
  }
  return out;
}

std::string PulseAppSoundRouting::defaultOutput() {
  std::optional<PulseServerInfo> info = pulse_.serverInfo();
  return info ? info->defaultSink : "";
}

bool PulseAppSoundRouting::hasSink(const std::string& sink) { return pulse_.sink(sink).has_value(); }

uint32_t PulseAppSoundRouting::sinkRate(const std::string& sink) {
  std::optional<PulseDevice> d = pulse_.sink(sink);
  return d ? d->rate : 0;
}

std::optional<uint32_t> PulseAppSoundRouting::addCaptureSink(const std::string& sink, uint32_t rate) {
  return pulse_.loadModule("module-null-sink",
                           "sink_name=" + sink + " rate=" + std::to_string(rate) +
                               " channels=2 sink_properties=\"device.description='RuvoStream App Sound'\"");
}

std::optional<uint32_t> PulseAppSoundRouting::addLoopback(const std::string& sink, const std::string& output) {
  // source_dont_move ties the loopback to this sink's monitor; without it the server could move it
  // to another source when the sink goes. An empty output leaves the choice to the server.
  std::string args = "source=" + sink + ".monitor latency_msec=30 source_dont_move=true";
  if (!output.empty()) args += " sink=" + output;
  return pulse_.loadModule("module-loopback", args);
}

bool PulseAppSoundRouting::remove(uint32_t handle) { return pulse_.unloadModule(handle); }

bool PulseAppSoundRouting::moveStream(uint32_t index, const std::string& sink) {
  return pulse_.moveSinkInput(index, sink);
}

int PulseAppSoundRouting::watchStreams(std::function<void(StreamEvent, uint32_t)> fn) {
  return pulse_.watchSinkInputs([fn = std::move(fn)](PulseEvent event, uint32_t index) {
    fn(event == PulseEvent::New ? StreamEvent::New
       : event == PulseEvent::Remove ? StreamEvent::Remove
                                     : StreamEvent::Change,
       index);
  });
}

void PulseAppSoundRouting::unwatch(int id) {
  // Erasing comes before settling; the other way round, an event could start in between and still
  // reach the function.
  pulse_.unwatch(id);
  // Event callbacks run under the connection's lock: once we hold it, none is mid-way.
  Pulse::Lock settle(pulse_);
}

std::unique_ptr<SoundStream> PulseAppSoundRouting::recordSink(const std::string& sink, uint32_t rate,
                                                              Frames onRecord, std::function<void()> onFailed) {
  PulseStream::Options o;
  o.record = true;
  o.device = sink + ".monitor";
  o.rate = rate;
  o.channels = 2;
  o.blockFrames = 512;
  o.name = "RuvoStream app capture";
  o.onRecord = std::move(onRecord);
  o.onFailed = std::move(onFailed);
  return PulseStream::open(pulse_, std::move(o));
}

int PulseAppSoundRouting::removeLeftovers(const std::string& prefix) {
  std::vector<PulseModule> stale;
  for (const PulseModule& m : pulse_.modules()) {
    long pid = pidInName(m.argument, prefix);
    // Zero covers modules that do not carry the prefix; this process's own modules stay.
    if (pid != 0 && pid != ::getpid() && !processAlive(pid)) stale.push_back(m);
  }
  if (stale.empty()) return 0;
  std::string fallback = defaultOutput();
  std::vector<PulseDevice> sinks = pulse_.sinks();
  // Holds sink indexes, which are numbered apart from module indexes; ownerModule links the two. A
  // loopback owns no sink and adds nothing.
  std::set<uint32_t> staleSinks;
  for (const PulseDevice& s : sinks) {
    for (const PulseModule& m : stale)
      if (s.ownerModule == m.index) staleSinks.insert(s.index);
  }
  // The default output may be one of the leftovers; then any other sink takes the streams.
  for (const PulseDevice& s : sinks) {
    if (s.name == fallback && staleSinks.count(s.index)) fallback.clear();
  }
  if (fallback.empty()) {
    for (const PulseDevice& s : sinks)
      if (!staleSinks.count(s.index)) {
        fallback = s.name;
        break;
      }
  }
  // Streams move before their sinks are unloaded. With no other sink left they stay where they are
  // and the unloading goes on.
  for (const PulseSinkInput& in : pulse_.sinkInputs()) {
    if (staleSinks.count(in.sink) && !fallback.empty()) pulse_.moveSinkInput(in.index, fallback);
  }
  int removed = 0;
  // Loopbacks first, so none is left reading a sink that is gone.
  for (int pass = 0; pass < 2; ++pass) {
    for (const PulseModule& m : stale) {
      bool loop = m.name == "module-loopback";
      if ((pass == 0) != loop) continue;
      if (pulse_.unloadModule(m.index)) ++removed;
    }
  }
  return removed;
}

}  // namespace rv
