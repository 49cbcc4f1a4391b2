// The process's one connection to the sound server (PulseAudio, or PipeWire serving its
// protocol): device, stream and module queries, module loading, stream moves and
// stream-change events. Every call waits for its answer at most a bounded time and
// reports failure by its result. Callbacks run on the connection's own thread with its
// lock held: they must not call back into Pulse, only record or post.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;

namespace rv {

struct PulseDevice {
  uint32_t index = 0;
  std::string name;  // the identifier everywhere (sink or source name)
  std::string description;
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::vector<std::string> channelNames;
  std::string bus;         // device.bus ("pci", "usb", "bluetooth", ...)
  std::string formFactor;  // device.form_factor ("internal", "headset", ...)
  bool monitor = false;    // a source that is a sink's monitor
  bool hardware = false;   // backed by a sound card (not a null, pipe or remap device)
  std::string monitorSource;  // for a sink: the name of its monitor source
  uint32_t ownerModule = UINT32_MAX;
};

struct PulseSinkInput {
  uint32_t index = 0;
  uint32_t sink = 0;  // sink index
  std::string binary;   // application.process.binary
  std::string appName;  // application.name
  std::string pid;      // application.process.id
  bool corked = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
  // The app identity: the process binary, else the application name.
  const std::string& identity() const { return binary.empty() ? appName : binary; }
};

struct PulseModule {
  uint32_t index = 0;
  std::string name;
  std::string argument;
};

struct PulseServerInfo {
  std::string defaultSink;
  std::string defaultSource;
  uint32_t rate = 0;
};

enum class PulseEvent { New, Change, Remove };

class Pulse {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{2000};
  // One request in flight (defined in the source file).
  struct Call;

  // The process's connection, made on first use.
  static Pulse& shared();

  Pulse() = default;
  ~Pulse();
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // Connects when not connected; false when the server cannot be reached in time.
  bool ready();

  std::optional<PulseServerInfo> serverInfo();
  std::vector<PulseDevice> sinks();
  std::vector<PulseDevice> sources();
  std::optional<PulseDevice> sink(const std::string& name);
  std::optional<PulseDevice> source(const std::string& name);
  std::vector<PulseSinkInput> sinkInputs();
  std::vector<PulseModule> modules();
  // The new module's index, or nullopt.
  std::optional<uint32_t> loadModule(const std::string& name, const std::string& argument);
  bool unloadModule(uint32_t index);
  bool moveSinkInput(uint32_t index, const std::string& sinkName);

  // fn(event, sink input index) on the connection's thread for every sink-input change,
  // until the returned id is passed to unwatch. Survives reconnects.
  int watchSinkInputs(std::function<void(PulseEvent, uint32_t)> fn);
  void unwatch(int id);

  // For the stream layer: the loop and the context under the loop's lock.
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Holds the loop's lock (a no-op on the connection's own thread).
  class Lock {
   public:
    explicit Lock(Pulse& p);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool held_;
  };

 private:
  bool connectLocked();
  bool contextGood() const;
  template <class Start>
  bool run(Call& call, Start start);
  static void onSubscribe(int type, uint32_t index, void* self);

  std::mutex connectMutex_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::mutex watchMutex_;
  std::map<int, std::shared_ptr<std::function<void(PulseEvent, uint32_t)>>> watchers_;
  int nextWatch_ = 1;
};

}  // namespace rv
