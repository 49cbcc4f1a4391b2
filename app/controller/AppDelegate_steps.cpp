// The controller's steps that the bindings and timers reach. Where a step belongs to a
// window, the status menu or the A/B control that is not built yet, it keeps what those will
// show and logs what happened, and shows nothing.
#include "AppDelegate.h"

#include "AppPaths.h"
#include "ChatWindow.h"
#include "MainWindow.h"
#include "MenuDriver.h"
#include "Prompter.h"
#include "RefSource.h"

#include <QMessageBox>
#include "VideoWindow.h"
#include "ViewState.h"
#include "RvLog.h"
#include "RvT.h"
#include "Settings.h"

#include "ScreenCapture.h"
#include "SourceCatalog.h"
#include "SourceWatchdog.h"
#include "StatusItem.h"
#include "StatusNotice.h"
#include "TalkControls.h"
#include "X11Screen.h"

#include <QAbstractButton>
#include <QCursor>
#include <QMenu>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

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
    if (_chat) _chat->chatReceived(QString::fromStdString(text), QString::fromStdString(from));
}

void AppDelegate::showChat() {
    if (!_chat) return;
    _chat->showChat();
}

// ---- pictures ----

void AppDelegate::applyViewState(int32_t state, bool announce) {
    if (_view) {
        _view->applyViewState(state, announce);
        return;
    }
    if (!_screen || !_cam) return;
    const int32_t old = _server->viewMode.load();
    // Screen capture is available on this platform, so a screen mode counts as shared.
    _screen->mode.store(state & 3);
    _server->setChannelShared(0, (state & 3) != 0);
    _cam->mode.store((state & 4) ? 3 : 0);
    _server->setChannelShared(1, (state & 4) != 0);
    _server->viewMode.store(state);
    if (announce && (state & ~old) != 0) {
        _server->announceView();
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

void AppDelegate::askForPermission(const std::string& what, const std::string& pane, const std::string& why) {
    RvLog("permission: " + what + " (" + pane + ") is not granted");
    // While one prompt shows, a refusing subsystem asking again from its timer is dropped.
    if (_permission) _permission->askForPermission(QString::fromStdString(pane), QString::fromStdString(why));
}

void AppDelegate::decideWindow(int tries) {
    if (_main) _main->decideWindow(tries);
}

void AppDelegate::buildStatusItem() {
    _printFlashes = _test;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    _notice = std::make_shared<StatusNotice>(StatusNotice::Hooks{
        [weak](double seconds, std::function<void()> fn) {
            rv::MainQueue::main().after(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)), [weak, fn] {
                if (weak.lock()) fn();
            });
        },
        [weak](const QString& title) {
            if (auto d = weak.lock(); d && d->_item) d->_item->setTitle(title);
        },
        [weak](const QString& text, double seconds) {
            auto d = weak.lock();
            if (!d) return;
            if (d->_printFlashes) std::printf("flash %s\n", text.toUtf8().constData()), std::fflush(stdout);
            if (seconds > 0 && !d->_test) desktopNotice(text, seconds);
        }});
    _item = std::make_shared<TrayStatusItem>();
    _item->setIcon(statusIcon());
    _item->setTitle(_flashText.isEmpty() ? QString() : QStringLiteral(" ") + _flashText);
}

void AppDelegate::buildStatusMenu() {
    // The catalog of sound devices and apps refreshes in the background, so neither the
    // menu nor the 50 Hz step waits on the sound server.
    _catalog = std::make_shared<SourceCatalog>(&SourceCatalog::readPulse);
    _catalog->start();
    std::string error;
    if (std::unique_ptr<ScreenCapture> x11 = openX11Screen(nullptr, error)) {
        ShareableContent content;
        if (x11->shareableContent(content, error)) {
            for (const ShareableDisplay& d : content.displays) {
                _displays.emplace_back(QRect(int(d.frame.x), int(d.frame.y), int(d.frame.width), int(d.frame.height)), d.id);
            }
        }
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto filler = [weak](std::function<void(QMenu*)> AppDelegate::*member) {
        return [weak, member](QMenu* m) {
            if (auto d = weak.lock(); d && ((*d).*member)) ((*d).*member)(m);
        };
    };
    MenuRenderer renderer;
    renderer.onAction = [weak](const MenuRow& row) {
        // Run after the menu has closed, as a click's action would.
        rv::MainQueue::main().post([weak, row] {
            if (auto d = weak.lock()) d->menuAction(row);
        });
    };
    renderer.fillers["_refItem"] = [weak](QMenu* m) {
        if (auto d = weak.lock()) d->fillRefs(m);
    };
    renderer.fillers["meetings"] = filler(&AppDelegate::fillMeetings);
    renderer.fillers["language"] = filler(&AppDelegate::fillLanguages);
    // The language rows keep the language the app was launched with until the relaunch
    // that choosing one performs.
    fillLanguages = [weak, act = renderer.onAction](QMenu* m) {
        auto d = weak.lock();
        if (!d) return;
        MenuRenderer rows;
        rows.onAction = act;
        rows.render(m, languageRows(d->_languageAtLaunch));
    };
    _statusMenu = std::make_shared<StatusMenu>(
        [weak] {
            auto d = weak.lock();
            return d ? d->menuState() : MenuState{};
        },
        std::move(renderer));
    _statusMenu->refresh();
    _item->setMenu(_statusMenu->menu());
    _watchdog = std::make_shared<SourceWatchdog>(
        SourceWatchdog::Capture{[weak] { auto d = weak.lock(); return d && !d->_source.uid().empty(); },
                                [weak] { if (auto d = weak.lock()) d->_source.stop(); },
                                [weak](const std::string& s) { auto d = weak.lock(); return d && d->_source.start(s, 1); },
                                [weak] { auto d = weak.lock(); return d ? d->_source.tapOut() : std::string(); },
                                [weak] { auto d = weak.lock(); return d && d->_source.tapMuted(); },
                                [weak](bool m) { auto d = weak.lock(); return d && d->_source.setLocalMute(m); },
                                [weak] { auto d = weak.lock(); return d ? d->_source.lastTapMs() : int64_t(0); }},
        [](const std::string& line) { RvLog(line); },
        [] {
            return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count());
        });
    _micFollower = std::make_shared<MicFollower>(MicFollower::Hooks{
        [weak](bool on) { if (auto d = weak.lock()) d->_talk.setMicOn(on); },
        [] { return rv::Settings::shared().boolOr("StartMicMuted", false); },
        [](const std::string& line) { RvLog(line); },
        [weak] { if (auto d = weak.lock()) d->toggleShare(); },
        [weak](const QString& text, double seconds) { if (auto d = weak.lock()) d->flash(text, seconds); },
        [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        }});
}

void AppDelegate::finishStatusMenu() {
    if (!_item || !_statusMenu) return;
    _statusMenu->refresh();
    // Without a tray the main window carries the same menu on a button.
    if (!_item->available() && _main) {
        _main->setStatusMenu(statusMenu(), statusIcon());
        RvLog("menu: no system tray; the status menu is on the main window");
    }
    if (_test && std::getenv("RUVOSTREAM_TESTMENU")) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        _menuDriver = std::make_shared<MenuDriver>(MenuDriver::Hooks{
            [weak]() -> QAbstractButton* {
                // The producer opens the app's window, then its menu button.
                auto d = weak.lock();
                if (!d || !d->_main) return nullptr;
                if (!d->_main->visible()) d->_main->showWindow();
                return d->_main->menuButton();
            },
            [weak]() -> QMenu* {
                auto d = weak.lock();
                return d ? d->statusMenu() : nullptr;
            },
            [weak]() -> QMessageBox* {
                auto d = weak.lock();
                return d && d->_prompter ? d->_prompter->current() : nullptr;
            },
            [](const QString& line) {
                std::printf("%s\n", line.toUtf8().constData());
                std::fflush(stdout);
            }});
        _menuDriver->listen(STDIN_FILENO);
    }
}

void AppDelegate::flash(const QString& text, double seconds) {
    _flashText = text;
    if (_notice) {
        _notice->flash(text, seconds);
    } else if (_test && !text.isEmpty()) {
        std::printf("flash %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    }
}

void AppDelegate::popUpRefMenu(void*, void*) {
    // The panel asks from its own view; the menu opens where the pointer is.
    if (!_refMenu) _refMenu = std::shared_ptr<QMenu>(new QMenu(), [](QMenu* m) { delete m; });
    fillRefs(_refMenu.get());
    _refMenu->popup(QCursor::pos());
}

void AppDelegate::popUpSourceMenu(void*, void*) {
    // The same "Stream From" rows as the status menu, over the panel at the pointer.
    const SourceSnapshot catalog = _catalog ? _catalog->snapshot() : SourceSnapshot{};
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    MenuRenderer renderer;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    renderer.onAction = [weak](const MenuRow& row) {
        rv::MainQueue::main().post([weak, row] {
            if (auto d = weak.lock()) d->menuAction(row);
        });
    };
    renderer.render(menu, sourceRows(catalog, _source.uid(), _source.channel(), _source.hearLocally.load()));
    menu->popup(QCursor::pos());
}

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
        // The instance captured now, so the watchdog does not restart it as a new one.
        if (_watchdog) _watchdog->chosen(source, _catalog ? _catalog->snapshot() : SourceSnapshot{},
                                         RefSource::firstInstance(source.substr(4)));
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

void AppDelegate::sourceWatchdog() {
    if (!_watchdog || !_catalog || _wantApp.empty()) return;
    // Muted here while nobody is to hear the app on this computer, or while the B side plays.
    const bool sideB = (_server->abFlags.load() & 3) == 3;
    const bool wantMute = !_source.hearLocally.load() || sideB;
    _watchdog->tick(_wantApp, _catalog->snapshot(), wantMute);
}

void AppDelegate::cacheForStream() {
    const std::string title = sourceTitle().toStdString();
    if (_cacheFeed.refsDue()) {
        _caches->set(title, refListBlob());
    } else {
        _caches->setTitle(title);
    }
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
    _server->setSharing(_test || !_shareURL.empty());
    cacheForStream();
    if (_test || !_micFollower) return;
    const int32_t n = _server->listenerCount.load();
    _micFollower->step(n, _shareChild != 0);
    _micListeners = n;
}

void AppDelegate::setListenerMuted(int32_t id, bool muted) {
    _server->setListenerMuted(id, muted);
    RvLog("listener " + std::to_string(id) + (muted ? " muted" : " unmuted") + " by the studio");
    if (_video) _video->syncVideoWindow();
}

void AppDelegate::listenerJoined(int32_t listening) {
    if (_test) return;
    if (chimeOn()) playJoinChime();
    flash(joinNotice(listening), 4);
}

void AppDelegate::savePassword(const std::string& password) {
    if (!_test) rv::Settings::shared().set("SessionPassword", password);
}
