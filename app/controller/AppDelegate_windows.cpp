// The controller's windows: the video window with the view state, the chat window, the
// prompts and the main window with the studio panel. Made once the picture sharers exist.
#include "AppDelegate.h"

#include "ChatWindow.h"
#include "MainWindow.h"
#include "PanelReadouts.h"
#include "Prompter.h"

#include <QMessageBox>
#include "RuvoStreamView.h"
#include "RvLog.h"
#include "Settings.h"
#include "VideoWindow.h"
#include "ViewState.h"
#include "X11Screen.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The connected displays, the primary one first; none when the desktop cannot be asked.
std::vector<uint32_t> connectedDisplays() {
    std::string error;
    auto screen = openX11Screen(nullptr, error);
    if (!screen) return {};
    ShareableContent content;
    if (!screen->shareableContent(content, error)) return {};
    std::vector<uint32_t> ids;
    for (const auto& d : content.displays) ids.push_back(d.id);
    return ids;
}

bool x11Session() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

}  // namespace

void AppDelegate::makeWindows() {
    rv::Settings* settings = &rv::Settings::shared();
    auto flashFn = [this](const QString& text, double seconds) { flash(text, seconds); };
    PictureSharers sharers{&_screen->mode, &_cam->mode, &_cam->previewWanted,
                           std::getenv("RUVOSTREAM_FAKESCREEN") != nullptr};

    VideoWindow::Deps video;
    video.server = _server.get();
    video.sharers = sharers;
    video.testInstance = _test;
    video.settings = settings;
    video.flash = flashFn;
    _video = std::make_unique<VideoWindow>(std::move(video));

    ViewState::Deps view;
    view.server = _server.get();
    view.sharers = sharers;
    view.testInstance = _test;
    view.screenCaptureAvailable = x11Session();
    view.settings = settings;
    view.displays = connectedDisplays;
    _view = std::make_unique<ViewState>(std::move(view), _video.get());

    ChatWindow::Deps chat;
    chat.sendChat = [server = _server](const std::string& text) { server->sendChat(text); };
    chat.flash = flashFn;
    chat.playSound = [] { QApplication::beep(); };
    chat.testInstance = _test;
    chat.echo = std::getenv("RUVOSTREAM_CHATECHO") != nullptr;
    _chat = std::make_unique<ChatWindow>(std::move(chat));
    _chat->buildChat();

    _prompter = std::make_unique<DialogPrompter>();
    PermissionPrompt::Deps permission;
    permission.prompter = _prompter.get();
    permission.openSoundSettings = desktopSoundSettings();
    permission.relaunch = [this] { relaunch(); };
    _permission = std::make_unique<PermissionPrompt>(std::move(permission));

    MainWindow::Deps main;
    main.server = _server.get();
    main.view = _view.get();
    main.video = _video.get();
    main.launchedAt = _launchedAt;
    main.pluginPresent = [this] { return _server->pluginCount() > 0; };
    main.createPanel = [server = _server]() -> QWidget* { return RuvoStreamCreateView(server); };
    main.testInstance = _test;
    main.settings = settings;
    _main = std::make_unique<MainWindow>(std::move(main));
}

void AppDelegate::panelSnapshot() {
    // A test instance's switch: the main window opens, and each change of the listener count
    // writes the window as PNG (<path without .png>-<count>.png) once the panel has drawn it,
    // then prints the header's pill.
    const char* path = std::getenv("RUVOSTREAM_PANEL_SNAPSHOT");
    if (!_test || !path || !_main) return;
    _main->showWindow();
    const std::string file = path;
    _panelShot = rv::MainQueue::main().every(std::chrono::milliseconds(100), rv::weakStep(weak_from_this(), [file](AppDelegate& d) {
        const int32_t n = d._server->listenerCount.load();
        if (n == d._panelShotListeners) return;
        d._panelShotListeners = n;
        // The panel redraws at 30 Hz: the grab waits for a few of its ticks.
        rv::MainQueue::main().after(std::chrono::milliseconds(300), rv::weakStep(d.weak_from_this(), [file, n](AppDelegate& a) {
            if (!a._main || !a._main->window()) return;
            const QPixmap shot = a._main->window()->grab();
            // One picture per count, so a later change does not overwrite the one a test reads.
            QString name = QString::fromStdString(file);
            if (name.endsWith(QStringLiteral(".png"))) name.chop(4);
            shot.save(name + QStringLiteral("-%1.png").arg(n), "PNG");
            const QString pill = panel::pillText(a._server->connected.load(), n);
            std::printf("panel-header %s listeners=%d\n", pill.toUtf8().constData(), n);
            std::fflush(stdout);
        }));
    }));
}
