/*
 * Runs the application's life from launch to quit on the main thread. The launch builds the server
 * first, binds its callbacks, starts it, then adds the account, picture sharers, windows, timers
 * and finally the sound source, because later steps use what earlier ones made. Launch settings
 * come from the environment or the saved settings, and a test instance mostly bypasses the saved
 * ones. Quitting takes the same objects apart, with the timers first and the server last. A marker
 * file written on quit or relaunch carries a running share over to the next launch.
 */
#include "AppDelegate.h"

#include "AppPaths.h"
#include "ChatWindow.h"
#include "History.h"
#include "MainWindow.h"
#include "MeetingBook.h"
#include "MeetingMenu.h"
#include "OnlineAccounts.h"
#include "Prompter.h"

#include <QMessageBox>
#include "Relaunch.h"
#include "RvLog.h"
#include "RvT.h"
#include "Settings.h"
#include "TermSignal.h"
#include "VideoWindow.h"
#include "ViewState.h"

#include <QCoreApplication>
#include <QFile>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) { return std::getenv(name); }

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings stay valid. A reading of 12 s and 500000000 ns gives 12.5.
double uptimeSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string tr(const char* text) { return RvT(text).toStdString(); }

}  // namespace

std::string readSmallFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    ssize_t n;
    // The size is tested before each read, so reading stops at the first check that finds 1 MiB or
    // more. A read interrupted by a signal is tried again; any other error ends the loop, and the
    // bytes read so far are returned.
    while (out.size() < (1u << 20) && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

AppDelegate::AppDelegate() = default;

// Covers an exit where nobody called the teardown. After an ordinary quit the _terminated flag
// makes this second call return at once.
AppDelegate::~AppDelegate() { applicationWillTerminate(); }

template <class F>
rv::TimerHandle AppDelegate::every(int ms, F fn) {
    // Timers hold the controller weakly: a tick after it is gone does nothing.
    return rv::MainQueue::main().every(std::chrono::milliseconds(ms),
                                       rv::weakStep(weak_from_this(), std::move(fn)));
}

// The step runs from the main queue after the current call has returned, so steps posted during
// launch see the launch finished. Like the timers, it holds the controller weakly.
template <class F>
void AppDelegate::postStep(F fn) {
    rv::MainQueue::main().post(rv::weakStep(weak_from_this(), std::move(fn)));
}

// ---- launch ----

bool AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
    const rv::AppPaths& paths = rv::AppPaths::process();
    rv::Settings& defaults = rv::Settings::shared();
    _test = paths.testInstance();
    // A missing file reads as "", which stands for the system's language. Trimming drops a line
    // end that an editor may have left in the file.
    _languageAtLaunch = QString::fromUtf8(readSmallFile(paths.languageFile())).trimmed();

    // 1.
    _launchedAt = uptimeSeconds();
    _source.role = 2;
    // 2. The termination signal already quits the ordinary way (main reads it); until step
    // 23 it marks nothing.
    _markingArmed = false;

    // 3.
    _server = std::make_shared<StreamServer>();
    _server->setTalkback(&_talk);
    rv::Binder::Context ctx;
    ctx.server = _server.get();
    ctx.talk = &_talk;
    ctx.testInstance = _test;
    ctx.main = &rv::MainQueue::main();
    // shared_from_this() throws unless a shared_ptr already owns the controller, so the launch
    // cannot run on a stack object or from the constructor. The binder keeps only a weak pointer,
    // which avoids an ownership cycle.
    ctx.controller = std::weak_ptr<rv::ControllerSteps>(shared_from_this());
    ctx.caches = _caches;
    ctx.tr = tr;
    _binder = std::make_unique<rv::Binder>(std::move(ctx));
    rv::Binder& b = *_binder;

    // 4.
    b.bindSetTalk();
    if (!_test) _talk.setMicOn(false);
    // 5.
    _server->talkOverPlay.store(true);
    b.bindSetTalkOverPlay();
    // 6.
    std::string password;
    // A test instance takes its password from the environment alone, so it neither reads nor
    // depends on the user's saved one.
    if (_test) {
        password = env("RUVOSTREAM_TESTPASSWORD") ? env("RUVOSTREAM_TESTPASSWORD") : "";
    } else {
        password = defaults.stringOr("SessionPassword", "");
    }
    _server->setPassword(password);
    b.bindChangePassword();
    // 7.
    _fanKey = (_test && env("RUVOSTREAM_TESTFANKEY")) ? std::string(env("RUVOSTREAM_TESTFANKEY")) : makeFanKey();
    _server->setFanKey(_fanKey);
    // 8.
    b.bindChooseMic();
    b.bindChooseOutput();
    b.bindStudioChat();
    b.bindSetOnlineShare();
    b.bindPostChat();
    b.bindListenerChat();
    // 9.
    if (!_test) {
        // The error_code overload keeps a failed removal from throwing, so leftover files cannot
        // stop the launch.
        std::error_code ec;
        fs::remove_all(paths.outboxDir(), ec);
    }
    // 10.
    _server->setReceiveFolders(receiveFolders());
    // 11.
    b.bindOfferFile();
    b.bindFileReceived();
    b.bindTalkDenied(_talk.onDenied);
    // 12.
    if (!_server->start()) {
        // No timer, sharer or window exists yet at this point. The teardown still works after this
        // early end, since resetting an empty pointer does nothing.
        RvLog("server: could not start (ports in use), quitting");
        std::fprintf(stderr, "RuvoStream: the server could not start (ports in use)\n");
        return false;
    }
    listenerLink();
    // 13.
    readForward();
    // 14.
    loadAccount();
    makeMeetings();
    // 15.
    b.bindSignInWithBrowser();
    b.bindSignIn();
    b.bindSignOut();
    b.bindListenerVideo();
    b.bindChooseViewMode();
    b.bindChooseShareDisplay();
    // 16.
    if (!_test) _server->shareDisplay.store(static_cast<uint32_t>(defaults.intOr("shareDisplay", 0)));
    // 17.
    b.bindOpenVideoWindow();
    b.bindOpenChatWindow();
    b.bindIngestConnected();
    // 18.
    _online->startAccountChecks();
    _watch = every(1000, [](AppDelegate& d) { d.watchPlugin(); });
    // 19.
    _screenLink = std::make_unique<ServerScreenLink>(*_server);
    ScreenShare::Options pictures;
    pictures.testPicture = env("RUVOSTREAM_FAKESCREEN") != nullptr;
    // Both sharers report through the one link, which must therefore exist before them and outlive
    // them. The second argument tells them apart: 0 for the screen, 1 for the camera.
    _screen = std::make_unique<ScreenShare>(*_screenLink, 0, pictures);
    _cam = std::make_unique<ScreenShare>(*_screenLink, 1, pictures);
    makeWindows();
    // 20.
    b.bindScreenDenied(_screen->onScreenDenied);
    b.bindCameraDenied(_cam->onCameraDenied);
    b.bindCameraFrame(_cam->onCameraFrame);
    // 21.
    applyViewState(_test ? 1 : 0, false);
    _screen->start();
    _cam->start();
    // 22.
    buildStatusItem();
    // 23. A signal that came before this point belongs to the first handler: it quits
    // without marking, even though main reads it only after the launch.
    _markingArmed = !rv::TermSignal::pending();
    // 24.
    buildStatusMenu();
    // 25.
    b.bindListenerJoined();
    // 26.
    _appWatch = every(2000, [](AppDelegate& d) { d.sourceWatchdog(); });
    // 27.
    b.bindSourceName();
    b.bindChooseSide();
    b.bindPopUpRefMenu();
    b.bindRefList();
    cacheForStream();
    b.bindMuteListener();
    b.bindChooseRef();
    // 28.
    _abWatch = every(20, [](AppDelegate& d) {
        // Both rules share one 20 ms timer, which gives 50 steps a second, and the A/B step runs
        // first in each.
        d.abTick();
        d.micFollowListeners();
    });
    // 29.
    _server->setListenersMaySwitch(_test ? true : !defaults.boolOr("ABClientOff", false));
    _refAlwaysLocal = _test ? false : defaults.boolOr("RefAlwaysLocal", false);
    // 30.
    postStep([](AppDelegate& d) {
        // The variable wins over the saved reference even when it is set but empty; in that case
        // no reference is started.
        const char* ref = env("RUVOSTREAM_REF");
        std::string r = ref ? std::string(ref) : rv::Settings::shared().stringOr("RefApp", "");
        if (!r.empty()) d.setRefApp(r);
    });
    // 31.
    b.bindPopUpSourceMenu();
    // 32.
    _meetClock = every(10000, [](AppDelegate& d) { d.meetingTick(); });
    // The first check is posted now, because the timer alone would leave the meetings unchecked
    // for 10 seconds.
    postStep([](AppDelegate& d) { d.meetingTick(); });
    // 33.
    finishStatusMenu();
    // 34.
    std::string source;
    // The fake source beats both other choices. Whatever is picked here is applied further down
    // with remember set to false, so a source forced by the environment does not replace the saved
    // one.
    if (env("RUVOSTREAM_FAKESOURCE")) {
        source = "fake";
    } else if (_test) {
        source = env("RUVOSTREAM_SOURCE_APP") ? env("RUVOSTREAM_SOURCE_APP") : "";
    } else {
        source = defaults.stringOr("sourceDevice", "");
    }
    // 35.
    if (const char* named = env("RUVOSTREAM_SOURCE_NAMED")) {
        const std::string want = named;
        // The first input device whose name contains the wanted text replaces the source chosen
        // above. The match is case-sensitive.
        for (const auto& device : Talkback::devices(Talkback::Scope::Input)) {
            if (device.name.find(want) != std::string::npos) {
                source = device.uid;
                break;
            }
        }
        std::printf("source-device %s\n", source.empty() ? "(not found)" : source.c_str());
        std::fflush(stdout);
    }
    // 36.
    _source.hearLocally.store(_test ? true : !defaults.boolOr("AppMutedLocally", false));
    // 37.
    if (!source.empty()) setSourceDevice(source, false);
    // 38.
    if (env("RUVOSTREAM_AUTOSHARE")) toggleShare();
    // 39.
    if (const char* snapshot = env("RUVOSTREAM_VIDEO_SNAPSHOT")) {
        // The path is copied into a string that the delayed step owns, so it does not rely on the
        // environment's memory half a second later.
        std::string path = snapshot;
        rv::MainQueue::main().after(std::chrono::milliseconds(500),
                                    rv::weakStep(weak_from_this(), [path](AppDelegate& d) { d.showVideoSnapshot(path); }));
    }
    // 40.
    if (!_test) {
        const fs::path marker = paths.supportDir() / "resume-share";
        std::error_code ec;
        if (fs::exists(marker, ec)) {
            // The marker is removed before the share starts, so one marker resumes a share once
            // and a crash while starting cannot repeat it at every launch.
            fs::remove(marker, ec);
            toggleShare();
        }
    }
    // 41.
    _startedForPlugin = arguments.contains(QStringLiteral("--background"));
    if (_main) _main->setStartedForPlugin(_startedForPlugin);
    // A launch with --background, or a test instance, does not open a window by itself.
    if (!_startedForPlugin && !_test) decideWindow(0);
    panelSnapshot();
    _launched = true;
    return true;
}

std::vector<std::string> AppDelegate::receiveFolders() const {
    if (const char* dir = env("RUVOSTREAM_FILES_DIR")) return {dir};
    if (_test) {
        const char* tmp = env("TMPDIR");
        // An empty TMPDIR counts as unset, so the folder becomes /tmp/RuvoStream-test-files
        // instead of a path relative to the working directory.
        fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
        return {(base / "RuvoStream-test-files").string()};
    }
    std::vector<std::string> out;
    for (const auto& d : rv::AppPaths::process().receiveDirs()) out.push_back(d.string());
    return out;
}

std::string AppDelegate::makeFanKey() const {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues
        // from the bytes already filled until all 16 are there.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char c : bytes) {
        // Each byte becomes two digits, high half first: 0xA7 gives 10 and 7, hence "a7". Sixteen
        // bytes make a key of 32 characters.
        key += kHex[c >> 4];
        key += kHex[c & 15];
    }
    return key;
}

void AppDelegate::listenerLink() {
    // A test instance tells its driver where listeners connect.
    if (!_test) return;
    std::string link;
    {
        // The link is copied under the model's mutex and printed after the lock is released, so
        // slow output cannot hold up the server's loop.
        std::lock_guard lock(_server->modelMutex);
        link = _server->localLink;
    }
    std::printf("listener-link %s\n", link.c_str());
    std::fflush(stdout);
}

void AppDelegate::readForward() {
    const rv::AppPaths& paths = rv::AppPaths::process();
    const bool bundledOnly = env("RUVOSTREAM_BUNDLED_FORWARD") != nullptr;
    const std::string user = bundledOnly ? std::string() : readSmallFile(paths.supportDir() / "forward.json");
    // The bundled file is read only when the user's file gave nothing, so at most one of the two
    // texts handed on is non-empty. An empty user file therefore counts as none.
    const std::string bundled = user.empty() ? readSmallFile(paths.resourceDir() / "forward.json") : std::string();
    _forward = chooseForward(user, bundled, bundledOnly);
}

// ---- termination ----

void AppDelegate::terminationSignal() {
    // Launch step 40 looks for this marker. A signal that arrives before marking is armed just
    // quits, and the next launch resumes nothing.
    if (_markingArmed && shareRunning()) {
        rv::writePrivateFileAtomically(rv::AppPaths::process().supportDir() / "resume-share", "1");
    }
    if (quitApplication) quitApplication();
}

void AppDelegate::applicationWillTerminate() {
    if (_terminated) return;
    // Set before any work, so a call that comes back in during the teardown, or later from the
    // destructor, finds it already done.
    _terminated = true;
    // The timers go first, so no tick touches what is being stopped.
    for (rv::TimerHandle* t : {&_watch, &_appWatch, &_abWatch, &_meetClock, &_panelShot}) t->cancel();
    // The account's own checks and replies stop with it; the windows go before the sharers
    // they point into.
    _history.reset();
    _meetingMenu.reset();
    _meetings.reset();
    _online.reset();
    _main.reset();
    _permission.reset();
    _prompter.reset();
    _chat.reset();
    _view.reset();
    _video.reset();
    // A captured app is heard on this Mac again; then both sources stop.
    _refSource.setLocalMute(false);
    // The mutes are lifted while the sources still run, before the stops below.
    _source.setLocalMute(false);
    _refSource.stop();
    _source.stop();
    stopShareAtQuit();
    // Nothing more is captured or encoded into the server.
    _screen.reset();
    _cam.reset();
    // The loop is joined here, before the talkback it calls and the controller go.
    if (_server) _server->stop();
}

void AppDelegate::applicationShouldHandleReopen() {
    RvLog("app: reopened by a second launch");
    if (_main) _main->applicationShouldHandleReopen();
}

void AppDelegate::relaunch() {
    if (shareRunning()) {
        rv::writePrivateFileAtomically(rv::AppPaths::process().supportDir() / "resume-share", "1");
    }
    // The link leads to the binary that is really running, whatever name or directory it was
    // started from. This overload throws if the link cannot be read.
    const fs::path program = fs::read_symlink("/proc/self/exe");
    const fs::path waiter = program.parent_path() / rv::kRelaunchWaiter;
    std::vector<std::string> args;
    // The first argument is the program's own name and is dropped, because the path is passed
    // separately. A start with --background hands on just that one argument, so the new process
    // starts the same way.
    for (const QString& a : QStringList(QCoreApplication::arguments()).mid(1)) args.push_back(a.toStdString());
    if (!rv::spawnRelaunch(waiter.string(), ::getpid(), program.string(), args)) {
        RvLog("app: could not start the relaunch waiter");
    }
    if (quitApplication) quitApplication();
}

void AppDelegate::chooseLanguage(const QString& code) {
    const rv::AppPaths& paths = rv::AppPaths::process();
    // The directory may not exist yet on a first run, and the language file is written into it.
    rv::AppPaths::makePrivateDir(paths.supportDir());
    std::error_code ec;
    if (!code.isEmpty()) {
        rv::writePrivateFileAtomically(paths.languageFile(), code.toStdString());
    } else {
        fs::remove(paths.languageFile(), ec);
    }
    // The language file is read at launch, so a new choice takes effect through a restart.
    // Choosing the current language again restarts the app too.
    relaunch();
}
