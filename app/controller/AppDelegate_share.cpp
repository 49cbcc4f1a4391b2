// The online share and the DAW session's follow-up, as the controller wires them: the share
// object over the server's model, the upload check, and the once-a-second session tick.
#include "AppDelegate.h"

#include "AccountsApi.h"
#include "AppPaths.h"
#include "MainWindow.h"
#include "OnlineAccounts.h"
#include "RvLog.h"
#include "RvT.h"
#include "Settings.h"
#include "UploadCheck.h"

#include <QClipboard>
#include <QGuiApplication>

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Null means unset. The switches below compare with null, so a variable set to an empty text or to
// "0" still turns them on.
const char* envOf(const char* name) { return std::getenv(name); }

// Wall-clock time with the nanoseconds as a fraction: 5 s and 250000000 ns give 5.25. Unlike a
// steady clock it moves when the system time is changed.
double nowSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

// Built on first use and kept, so the environment switches and forwarding files are read once, and
// later changes to them have no effect in this run.
rv::OnlineShare& AppDelegate::share() {
    if (_share) return *_share;
    const rv::AppPaths& paths = rv::AppPaths::process();
    // The publisher keeps a plain pointer to this client, and the share one to the publisher. They
    // are built in that order, and each must outlive the one that uses it.
    _shareHttp = std::make_unique<rv::HttpClient>();

    // The forwarding settings with the keys the share needs (user, relayKey).
    const bool bundledOnly = envOf("RUVOSTREAM_BUNDLED_FORWARD") != nullptr;
    std::error_code ec;
    // The form with an error code does not throw. If the folder can't be examined, the result is
    // false and the user's file counts as absent.
    const bool userExists = std::filesystem::exists(paths.supportDir() / "forward.json", ec);
    // Whether the file exists is passed on separately from its text, because an empty text alone
    // can't tell an empty file from a missing one.
    const std::string user = userExists ? readSmallFile(paths.supportDir() / "forward.json") : std::string();
    const std::string bundled = readSmallFile(paths.resourceDir() / "forward.json");
    rv::LinkPublisher::Options p;
    p.http = _shareHttp.get();
    p.accountsEndpoint = rv::accounts_web::endpoint(envOf("RUVOSTREAM_API"));
    // The account record the account service holds is the one source of the token and link.
    auto token = [this] { return _online ? _online->account().token() : std::string(); };
    // The publisher and the share get the same callback, not a token, so both see a sign-in or
    // sign-out that happens after they were built.
    p.token = token;
    p.forward = rv::parseForwardRoad(user, userExists, bundled, bundledOnly);
    _publisher = std::make_unique<rv::LinkPublisher>(std::move(p));

    rv::OnlineShare::Options o;
    o.model = _server.get();
    o.publisher = _publisher.get();
    o.resourceDir = paths.resourceDir();
    o.relayServer = envOf("RUVOSTREAM_RELAY") ? envOf("RUVOSTREAM_RELAY") : rv::kDefaultRelayServer;
    o.noRelay = envOf("RUVOSTREAM_NO_RELAY") != nullptr;
    if (!rv::safeEndpoint(o.relayServer)) {
        // The agent would hand the account token to it.
        RvLog("share: relay address refused, it is neither https nor a loopback address");
        // Only the relay is switched off; the share object is still built with the rest of its
        // options.
        o.noRelay = true;
    }
    o.testInstance = _test;
    // The key counts only in a test run; in a normal run the variable is ignored.
    if (const char* key = envOf("RUVOSTREAM_TESTRELAYKEY"); key && _test) o.testRelayKey = key;
    o.fanKey = _fanKey;
    o.autoshare = envOf("RUVOSTREAM_AUTOSHARE") != nullptr;
    o.listenerPort = [this] { return static_cast<int>(_server->listenerPort()); };
    o.accountToken = token;
    o.accountLink = [this] { return _online ? _online->account().link() : std::string(); };
    o.setServerToken = [this](const std::string& token) { _server->setShareToken(token); };
    // With translate set the text is a key for RvT, otherwise it is shown as it stands.
    o.flash = [this](const std::string& text, double seconds, bool translate) {
        flash(translate ? RvT(text.c_str()) : QString::fromStdString(text), seconds);
    };
    o.copyToClipboard = [](const std::string& text) {
        if (QClipboard* board = QGuiApplication::clipboard()) board->setText(QString::fromStdString(text));
    };
    o.stopPictures = [this] { applyViewState(0, true); };
    o.checkUpload = [this] { checkUpload(); };
    // The line is an argument to a fixed format, so a percent sign in it is logged as text and not
    // read as a conversion.
    o.systemLog = [](const std::string& line) {
        ::syslog(LOG_NOTICE, "%s", line.c_str());
        RvLog(line);
    };
    o.log = [](const std::string& line) { RvLog(line); };
    o.printLink = [](const std::string& url) {
        std::printf("%s\n", url.c_str());
        // Output to a pipe is buffered in blocks, so without the flush a program waiting for the
        // link might not see it until much later.
        std::fflush(stdout);
    };
    // Outside a test run micFollowListeners takes a non-empty address as the sign that the session
    // is shared.
    o.shareURLChanged = [this](const std::string& url) { _shareURL = url; };
    _share = std::make_unique<rv::OnlineShare>(std::move(o));
    return *_share;
}

void AppDelegate::checkUpload() {
    if (_test) return;
    std::weak_ptr<AppDelegate> self = weak_from_this();
    rv::runUploadCheck(rv::kNetworkQualityTool, [self](std::optional<double> mbits) {
        // No value means no measurement, and the user is told nothing.
        if (!mbits) return;
        RvLog(rv::fillAdvice("upload check: %.1f Mbit/s", *mbits));
        const auto advice = rv::uploadAdvice(*mbits);
        if (!advice) return;
        const std::string pattern = advice->pattern;
        const double seconds = advice->seconds, v = *mbits;
        // The result may arrive off the main thread, so the flash is posted to the main queue. The
        // step holds the controller weakly and is dropped if it is gone by then.
        rv::MainQueue::main().post(rv::weakStep(self, [pattern, seconds, v](AppDelegate& d) {
            // Translated first and filled in second: the translation is looked up by the pattern,
            // which a number already put in would no longer match.
            d.flash(QString::fromStdString(rv::fillAdvice(RvT(pattern.c_str()).toStdString(), v)), seconds);
        }));
    });
}

void AppDelegate::endSession() {
    if (_online) _online->account().endSession();
}

// Each tick gathers the state into one input, lets the session clock decide, and then carries out
// the answers in a fixed order. The decisions all rest on the values read at the start of the
// tick.
void AppDelegate::watchPlugin() {
    const double now = nowSeconds();
    if (!_session) _session = std::make_unique<rv::SessionClock>(now);
    const int32_t account = _server->accountState.load();
    // Reports only the change into state 2: going from 1 to 2 counts as a sign-in, staying at 2
    // does not.
    if (account == 2 && _lastAccountState != 2) _session->signedInNow(now);
    _lastAccountState = account;

    rv::SessionTickIn in;
    in.now = now;
    in.uploadLevel = _server->pictureDemand().uploadLevel();
    in.pluginPresent = _server->pluginCount() > 0;
    in.signedIn = account == 2;
    in.windowVisible = _main && _main->visible();
    in.listeners = _server->listenerCount.load();
    in.sourceRunning = _source.client() != nullptr;
    in.appSourceWaiting = !_wantApp.empty();
    in.savedSource = _test ? std::string() : rv::Settings::shared().stringOr("sourceDevice", "");
    in.testInstance = _test;
    in.testSetup = envOf("RUVOSTREAM_API") != nullptr;
    const rv::SessionTickOut out = _session->tick(in);

    if (out.uploadChanged) {
        if (out.flashUpload) flash(RvT(rv::uploadLevelText(*out.uploadChanged)), 6);
        RvLog("upload: level " + std::to_string(*out.uploadChanged));
    }
    // A new session starts with pictures and microphone off, so nothing is carried over from the
    // last one. Test runs keep what their switches have set.
    if (out.freshSession && !_test) {
        applyViewState(0, false);
        _talk.setMicOn(false);
        _micListeners = 0;
    }
    if (out.switchToPlugin) {
        // Not remembered: the saved source stays in the settings, which is what lets
        // startSavedSource return to it once the plug-in closes.
        setSourceDevice("", false);
        flash(RvT("Now streaming from the plugin"), 4);
        RvLog("source: the plugin opened, so it streams now (A)");
    }
    if (out.startSavedSource) {
        // Not remembered either, so a device that fails to open now is not erased from the
        // settings.
        setSourceDevice(in.savedSource, false);
        RvLog("source: the plugin closed, back to the standalone's source");
    }
    if (out.pluginClosed) {
        applyViewState(0, false);
        RvLog("session: plugin closed, ending the session");
        if (out.quit) {
            if (quitApplication) quitApplication();
            // Leaves before the last step, so endSession is not called from this tick when the app
            // is to quit.
            return;
        }
    }
    if (out.endSession) endSession();
}
