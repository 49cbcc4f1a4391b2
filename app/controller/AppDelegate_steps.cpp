// The controller's steps that the bindings and timers reach. Where a step belongs to a
// window, the status menu or the A/B control that is not built yet, it keeps what those will
// show and logs what happened, and shows nothing.
#include "AppDelegate.h"

#include "AppPaths.h"
#include "RvLog.h"
#include "RvT.h"
#include "Settings.h"

#include <QCursor>
#include <QMenu>

#include <cstdio>
#include <cstdlib>

// ---- chat ----

void AppDelegate::appendChat(const std::string& text, bool mine) {
    appendChatFrom(text, mine ? std::string() : RvT("Listener").toStdString());
}

void AppDelegate::appendChatFrom(const std::string& text, const std::string& from) {
    _chatLog.emplace_back(from, text);
    // The chat window keeps what it shows; the model keeps its own last 100 lines.
    if (_chatLog.size() > StreamStatus::kMaxChatLines) _chatLog.erase(_chatLog.begin());
}

void AppDelegate::chatReceived(const std::string& text, const std::string& from) {
    appendChatFrom(text, from);
    // No chat window is ever the key window yet, so every line counts as unread.
    if (!_test) {
        ++_unread;
        flash(RvT("New message"), 5);
    }
    // A test switch: the studio answers every listener line, so a test sees the round trip.
    if (std::getenv("RUVOSTREAM_CHATECHO")) _server->sendChat("echo: " + text);
}

void AppDelegate::showChat() {}

// ---- pictures ----

void AppDelegate::applyViewState(int32_t state, bool announce) {
    if (!_screen || !_cam) return;
    const int32_t old = _server->viewMode.load();
    auto publish = [this](std::atomic<bool>& channel, bool shared) {
        const bool was = channel.exchange(shared);
        const bool any = _server->screenShared.load() || _server->cameraShared.load();
        const bool wasAny = _server->picturesShared.exchange(any);
        if (was != shared || wasAny != any) _server->resend.store(true);
    };
    // Screen capture is available on this platform, so a screen mode counts as shared.
    _screen->mode.store(state & 3);
    publish(_server->screenShared, (state & 3) != 0);
    _cam->mode.store((state & 4) ? 3 : 0);
    publish(_server->cameraShared, (state & 4) != 0);
    _server->viewMode.store(state);
    if (announce && (state & ~old) != 0) {
        _server->viewAnnounce.store(true);
        if ((state & ~old & 4) && !_test) showVideo();
    }
}

void AppDelegate::setViewMode(int32_t mode) {
    // The view choice lands with the video window.
    (void)mode;
}

void AppDelegate::setShareDisplay(uint32_t display) {
    // The display choice lands with the video window.
    (void)display;
}

void AppDelegate::showVideo() {}

void AppDelegate::listenerVideo(int32_t, const std::string&, std::optional<std::string>) {}

void AppDelegate::selfPreview(std::shared_ptr<const BgraImage>) {}

void AppDelegate::showVideoSnapshot(const std::string& path) {
    RvLog("video: no video window to take a snapshot of (" + path + ")");
}

// ---- windows, prompts and the status item ----

void AppDelegate::askForPermission(const std::string& what, const std::string& pane, const std::string&) {
    RvLog("permission: " + what + " (" + pane + ") is not granted");
}

void AppDelegate::decideWindow(int) {}

void AppDelegate::buildStatusItem() {}

void AppDelegate::buildStatusMenu() {}

void AppDelegate::finishStatusMenu() {}

void AppDelegate::flash(const QString& text, double) { _flashText = text; }

void AppDelegate::popUpRefMenu(void*, void*) {
    // The panel asks from its own view; the menu opens where the pointer is.
    if (!_refMenu) _refMenu = std::shared_ptr<QMenu>(new QMenu(), [](QMenu* m) { delete m; });
    fillRefs(_refMenu.get());
    _refMenu->popup(QCursor::pos());
}

void AppDelegate::popUpSourceMenu(void*, void*) {}

// ---- source choice and A/B ----

void AppDelegate::setSourceDevice(const std::string& source, bool remember) {
    rv::Settings& defaults = rv::Settings::shared();
    if (remember && !_test) defaults.set("sourceDevice", source);
    if (source.empty()) {
        _source.stop();
        _wantApp.clear();
        return;
    }
    if (source.rfind("app:", 0) == 0) {
        _wantApp = source;
        _source.outRate.store(48000.0);
        if (!_source.start(source, 1)) {
            _source.stop();
            flash(QString::asprintf("Waiting for %s to open…", DeviceSource::appName(source).c_str()), 5);
        }
        return;
    }
    _wantApp.clear();
    _source.outRate.store(0.0);
    std::string uid = source;
    int channel = 1;
    const size_t tab = source.rfind('\t');
    if (tab != std::string::npos) {
        uid = source.substr(0, tab);
        channel = std::max(1, std::atoi(source.c_str() + tab + 1));
    }
    if (!_source.start(uid, channel)) {
        flash(RvT("Couldn't open that audio device"), 5);
        if (remember && !_test) defaults.set("sourceDevice", std::string());
    }
}

void AppDelegate::sourceWatchdog() {}

void AppDelegate::cacheForStream() {
    // The A source's display name and the reference list come with the source menu.
}

void AppDelegate::setRefApp(const std::optional<std::string>& reference) {
    ab().setRefApp(reference.value_or(""));
    _refApp = _ab->refApp();
    refreshPlayers();
}

void AppDelegate::abTick() {
    ab().abTick();
    // The player list is looked up off the main thread every 2 s; switches read the last one.
    if (++_abSteps % ABControl::kWatchdogSteps == 0 && !_refApp.empty()) refreshPlayers();
}

// ---- talkback and listeners ----

void AppDelegate::micFollowListeners() {
    _server->sharing.exchange(_test || !_shareURL.empty());
    cacheForStream();
    if (_test) return;
    const int32_t n = _server->listenerCount.load();
    if (n == 0 && _micListeners > 0) {
        _talk.setMicOn(false);
        RvLog("talkback: everyone left, studio mic off");
    } else if (n > 0 && _micListeners == 0) {
        if (rv::Settings::shared().boolOr("StartMicMuted", false)) {
            RvLog("talkback: a listener joined, studio mic stays muted (setting)");
        } else {
            _talk.setMicOn(true);
            RvLog("talkback: a listener joined, studio mic on");
        }
    }
    _micListeners = n;
}

void AppDelegate::setListenerMuted(int32_t id, bool muted) {
    _server->setListenerMuted(id, muted);
    RvLog("listener " + std::to_string(id) + (muted ? " muted" : " unmuted") + " by the studio");
}

void AppDelegate::listenerJoined(int32_t listening) {
    if (_test) return;
    if (listening == 1) {
        flash(RvT("Someone joined · 1 listening"), 4);
    } else {
        flash(RvT("Someone joined · %d listening").replace(QStringLiteral("%d"), QString::number(listening)), 4);
    }
}

void AppDelegate::savePassword(const std::string& password) {
    if (!_test) rv::Settings::shared().set("SessionPassword", password);
}
