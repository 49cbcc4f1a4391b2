/*
 * Reads devices and apps on a worker thread and hands out copies of the last result. start()
 * launches the loop, which calls read() without the lock and swaps the new snapshot in under it,
 * so snapshot() does not wait for a read. refreshNow() cuts the pause short, and the destructor
 * sets stop, wakes the worker and joins it. readPulse() has the form of such a reader and uses
 * virtualOutputs() to add the monitors of virtual sinks to its inputs.
 */
#include "SourceCatalog.h"

#include "DeviceSource.h"
#include <cstdlib>
#include "Pulse.h"
#include "Talkback.h"

#include <chrono>
#include <condition_variable>
#include <thread>

// The pointer leads into apps, so it is valid only while this snapshot lives and its list is
// unchanged.
const CatalogApp* SourceSnapshot::app(const std::string& bundle) const {
    for (const CatalogApp& a : apps) {
        if (a.bundle == bundle) return &a;
    }
    return nullptr;
}

std::string SourceSnapshot::appName(const std::string& source) const {
    if (source.rfind("app:", 0) != 0) return "";
    const std::string bundle = source.substr(4);
    const CatalogApp* a = app(bundle);
    return a && !a->name.empty() ? a->name : bundle;
}

struct SourceCatalog::Shared {
    std::function<SourceSnapshot()> read;
    mutable std::mutex m;
    SourceSnapshot snap;
    std::condition_variable cv;
    bool stop = false;
    bool kick = false;
    std::thread worker;
};

SourceCatalog::SourceCatalog(std::function<SourceSnapshot()> read) : _shared(std::make_shared<Shared>()) {
    _shared->read = std::move(read);
}

SourceCatalog::~SourceCatalog() {
    {
        std::lock_guard<std::mutex> lock(_shared->m);
        _shared->stop = true;
    }
    _shared->cv.notify_all();
    // Blocks until a read() in progress has returned.
    if (_shared->worker.joinable()) _shared->worker.join();
}

void SourceCatalog::start() {
    // A second call does nothing. worker is used here and in the destructor without the lock, so
    // both belong to one thread.
    if (_shared->worker.joinable()) return;
    std::shared_ptr<Shared> s = _shared;
    s->worker = std::thread([s] {
        std::unique_lock<std::mutex> lock(s->m);
        while (!s->stop) {
            lock.unlock();
            SourceSnapshot fresh = s->read();
            fresh.filled = true;
            lock.lock();
            s->snap = std::move(fresh);
            s->kick = false;
            // The 2 s count from the end of a read, so a slow read stretches the period. The
            // condition is tested before sleeping, so a stop set during the read ends the loop
            // without a pause.
            s->cv.wait_for(lock, std::chrono::seconds(2), [&] { return s->stop || s->kick; });
        }
    });
}

void SourceCatalog::refreshNow() {
    {
        std::lock_guard<std::mutex> lock(_shared->m);
        _shared->kick = true;
    }
    _shared->cv.notify_all();
}

SourceSnapshot SourceCatalog::snapshot() const {
    std::lock_guard<std::mutex> lock(_shared->m);
    return _shared->snap;
}

std::vector<CatalogDevice> virtualOutputs(const std::vector<rv::PulseDevice>& sinks,
                                          const std::vector<rv::PulseDevice>& sources) {
    std::vector<CatalogDevice> out;
    for (const rv::PulseDevice& sink : sinks) {
        if (sink.hardware || sink.monitorSource.empty() || sink.name.rfind("ruvostream_app_", 0) == 0) continue;
        for (const rv::PulseDevice& monitor : sources) {
            if (monitor.name != sink.monitorSource) continue;
            CatalogDevice d{monitor.name, monitor.description.empty() ? monitor.name : monitor.description, {}, 0, true};
            // The count comes from channels, not from the names: 4 channels with 2 names give two
            // names and two empty strings.
            for (size_t i = 0; i < monitor.channels && i < 256; ++i)
                d.channels.push_back(i < monitor.channelNames.size() ? monitor.channelNames[i].substr(0, 255) : "");
            out.push_back(std::move(d));
        }
    }
    return out;
}

SourceSnapshot SourceCatalog::readPulse() {
    SourceSnapshot s;
    rv::Pulse& pulse = rv::Pulse::shared();
    for (const Talkback::Device& d : Talkback::devices(Talkback::Scope::Input)) {
        s.inputs.push_back({d.uid, d.name, DeviceSource::inputChannels(d.uid), 0, DeviceSource::isVirtual(d.uid)});
    }
    for (CatalogDevice& d : virtualOutputs(pulse.sinks(), pulse.sources())) s.inputs.push_back(std::move(d));
    for (const Talkback::Device& d : Talkback::devices(Talkback::Scope::Output)) {
        s.outputs.push_back({d.uid, d.name, {}, Talkback::outputCount(d.uid), false});
    }
    // Fetched once, so the apps are looked up in the same list; the first stream with an app's
    // identity gives its pid, which stays 0 when none matches.
    const std::vector<rv::PulseSinkInput> streams = pulse.sinkInputs();
    for (const DeviceSource::App& a : DeviceSource::audioApps()) {
        CatalogApp app{a.bundle, a.name, a.playing, 0};
        for (const rv::PulseSinkInput& in : streams) {
            if (in.identity() == a.bundle) {
                app.pid = std::atoi(in.pid.c_str());
                break;
            }
        }
        s.apps.push_back(app);
    }
    s.defaultOutput = DeviceSource::defaultOutputUID();
    return s;
}
