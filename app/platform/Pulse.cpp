/*
 * Turns libpulse's asynchronous requests into blocking calls with a time limit. Each query puts a
 * Call on its own stack and hands run() a lambda that starts the operation; run() connects if
 * needed, starts it under the loop's lock and sleeps on the Call until a callback on the loop's
 * thread has filled it and called finish(). The loop's lock covers the context and its operations,
 * while the Call's mutex covers the hand-over of the result. Sink-input events take a separate
 * path, from onSubscribe() to the registered watchers.
 */
#include "Pulse.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <thread>

namespace rv {

// One request in flight: the callbacks fill it on the connection's thread, the caller
// waits for `done` with a time limit.
struct Pulse::Call {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::vector<PulseDevice> devices;
  std::vector<PulseSinkInput> inputs;
  std::vector<PulseModule> modules;
  PulseServerInfo server;
  uint32_t index = PA_INVALID_INDEX;

  // Publishes the result: the callbacks fill the other fields without the mutex, and the caller
  // reads them only after seeing done under it. Notifying with the mutex held matters because the
  // Call lives on the waiter's stack; the waiter cannot return and destroy cv before the notify is
  // over.
  void finish(bool success) {
    std::lock_guard<std::mutex> lock(mutex);
    ok = success;
    done = true;
    cv.notify_all();
  }
};

namespace {

std::string prop(pa_proplist* list, const char* key) {
  const char* v = list ? pa_proplist_gets(list, key) : nullptr;
  return v ? std::string(v) : std::string();
}

std::vector<std::string> channelNames(const pa_channel_map& map) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < map.channels; ++i) {
    const char* n = pa_channel_position_to_pretty_string(map.map[i]);
    // An unnamed position still gets an entry, so the list index stays the channel number.
    names.push_back(n ? n : "");
  }
  return names;
}

// The fields sinks and sources share.
template <class Info>
PulseDevice deviceOf(const Info* i) {
  PulseDevice d;
  d.index = i->index;
  d.name = i->name ? i->name : "";
  d.description = i->description ? i->description : "";
  d.rate = i->sample_spec.rate;
  d.channels = i->sample_spec.channels;
  d.channelNames = channelNames(i->channel_map);
  d.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
  d.formFactor = prop(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
  return d;
}

void onSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* data) {
  auto* call = static_cast<Pulse::Call*>(data);
  // eol is 0 for each entry, positive after the last one and negative on an error, and i may be
  // read only while it is 0. Two sinks thus give three calls, with eol 0, 0 and 1, and
  // finish(true) comes with the third.
  if (eol) {
    call->finish(eol > 0);
    return;
  }
  PulseDevice d = deviceOf(i);
  d.monitorSource = i->monitor_source_name ? i->monitor_source_name : "";
  d.hardware = (i->flags & PA_SINK_HARDWARE) != 0;
  d.ownerModule = i->owner_module;
  call->devices.push_back(std::move(d));
}

void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* data) {
  auto* call = static_cast<Pulse::Call*>(data);
  if (eol) {
    call->finish(eol > 0);
    return;
  }
  PulseDevice d = deviceOf(i);
  d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  d.hardware = (i->flags & PA_SOURCE_HARDWARE) != 0;
  d.ownerModule = i->owner_module;
  call->devices.push_back(std::move(d));
}

void onSinkInputInfo(pa_context*, const pa_sink_input_info* i, int eol, void* data) {
  auto* call = static_cast<Pulse::Call*>(data);
  if (eol) {
    call->finish(eol > 0);
    return;
  }
  PulseSinkInput s;
  s.index = i->index;
  s.sink = i->sink;
  s.binary = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  s.appName = prop(i->proplist, PA_PROP_APPLICATION_NAME);
  s.pid = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  s.corked = i->corked != 0;
  s.rate = i->sample_spec.rate;
  s.channels = i->sample_spec.channels;
  call->inputs.push_back(std::move(s));
}

void onModuleInfo(pa_context*, const pa_module_info* i, int eol, void* data) {
  auto* call = static_cast<Pulse::Call*>(data);
  if (eol) {
    call->finish(eol > 0);
    return;
  }
  call->modules.push_back({i->index, i->name ? i->name : "", i->argument ? i->argument : ""});
}

void onServerInfo(pa_context*, const pa_server_info* i, void* data) {
  auto* call = static_cast<Pulse::Call*>(data);
  if (i) {
    call->server.defaultSink = i->default_sink_name ? i->default_sink_name : "";
    call->server.defaultSource = i->default_source_name ? i->default_source_name : "";
    call->server.rate = i->sample_spec.rate;
  }
  call->finish(i != nullptr);
}

void onIndex(pa_context*, uint32_t index, void* data) {
  auto* call = static_cast<Pulse::Call*>(data);
  call->index = index;
  // The server reports a failed load as an invalid index, not through a separate flag.
  call->finish(index != PA_INVALID_INDEX);
}

void onSuccess(pa_context*, int success, void* data) {
  static_cast<Pulse::Call*>(data)->finish(success != 0);
}

}  // namespace

Pulse& Pulse::shared() {
  // Never destroyed: streams may still run while static objects go away at exit.
  static Pulse* pulse = new Pulse;
  return *pulse;
}

// The context goes first, under the lock. The lock must be released before the stop, which waits
// for the loop's thread to end, and that thread needs the lock to finish.
Pulse::~Pulse() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// held_ stays false when there is no loop yet, or when a callback on the loop's thread, which
// already has the lock, comes through here; the destructor then unlocks only what this object
// locked.
Pulse::Lock::Lock(Pulse& p) : loop_(p.loop_), held_(false) {
  if (loop_ && !pa_threaded_mainloop_in_thread(loop_)) {
    pa_threaded_mainloop_lock(loop_);
    held_ = true;
  }
}

Pulse::Lock::~Lock() {
  if (held_) pa_threaded_mainloop_unlock(loop_);
}

bool Pulse::contextGood() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Pulse::ready() {
  std::lock_guard<std::mutex> guard(connectMutex_);
  if (loop_ && pa_threaded_mainloop_in_thread(loop_)) return contextGood();
  return connectLocked();
}

// Called with connectMutex_ held. Makes the loop once and keeps it, but replaces a context that is
// not ready, then polls the new one until it is ready, fails or runs out of time.
bool Pulse::connectLocked() {
  if (!loop_) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
      return false;
    }
  }
  {
    Lock lock(*this);
    if (contextGood()) return true;
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "RuvoStream");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "RuvoStream", props);
    pa_proplist_free(props);
    if (!context_) return false;
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
          Pulse::onSubscribe(int(type), index, self);
        },
        this);
    // Without autospawn a missing server is an error and is not launched from here. A context that
    // fails at this point stays in context_ and is dropped by the next attempt.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  }
  // The state changes on the connection's thread; look at it every few milliseconds.
  auto end = std::chrono::steady_clock::now() + kCallTimeout;
  for (;;) {
    pa_context_state_t state;
    {
      // The lock is taken for each look and released before the sleep, since the loop's thread
      // needs it to move the state on.
      Lock lock(*this);
      state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        // A subscription belongs to one context, so a new context has to ask again; the watchers
        // themselves are kept in Pulse. Nobody waits for the answer, so the operation is only
        // released.
        pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        return true;
      }
    }
    if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

template <class Start>
bool Pulse::run(Call& call, Start start) {
  // On the connection's own thread the answer could never arrive while we wait.
  if (loop_ && pa_threaded_mainloop_in_thread(loop_)) return false;
  if (!ready()) return false;
  pa_operation* op = nullptr;
  {
    Lock lock(*this);
    if (!contextGood()) return false;
    op = start(context_);
    if (!op) return false;
  }
  bool done;
  {
    std::unique_lock<std::mutex> lock(call.mutex);
    // The loop's lock is not held while waiting, or no callback could run to set done.
    done = call.cv.wait_for(lock, kCallTimeout, [&] { return call.done; });
  }
  {
    // Cancelled under the loop's lock, a late answer can no longer reach `call`.
    Lock lock(*this);
    // The answer may have come after the wait gave up but before the loop's lock was taken; it
    // then still counts. The lock order, loop first and Call second, is the same as in the
    // callbacks.
    if (!done) {
      std::lock_guard<std::mutex> guard(call.mutex);
      done = call.done;
    }
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  std::lock_guard<std::mutex> guard(call.mutex);
  return done && call.ok;
}

std::optional<PulseServerInfo> Pulse::serverInfo() {
  Call call;
  if (!run(call, [&](pa_context* c) { return pa_context_get_server_info(c, onServerInfo, &call); }))
    return std::nullopt;
  return call.server;
}

std::vector<PulseDevice> Pulse::sinks() {
  Call call;
  if (!run(call, [&](pa_context* c) { return pa_context_get_sink_info_list(c, onSinkInfo, &call); }))
    return {};
  return call.devices;
}

std::vector<PulseDevice> Pulse::sources() {
  Call call;
  if (!run(call, [&](pa_context* c) { return pa_context_get_source_info_list(c, onSourceInfo, &call); }))
    return {};
  return call.devices;
}

std::optional<PulseDevice> Pulse::sink(const std::string& name) {
  // The list is a temporary that lives until the loop ends, so the match can be moved out of it.
  for (PulseDevice& d : sinks())
    if (d.name == name) return std::move(d);
  return std::nullopt;
}

std::optional<PulseDevice> Pulse::source(const std::string& name) {
  for (PulseDevice& d : sources())
    if (d.name == name) return std::move(d);
  return std::nullopt;
}

std::vector<PulseSinkInput> Pulse::sinkInputs() {
  Call call;
  if (!run(call, [&](pa_context* c) { return pa_context_get_sink_input_info_list(c, onSinkInputInfo, &call); }))
    return {};
  return call.inputs;
}

std::vector<PulseModule> Pulse::modules() {
  Call call;
  if (!run(call, [&](pa_context* c) { return pa_context_get_module_info_list(c, onModuleInfo, &call); }))
    return {};
  return call.modules;
}

std::optional<uint32_t> Pulse::loadModule(const std::string& name, const std::string& argument) {
  Call call;
  if (!run(call, [&](pa_context* c) {
        return pa_context_load_module(c, name.c_str(), argument.c_str(), onIndex, &call);
      }))
    return std::nullopt;
  return call.index;
}

bool Pulse::unloadModule(uint32_t index) {
  Call call;
  return run(call, [&](pa_context* c) { return pa_context_unload_module(c, index, onSuccess, &call); });
}

bool Pulse::moveSinkInput(uint32_t index, const std::string& sinkName) {
  Call call;
  return run(call, [&](pa_context* c) {
    return pa_context_move_sink_input_by_name(c, index, sinkName.c_str(), onSuccess, &call);
  });
}

// Only registers: it does not connect, so events begin once some other call has made ready()
// succeed.
int Pulse::watchSinkInputs(std::function<void(PulseEvent, uint32_t)> fn) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  int id = nextWatch_++;
  watchers_[id] = std::make_shared<std::function<void(PulseEvent, uint32_t)>>(std::move(fn));
  return id;
}

// An event already being delivered holds its own reference to the function, which may therefore
// still run shortly after this returns.
void Pulse::unwatch(int id) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  watchers_.erase(id);
}

void Pulse::onSubscribe(int type, uint32_t index, void* data) {
  auto* self = static_cast<Pulse*>(data);
  auto t = static_cast<pa_subscription_event_type_t>(type);
  if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  PulseEvent event = PulseEvent::Change;
  switch (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_NEW: event = PulseEvent::New; break;
    case PA_SUBSCRIPTION_EVENT_REMOVE: event = PulseEvent::Remove; break;
    default: break;
  }
  std::vector<std::shared_ptr<std::function<void(PulseEvent, uint32_t)>>> fns;
  {
    std::lock_guard<std::mutex> lock(self->watchMutex_);
    // Copying the pointers lets the functions run without watchMutex_, and keeps a function alive
    // if unwatch() erases it meanwhile.
    for (auto& [id, fn] : self->watchers_) fns.push_back(fn);
  }
  for (auto& fn : fns) (*fn)(event, index);
}

}  // namespace rv
