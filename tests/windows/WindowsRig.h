// The pieces the view state, the video window and the main window are wired to, as the app
// wires them: a real (not started) server, the two sharers' mode atomics, settings in
// memory.
#pragma once

#include "QtTestApp.h"
#include "Settings.h"
#include "StreamServer.h"
#include "VideoWindow.h"
#include "ViewState.h"

#include <QWidget>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Members are destroyed in reverse order, so the view goes before the video window it points to,
// and both go before the server, settings and atomics they hold pointers to. The callbacks capture
// `this`, so the rig must not be moved.
struct WindowsRig {
    StreamServer server;
    std::atomic<int> screenMode{0};
    std::atomic<int> cameraMode{0};
    std::atomic<bool> previewWanted{false};
    rv::Settings settings;  // in memory
    std::vector<uint32_t> displays{70, 71};
    std::vector<std::pair<QString, double>> flashes;
    std::vector<std::string> logs;
    std::map<int32_t, bool> mutes;
    // The clock stands still until a test changes it; the callback reads the current value on each
    // call.
    double wall = 1000;
    std::unique_ptr<VideoWindow> video;
    std::unique_ptr<ViewState> view;

    explicit WindowsRig(bool testInstance = false, bool signedIn = true) {
        // Qt needs its application object before the first widget exists, so this comes before the
        // windows are made.
        testApp();
        server.accountState.store(signedIn ? 2 : 0);
        PictureSharers sharers{&screenMode, &cameraMode, &previewWanted, false};
        VideoWindow::Deps vd;
        vd.server = &server;
        vd.sharers = sharers;
        vd.testInstance = testInstance;
        vd.settings = &settings;
        vd.flash = [this](const QString& t, double s) { flashes.emplace_back(t, s); };
        vd.log = [this](const std::string& line) { logs.push_back(line); };
        vd.wallSeconds = [this] { return wall; };
        // Looking up an unknown listener adds it as false, so listeners start unmuted.
        vd.listenerMuted = [this](int32_t id) { return mutes[id]; };
        vd.setListenerMuted = [this](int32_t id, bool m) { mutes[id] = m; };
        video = std::make_unique<VideoWindow>(vd);
        ViewState::Deps sd;
        sd.server = &server;
        sd.sharers = sharers;
        sd.testInstance = testInstance;
        sd.settings = &settings;
        sd.displays = [this] { return displays; };
        view = std::make_unique<ViewState>(sd, video.get());
    }
    ~WindowsRig() {
        // The window may not have been created, hence the null check.
        if (video->window()) video->window()->hide();
    }
};
