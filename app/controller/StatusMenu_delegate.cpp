// The controller's side of the status menu: the snapshot the menu is built from, the rows'
// actions, the screens with the capture's display numbers, and the join chime.
#include "AppDelegate.h"

#include "ChatWindow.h"
#include "Pulse.h"
#include "PulseStream.h"
#include "RvLog.h"
#include "RvT.h"
#include "ScreenCapture.h"
#include "Settings.h"
#include "SourceCatalog.h"
#include "StatusItem.h"
#include "StatusNotice.h"
#include "SourceWatchdog.h"
#include "StatusMenu.h"
#include "TalkControls.h"
#include "X11Screen.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>

#include <chrono>
#include <cmath>

// Gathers the whole snapshot in one pass. The source title and the source, microphone and output
// rows share one catalog snapshot, so they can't disagree about which devices exist; without a
// catalog an empty one is used.
MenuState AppDelegate::menuState() {
    MenuState s;
    rv::Settings& defaults = rv::Settings::shared();
    const SourceSnapshot catalog = _catalog ? _catalog->snapshot() : SourceSnapshot{};
    s.listeners = _server->listenerCount.load();
    s.plugins = _server->pluginCount();
    s.sourceRuns = !_source.uid().empty();
    {
        // The strings are copied under modelMutex, and the lock is dropped before the other server
        // calls below.
        std::lock_guard<std::mutex> lock(_server->modelMutex);
        s.localLink = _server->localLink;
        s.refName = _server->refName;
        // The email is filled only in account state 2. In other states it stays empty, which the
        // menu takes as not signed in; state 1 sets signingIn further down.
        if (_server->accountState.load() == 2) s.email = _server->savedEmail;
    }
    s.unread = _chat ? _chat->unread() : 0;
    s.chimeOn = chimeOn();
    {
        const StreamServer::VisitList visits = _server->visitList();
        bool present = false;
        // A visit whose left is 0 has not ended, so one of those is enough to count someone as
        // present. Without one, or without a start time, sessionSeconds stays unset and the
        // history row shows no duration.
        for (const StreamServer::Visit& v : visits.visits) present = present || v.left == 0;
        if (present && visits.start > 0) {
            const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
            // Now is cut to whole seconds but the start is not: a start of 1000500 ms seen at
            // 1065900 ms gives 1065 - 1000.5 = 64.5, shown as 1:04. In the first second this can
            // fall just below 0, which menuDuration turns into 0.
            s.sessionSeconds = std::floor(nowMs / 1000.0) - visits.start / 1000.0;
        }
    }
    s.micOn = _talk.micOn();
    s.micLive = _talk.micLive();
    s.passwordSet = _server->passwordSet.load();
    s.signingIn = _server->accountState.load() == 1;
    s.sourceTitle = ::sourceTitle(catalog, _source.uid(), _source.channel());
    s.sourceRows = sourceRows(catalog, _source.uid(), _source.channel(), _source.hearLocally.load());
    s.abFlags = _server->abFlags.load();
    s.abClient = _server->listenersMaySwitch();
    s.abPause = defaults.boolOr("ABPauseOther", true);
    s.peopleRows = peopleRows(_server->people());
    s.micRows = micRows(catalog, _server->micCurrent());
    s.outRows = outRows(catalog, _server->outCurrent());
    s.viewState = _server->viewMode.load();
    s.screens = menuScreens();
    s.shareDisplay = _server->shareDisplay.load();
    s.screenViewers = _server->pictureDemand().screenViewers();
    s.shareLinkHeld = !_shareURL.empty();
    s.shareChildRuns = _shareChild != 0;
    s.startMicMuted = defaults.boolOr("StartMicMuted", false);
    // The language submenu is offered only when something has been set to fill it.
    s.languageRow = static_cast<bool>(fillLanguages);
    return s;
}

std::vector<MenuScreen> AppDelegate::menuScreens() {
    // The capture names displays by their RandR output; Qt's screens are matched to them
    // by their place on the desktop.
    std::vector<MenuScreen> screens;
    const QList<QScreen*> list = QGuiApplication::screens();
    for (int i = 0; i < list.size(); ++i) {
        const QRect g = list[i]->geometry();
        // The place in Qt's list, counted from 1, stands in when no captured display has the same
        // top-left corner. The second screen without a match gets number 2.
        uint32_t number = static_cast<uint32_t>(i + 1);
        for (const auto& [frame, id] : _displays) {
            if (frame.topLeft() == g.topLeft()) number = id;
        }
        screens.push_back({list[i]->name(), number});
    }
    return screens;
}

// Runs the action of a clicked row, then rebuilds the menu so that ticks and titles show the
// result at once instead of at the next timer tick.
void AppDelegate::menuAction(const MenuRow& row) {
    rv::Settings& defaults = rv::Settings::shared();
    const std::string& a = row.action;
    auto handler = menuHandlers.find(a);
    // Registered handlers come first, so one can replace a built-in action of the same name. An
    // empty handler falls through to the built-in chain.
    if (handler != menuHandlers.end() && handler->second) {
        handler->second(row);
    } else if (a == "copyURL") {
        std::string link;
        {
            std::lock_guard<std::mutex> lock(_server->modelMutex);
            // The link is read again at the click, so the full and current address is copied, not
            // the shortened text of the row.
            link = _server->localLink;
        }
        QGuiApplication::clipboard()->setText(QString::fromStdString(link));
    } else if (a == "toggleShare") {
        toggleShare();
    } else if (a == "toggleTalk") {
        _talk.setMicOn(!_talk.micOn());
    } else if (a == "toggleMutedJoin") {
        defaults.set("StartMicMuted", !defaults.boolOr("StartMicMuted", false));
    } else if (a == "toggleChime") {
        defaults.set("JoinChime", !chimeOn());
    } else if (a == "toggleABPause") {
        ab().toggleABPause();
    } else if (a == "toggleAB") {
        ab().toggleAB();
    } else if (a == "toggleABClient") {
        ab().toggleABClient();
    } else if (a == "chooseSource") {
        setSourceDevice(row.data.toStdString(), true);
    } else if (a == "toggleHearLocally") {
        toggleHearLocally();
    } else if (a == "chooseMic") {
        _talk.setDevice(row.data.toStdString());
    } else if (a == "chooseOut") {
        _talk.setOutputDevice(row.data.toStdString());
    } else if (a == "menuMute") {
        // The tag packs two values: the listener is tag / 2 and the low bit says whether to mute.
        // Tag 15 mutes listener 7, and tag 14 unmutes it.
        setListenerMuted(row.tag / 2, (row.tag & 1) != 0);
    } else if (a == "showChat") {
        showChat();
    } else if (a == "showVideo") {
        showVideo();
    } else if (a == "chooseScreen" || a == "stopScreenShare") {
        const int32_t view = _server->viewMode.load();
        // Starts from the camera bit alone, so choosing something to share replaces the old choice
        // but leaves the camera as it was. From 6, stopping gives 4 and the DAW window gives 5.
        int32_t next = view & 4;
        // The camera row flips only bit 4 and keeps the sharing bits: 6 becomes 2, and 2 becomes
        // 6.
        if (a == "chooseScreen" && row.tag == 3) next = view ^ 4;
        if (a == "chooseScreen" && row.tag == 1) next |= 1;
        if (a == "chooseScreen" && row.tag == 2) {
            setShareDisplay(row.data.toUInt());
            // The display is stored before applyViewState, so the new view is applied with the
            // chosen screen already in place.
            _server->shareDisplay.store(row.data.toUInt());
            next |= 2;
        }
        applyViewState(next, true);
    } else if (a == "chooseLanguage") {
        chooseLanguage(row.data);
    } else if (a == "quit") {
        if (quitApplication) quitApplication();
    } else {
        RvLog("menu: nothing answers " + a + " yet");
    }
    if (_statusMenu) _statusMenu->refresh();
}

QMenu* AppDelegate::statusMenu() { return _statusMenu ? _statusMenu->menu() : nullptr; }

QString AppDelegate::statusTitle() const { return _notice ? _notice->title() : QString(); }

bool AppDelegate::chimeOn() const { return rv::Settings::shared().boolOr("JoinChime", true); }

QString AppDelegate::sourceTitle() {
    const SourceSnapshot catalog = _catalog ? _catalog->snapshot() : SourceSnapshot{};
    return ::sourceTitle(catalog, _source.uid(), _source.channel());
}

void AppDelegate::toggleHearLocally() {
    // exchange returns the old value, so "was" true means local sound has just been turned off.
    // That is why it can be saved unchanged as the muted setting, and why it picks the "only your
    // clients" text.
    const bool was = _source.hearLocally.exchange(!_source.hearLocally.load());
    // A test run changes the live flag but leaves the stored setting alone.
    if (!_test) rv::Settings::shared().set("AppMutedLocally", was);
    flash(was ? RvT("Only your clients hear it now") : RvT("It plays on this Mac too"), 4);
}

void AppDelegate::playJoinChime() {
    // Two short notes at half volume, played once on the default output.
    struct Chime {
        uint64_t frame = 0;
    };
    // Shared with the playback callback, which is called for one block after another; the frame
    // count must carry on between blocks or each would start the chime again.
    auto chime = std::make_shared<Chime>();
    rv::PulseStream::Options o;
    o.record = false;
    o.channels = 2;
    o.name = "RuvoStream chime";
    o.onPlay = [chime](float* out, size_t n, uint32_t channels) {
        for (size_t i = 0; i < n; ++i, ++chime->frame) {
            const double t = chime->frame / 48000.0;
            const bool second = t >= 0.12;
            const double f = second ? 1760.0 : 1318.5;
            // Each note starts at 0.5 and decays from its own beginning: the first has fallen to
            // about 0.19 when the second starts at 0.12 s. From 0.3 s on the output is silence.
            const double env = t < 0.3 ? 0.5 * std::exp(-8.0 * (second ? t - 0.12 : t)) : 0.0;
            const float v = static_cast<float>(env * std::sin(2 * M_PI * f * t));
            for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
        }
    };
    std::shared_ptr<rv::PulseStream> stream = rv::PulseStream::open(rv::Pulse::shared(), std::move(o));
    if (!stream) return;
    // The empty callback exists to hold the stream: its captured pointer keeps it alive for 600
    // ms, past the 0.3 s of sound. Without it this function's reference would go at return, before
    // the notes are heard.
    rv::MainQueue::main().after(std::chrono::milliseconds(600), [stream] {});
}
