// The controller's steps that the bindings and timers reach. Where a step belongs to a
// window, the status menu or the A/B control that is not built yet, it keeps what those will
// show and logs what happened, and shows nothing.
#include "AppDelegate.h"

#include "AppPaths.h"
#include "ChatWindow.h"
#include "MainWindow.h"
#include "Prompter.h"

#include <QMessageBox>
#include "VideoWindow.h"
#include "ViewState.h"
#include "RvLog.h"
#include "RvT.h"
#include "Settings.h"

#include <cstdio>
#include <cstdlib>

// ---- chat ----

void AppDelegate::appendChat(const std::string& text, bool mine) {
    appendChatFrom(text, mine ? std::string() : RvT("Listener").toStdString());
}

void AppDelegate::appendChatFrom(const std::string& text, const std::string& from) {
    _chatLog.emplace_back(from, text);
    // The model keeps its own last 100 lines; this copy is as short.
    if (_chatLog.size() > StreamStatus::kMaxChatLines) _chatLog.erase(_chatLog.begin());
    if (!_chat) return;
    if (from.empty()) {
        _chat->appendChat(QString::fromStdString(text), std::optional<QString>());
    } else {
        _chat->appendChat(QString::fromStdString(text), std::optional<QString>(QString::fromStdString(from)));
    }
}

void AppDelegate::chatReceived(const std::string& text, const std::string& from) {
    _chatLog.emplace_back(from, text);
    if (_chatLog.size() > StreamStatus::kMaxChatLines) _chatLog.erase(_chatLog.begin());
    // The window plays the sound, counts the unread line, flashes, and answers under the
    // chat-echo test switch.
    if (_chat) {
        _chat->chatReceived(QString::fromStdString(text), QString::fromStdString(from));
        _unread = _chat->unread();
    }
}

void AppDelegate::showChat() {
    if (!_chat) return;
    _chat->showChat();
    _unread = _chat->unread();
}

// ---- pictures ----

void AppDelegate::applyViewState(int32_t state, bool announce) {
    if (_view) {
        _view->applyViewState(state, announce);
        return;
    }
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
    if (_view) _view->setViewMode(mode);
}

void AppDelegate::setShareDisplay(uint32_t display) {
    if (_view) _view->setShareDisplay(display);
}

void AppDelegate::showVideo() {
    if (_video) _video->showVideo();
}

void AppDelegate::listenerVideo(int32_t id, const std::string& name, std::optional<std::string> jpeg) {
    if (!_video) return;
    std::optional<QByteArray> data;
    if (jpeg) data = QByteArray(jpeg->data(), qsizetype(jpeg->size()));
    _video->listenerVideo(id, QString::fromStdString(name), data);
}

void AppDelegate::selfPreview(std::shared_ptr<const BgraImage> picture) {
    if (!_video || !picture || picture->width <= 0 || picture->height <= 0) return;
    _video->selfPreview(imageFromBgra(picture->width, picture->height, picture->pixels.data()));
}

void AppDelegate::showVideoSnapshot(const std::string& path) {
    // The launch's snapshot switch: the picture is written and the process ends.
    const bool ok = _video && _view && runVideoSnapshot(*_video, *_view, QString::fromStdString(path));
    if (!ok) RvLog("video: the snapshot could not be written to " + path);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

// ---- windows, prompts and the status item ----

void AppDelegate::askForPermission(const std::string& what, const std::string& pane, const std::string&) {
    RvLog("permission: " + what + " (" + pane + ") is not granted");
    // This desktop has no privacy panes: the prompt says what is missing here instead (no
    // sound-server input, a camera that cannot be opened, a session without X11 capture).
    // While one prompt shows, a refusing subsystem asking again from its timer is dropped.
    if (!_prompter || _prompter->showing()) return;
    const bool mic = pane == "Privacy_Microphone";
    const bool camera = pane == "Privacy_Camera";
    const bool settingsStep = mic && bool(_soundSettings);
    Prompt first;
    if (mic) {
        first.title = RvT("No microphone found");
        first.text = RvT("Your mic cannot be opened: the sound server (PulseAudio or PipeWire) offers no input to "
                         "record from.") +
                     QStringLiteral("\n\n") +
                     RvT("1. Connect the microphone or audio interface and switch it on.\n2. In the sound settings, "
                         "check that it is listed as an input and is not muted.\n3. Come back here and click Relaunch.");
    } else if (camera) {
        first.title = RvT("The camera cannot be opened");
        first.text = RvT("A listener is watching your camera, but RuvoStream cannot open it: no camera is connected, "
                         "another app is using it, or your user may not use the camera device.") +
                     QStringLiteral("\n\n") +
                     RvT("1. Connect the camera and close other apps that use it.\n2. Make sure your user may open the "
                         "camera device (/dev/video0); on most systems that means being in the video group. After "
                         "joining the group, log out and back in.\n3. Come back here and click Relaunch.");
    } else {
        first.title = RvT("Screen sharing needs an X11 session");
        first.text = RvT("A listener opened the screen view, but this desktop runs a Wayland session, in which "
                         "RuvoStream cannot capture the screen or the DAW window.") +
                     QStringLiteral("\n\n") +
                     RvT("1. Save your work and log out.\n2. On the login screen, choose a session that runs on X11 "
                         "(often named “Xorg” or “on Xorg”).\n3. Log in and start RuvoStream again.");
    }
    // Relaunching helps where the next start finds what was missing; a Wayland session stays.
    const bool relaunchHelps = mic || camera;
    if (settingsStep) first.buttons = {RvT("Open Sound Settings"), RvT("Not Now")};
    else if (relaunchHelps) first.buttons = {RvT("Relaunch"), RvT("Not Now")};
    else first.buttons = {RvT("OK")};
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    _prompter->ask(first, [weak, settingsStep, relaunchHelps](int chosen) {
        auto self = weak.lock();
        if (!self || chosen != 0) return;
        AppDelegate& d = *self;
        if (!settingsStep) {
            if (relaunchHelps) d.relaunch();
            return;
        }
        d._soundSettings();
        Prompt second;
        second.title = RvT("Relaunch RuvoStream");
        second.text = RvT("When you have done this, click Relaunch. Your online share will resume by itself.");
        second.buttons = {RvT("Relaunch"), RvT("Later")};
        d._prompter->ask(second, [weak](int again) {
            auto a = weak.lock();
            if (a && again == 0) a->relaunch();
        });
    });
}

void AppDelegate::decideWindow(int tries) {
    if (_main) _main->decideWindow(tries);
}

void AppDelegate::buildStatusItem() {}

void AppDelegate::buildStatusMenu() {}

void AppDelegate::finishStatusMenu() {}

void AppDelegate::flash(const QString& text, double) { _flashText = text; }

void AppDelegate::popUpRefMenu(void*, void*) {}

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
    _refApp = reference.value_or("");
    if (!_test) rv::Settings::shared().set("RefApp", _refApp);
}

void AppDelegate::abTick() {}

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
