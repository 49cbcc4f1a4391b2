// The controller's half of A/B: the reference capture, the player apps over MPRIS and the
// "Reference (B)" menu, wired to the server, the A source and the user defaults.
#include "AppDelegate.h"

#include "IsDawBundle.h"
#include "RefMenu.h"
#include "RefSource.h"
#include "RvLog.h"
#include "Settings.h"

#include <QCursor>
#include <QMenu>

#include <chrono>

namespace {

// Read from the steady clock, so a change of the system time can't stretch or shrink an interval.
// The value has no meaning as a date, and only differences between two readings count.
int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The first call builds everything and later calls return the same object. _ab is assigned last,
// after the players and all the ports exist. The ports hold this and a plain pointer to the
// server, so both must outlive the control.
ABControl& AppDelegate::ab() {
    if (_ab) return *_ab;
    // A crash of an earlier run may have left its capture sinks and loopbacks behind, with a
    // player still routed into them; they go before any reference is captured.
    DeviceSource::removeStaleModules();
    // Made here rather than at launch, so refreshPlayers does nothing before the first ab() call.
    // The hasPlayer and control ports use the pointer unchecked and rely on this line having run
    // before _ab is built.
    _players = std::make_unique<rv::MprisPlayers>(RefSource::soundClientPids, [](const std::string& line) { RvLog(line); });
    ABControl::Ports p;
    StreamServer* s = _server.get();
    p.abFlags = [s] { return s->abFlags.load(); };
    p.requestedSide = [s] { return s->requestedSide(); };
    p.exchangeSide = [s](int32_t side) { return s->exchangeRequestedSide(side); };
    p.signedIn = [s] { return s->accountState.load() == 2; };
    p.exchangeHold = [s](bool on) { return s->exchangeAbHold(on); };
    p.flipMaySwitch = [s] { return s->flipListenersMaySwitch(); };
    // The name is a string that cannot be read or written atomically, so it is changed under the
    // model's mutex, while the flags and rates above and below are single atomic loads.
    p.setRefName = [s](const std::string& name) {
        std::lock_guard lock(s->modelMutex);
        s->refName = name;
    };
    p.sessionRate = [s] { return s->sampleRate.load(); };
    p.pluginPresent = [s] { return s->pluginCount() > 0; };
    p.aSource = [this] { return _source.uid(); };
    p.aHearLocally = [this] { return _source.hearLocally.load(); };
    p.setALocalMute = [this](bool mute) { _source.setLocalMute(mute); };
    // An empty source means the plug-in: setSourceDevice stops the app's own capture and forgets
    // any awaited app. With true the choice is also saved outside a test run, so watchPlugin later
    // finds no saved source to go back to.
    p.moveAToPlugin = [this] { setSourceDevice("", true); };
    // Role, rate and local hearing are set before start(), so the capture never begins with those
    // of an earlier reference. If the start fails, the monitor is not opened and the caller gets
    // false.
    p.refStart = [this](const std::string& ref, double rate) {
        _refSource.role = 1;
        _refSource.outRate.store(rate);
        // The player falls silent here while it is captured; the producer hears it through
        // the monitor, which the A/B step opens and closes.
        _refSource.hearLocally.store(false);
        if (!_refSource.start(ref, 1)) return false;
        _refSource.startMonitor();
        return true;
    };
    p.refStop = [this] { _refSource.stop(); };
    // Judged by the live client and not by what refStart returned earlier, so a capture that has
    // since lost its client no longer counts as running.
    p.refRunning = [this] { return _refSource.client() != nullptr; };
    p.refTapOut = [this] { return _refSource.tapOut(); };
    p.refOutRate = [this] { return _refSource.outRate.load(); };
    p.refSoundMark = [this] { return _refSource.lastSoundMs.load(); };
    p.setRefMonitor = [this](float gain) { _refSource.monitorTarget.store(gain); };
    p.firstInstance = RefSource::firstInstance;
    p.defaultOutput = [] { return DeviceSource::defaultOutputUID(); };
    p.appName = [](const std::string& ref) { return DeviceSource::appName(ref); };
    p.isDaw = [](const std::string& app) { return IsDawBundle(app); };
    p.hasPlayer = [this](const std::string& app) { return _players->hasPlayer(app); };
    p.control = [this](const std::string& app, bool play) { _players->control(app, play); };
    p.readBool = [](const std::string& key, bool fallback) { return rv::Settings::shared().boolOr(key, fallback); };
    p.saveBool = [](const std::string& key, bool value) { rv::Settings::shared().set(key, value); };
    p.saveString = [](const std::string& key, const std::string& value) { rv::Settings::shared().set(key, value); };
    // The switch lives in the delegate and is reached through this pair of ports, because fillRefs
    // shows the same value in the menu. A second copy in the control could drift from it.
    p.refAlwaysLocal = [this] { return _refAlwaysLocal; };
    p.setRefAlwaysLocal = [this](bool on) { _refAlwaysLocal = on; };
    p.testInstance = _test;
    p.steadyMs = steadyNowMs;
    p.log = [](const std::string& line) { RvLog(line); };
    _ab = std::make_unique<ABControl>(std::move(p));
    return *_ab;
}

bool AppDelegate::startRef() { return ab().startRef(); }

// Whatever the caller passes, the apps of the reference and of the A source are added, so a call
// with no arguments still keeps both looked up.
void AppDelegate::refreshPlayers(std::vector<std::string> more) {
    if (!_players) return;
    more.push_back(ABControl::appOf(_refApp));
    more.push_back(ABControl::appOf(_source.uid()));
    _players->refresh(std::move(more));
}

// The first line is the current reference, empty if there is none, and each further line is one
// app as id, tab and label. With reference "app:b" and a playing app b named B, the text is
// "app:b", then "app:b", a tab and "B  ·  playing".
std::string AppDelegate::refListBlob() {
    std::string blob = _refApp + "\n";
    const bool plugin = _server->pluginCount() > 0;
    for (const DeviceSource::App& app : DeviceSource::audioApps()) {
        // While a plug-in is connected the DAWs are dropped from this list. The menu in fillRefs
        // gets every app instead, together with the isDaw test.
        if (plugin && IsDawBundle(app.bundle)) continue;
        blob += "app:" + app.bundle + "\t" + app.name + (app.playing ? "  ·  playing" : "") + "\n";
    }
    return blob;
}

void AppDelegate::fillRefs(QMenu* menu) {
    // Called for its side effect: it creates _players, which the loop below uses without a check.
    ab();
    RefMenu m;
    m.refApp = _refApp;
    m.refName = _refApp == "fake" ? std::string() : DeviceSource::appName(_refApp);
    m.aSource = _source.uid();
    m.pluginPresent = _server->pluginCount() > 0;
    m.refAlwaysLocal = _refAlwaysLocal;
    m.isDaw = [](const std::string& app) { return IsDawBundle(app); };
    std::vector<std::string> ids;
    for (const DeviceSource::App& app : DeviceSource::audioApps()) {
        m.apps.push_back({app.bundle, app.name, app.playing, _players->hasPlayer(app.bundle)});
        ids.push_back(app.bundle);
    }
    // Asked for after the rows have read hasPlayer, so this menu shows the result of the previous
    // lookup and does not wait for the new one.
    refreshPlayers(std::move(ids));
    // The menu's callbacks hold only a weak pointer, so a row chosen after the controller is gone
    // does nothing.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    m.choose = [weak](const std::string& reference) {
        if (auto self = weak.lock()) self->setRefApp(reference);
    };
    m.toggleRefLocal = [weak] {
        if (auto self = weak.lock()) self->ab().toggleRefLocal();
    };
    m.fill(menu);
}
