// What the sound server offers, as one snapshot: input and output devices with their
// channels, the apps with sound streams, the default output. A background queue refreshes
// it every 2 seconds so the menus, the 50 Hz step and the watchdog never wait on the sound
// server; the main thread reads a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CatalogDevice {
    std::string uid;
    std::string name;
    std::vector<std::string> channels;  // input channel names, one per channel
    int outputs = 0;                    // output channel count
    bool isVirtual = false;
};

struct CatalogApp {
    std::string bundle;  // the app identity
    std::string name;
    bool playing = false;
    int pid = 0;  // the first stream's process id; 0 unknown
};

struct SourceSnapshot {
    std::vector<CatalogDevice> inputs;
    std::vector<CatalogDevice> outputs;
    std::vector<CatalogApp> apps;  // playing apps first
    std::string defaultOutput;
    bool filled = false;

    const CatalogApp* app(const std::string& bundle) const;
    // The display name of "app:<identity>": the running app's name, else the identity.
    std::string appName(const std::string& source) const;
};

namespace rv {
struct PulseDevice;
}

// The outputs of the virtual devices among the sinks (null sinks and the like, never a sound
// card's and never the app's own capture sinks), as inputs one can stream from: each is its
// sink's monitor, which carries what plays into the device.
std::vector<CatalogDevice> virtualOutputs(const std::vector<rv::PulseDevice>& sinks,
                                          const std::vector<rv::PulseDevice>& sources);

class SourceCatalog {
public:
    // read() builds a fresh snapshot (on the background queue).
    explicit SourceCatalog(std::function<SourceSnapshot()> read);
    ~SourceCatalog();
    // Starts the refreshing every 2 seconds, the first at once.
    void start();
    void refreshNow();
    SourceSnapshot snapshot() const;

    // Reads the sound server (PulseAudio).
    static SourceSnapshot readPulse();

private:
    struct Shared;
    std::shared_ptr<Shared> _shared;
};
