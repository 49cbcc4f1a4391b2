#include "SourceCatalog.h"

#include "DeviceSource.h"
#include <cstdlib>
#include "Pulse.h"
#include "Talkback.h"

#include <chrono>
#include <condition_variable>
#include <thread>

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
    if (_shared->worker.joinable()) _shared->worker.join();
}

void SourceCatalog::start() {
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

SourceSnapshot SourceCatalog::readPulse() {
    SourceSnapshot s;
    for (const Talkback::Device& d : Talkback::devices(Talkback::Scope::Input)) {
        s.inputs.push_back({d.uid, d.name, DeviceSource::inputChannels(d.uid), 0, DeviceSource::isVirtual(d.uid)});
    }
    for (const Talkback::Device& d : Talkback::devices(Talkback::Scope::Output)) {
        s.outputs.push_back({d.uid, d.name, {}, Talkback::outputCount(d.uid), false});
    }
    const std::vector<rv::PulseSinkInput> streams = rv::Pulse::shared().sinkInputs();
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
