// The app's controller: it assembles the engine at launch (server, talkback, the A and B
// sound sources, the two picture sharers), binds every callback slot to itself, arms its
// timers and termination handling, and tears it all down in order at quit. Main thread only,
// except where Bindings.h says otherwise.
//
// The class is shared by the application controller (app/controller) and the online service
// client (app/online): the online client's methods and state live in the marked section
// below, their bodies in their own source files.
#pragma once

#include "ABControl.h"
#include "Bindings.h"
#include "DeviceSource.h"
#include "Dispatch.h"
#include "Forward.h"
#include "ServerScreenLink.h"
#include "ScreenShare.h"
#include "StreamServer.h"
#include "MprisPlayers.h"
#include "Talkback.h"
#include "SourceChoice.h"
#include "StatusMenu.h"
#include "Share.h"             // online share (its own block below)
#include "SessionLifecycle.h"  // online share

#include <QRect>
#include <QString>
#include <QStringList>

class ChatWindow;
class DialogPrompter;
class PermissionPrompt;
class MainWindow;
class VideoWindow;
class ViewState;
namespace rv {
class History;
class MeetingBook;
class MeetingMenu;
class OnlineAccounts;
}  // namespace rv

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;

// A small file's bytes (at most 1 MiB), read close-on-exec; "" when it cannot be read.
std::string readSmallFile(const std::filesystem::path& path);


class AppDelegate final : public rv::ControllerSteps, public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate();
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // How the controller asks the application to end its run loop the ordinary way; set by
    // main before launch. Safe to call at any time (it is posted).
    std::function<void()> quitApplication;

    // ---- application start and end ----
    // The launch steps, in order. False when the server could not start: the launch ended
    // there and the process is to end at once.
    bool applicationDidFinishLaunching(const QStringList& arguments);
    // Lifts the local mutes, stops the sources and the share's child, then tears the engine
    // down in order: timers, both sources, the picture sharers, the server's loop (joined).
    // _talk goes with the controller. Runs once.
    void applicationWillTerminate();
    // A termination signal, read on the main thread.
    void terminationSignal();
    // A later launch asked this one to reopen.
    void applicationShouldHandleReopen();
    // Writes the resume-share marker when a share runs, starts the app again once this
    // process has ended, and quits.
    void relaunch();
    // The language menu's action: "" means the system's language.
    void chooseLanguage(const QString& code);

    bool testInstance() const { return _test; }
    StreamServer& server() { return *_server; }
    const std::optional<ForwardSettings>& forward() const { return _forward; }
    std::vector<std::pair<std::string, std::string>> chatLines() const { return _chatLog; }

    // ---- rv::ControllerSteps: what the bindings hand to the main thread ----
    void savePassword(const std::string& password) override;
    void signIn(const std::string& email, const std::string& password) override;
    void signOut() override;
    void browserSignIn(bool signUp) override;
    void setViewMode(int32_t mode) override;
    void popUpRefMenu(void* view, void* event) override;
    void setListenerMuted(int32_t id, bool muted) override;
    void setRefApp(const std::optional<std::string>& reference) override;
    void setShareDisplay(uint32_t display) override;
    void showVideo() override;
    void showChat() override;
    void popUpSourceMenu(void* view, void* event) override;
    void shareCommand(bool on) override;
    void appendChat(const std::string& text, bool mine) override;
    void checkAccount() override;
    void listenerVideo(int32_t id, const std::string& name, std::optional<std::string> jpeg) override;
    void listenerJoined(int32_t listening) override;
    void chatReceived(const std::string& text, const std::string& from) override;
    void askForPermission(const std::string& what, const std::string& pane, const std::string& why) override;
    void selfPreview(std::shared_ptr<const BgraImage> picture) override;

    // ---- controller steps that the status menu, windows and timers use ----
    // The chat window's line: the label ("" for the studio's own) and the text.
    void appendChatFrom(const std::string& text, const std::string& from);
    // Picture sharing state: the sharers' modes, the server's shared flags, the model's view.
    void applyViewState(int32_t state, bool announce);
    // The A source: "" the plug-in, "app:<identity>", "fake", or a device with its channel.
    void setSourceDevice(const std::string& source, bool remember);
    // The 50 Hz talkback rule: sharing flag, the loop's caches, the microphone by listeners.
    void micFollowListeners();
    // Copies the A source's title and the reference list for the server's loop.
    void cacheForStream();
    // A short notice beside the status item's icon.
    void flash(const QString& text, double seconds);

private:
    template <class F>
    rv::TimerHandle every(int ms, F fn);
    template <class F>
    void postStep(F fn);

    void bindServerSlots();
    void readForward();
    std::vector<std::string> receiveFolders() const;
    std::string makeFanKey() const;
    void listenerLink();

    // Seams of the windows, the status menu, the source watchdog and the A/B control.
    void buildStatusItem();
    void buildStatusMenu();
    void finishStatusMenu();
    void sourceWatchdog();
    void abTick();
    void decideWindow(int reason);
    void showVideoSnapshot(const std::string& path);
    // The app's windows and prompts, made once the picture sharers exist (launch step 19).
    void makeWindows();
    // The meeting book, its menu and the session history (after the account is loaded).
    void makeMeetings();
    // RUVOSTREAM_PANEL_SNAPSHOT (test instance): the main window with the panel, written as PNG
    // (one per listener count) whenever the count changes, and its header text printed.
    void panelSnapshot();

    // ---- launch state ----
    bool _test = false;
    bool _launched = false;
    bool _terminated = false;
    bool _markingArmed = false;  // the termination signal marks a running share (step 23 on)
    double _launchedAt = 0;
    bool _startedForPlugin = false;
    std::string _fanKey;
    std::optional<ForwardSettings> _forward;
    QString _languageAtLaunch;

    // Declared in teardown order, reversed: the talkback outlives the server's loop, the
    // server outlives what feeds it.
    Talkback _talk;
    std::shared_ptr<StreamServer> _server;
    DeviceSource _source;
    DeviceSource _refSource;
    std::unique_ptr<ServerScreenLink> _screenLink;
    std::unique_ptr<ScreenShare> _screen;
    std::unique_ptr<ScreenShare> _cam;

    std::shared_ptr<rv::StreamCaches> _caches = std::make_shared<rv::StreamCaches>();
    std::unique_ptr<rv::Binder> _binder;

    rv::TimerHandle _watch;
    rv::TimerHandle _appWatch;
    rv::TimerHandle _abWatch;
    rv::TimerHandle _meetClock;

    // Source choice, A/B and talkback state.
    std::string _wantApp;
    std::string _refApp;
    bool _refAlwaysLocal = false;
    int32_t _micListeners = 0;
    // The chat window's lines until the window itself exists: (label, text).
    std::vector<std::pair<std::string, std::string>> _chatLog;
    QString _flashText;

    // The windows, in the order they depend on each other; torn down in reverse.
    std::unique_ptr<VideoWindow> _video;
    std::unique_ptr<ViewState> _view;
    std::unique_ptr<ChatWindow> _chat;
    std::unique_ptr<DialogPrompter> _prompter;
    std::unique_ptr<PermissionPrompt> _permission;
    std::unique_ptr<MainWindow> _main;
    rv::TimerHandle _panelShot;
    int32_t _panelShotListeners = -1;

    // ==== status menu, notices, source choice with its watchdog, talkback controls ====
public:
    // The status menu's snapshot of the app, taken when the menu opens.
    MenuState menuState();
    // A click on a status-menu row.
    void menuAction(const MenuRow& row);
    // Rows filled by other parts of the controller; each fills the submenu it is handed.
    // The A/B reference rows ("Reference (B)") are the A/B control's fillRefs.
    std::function<void(QMenu*)> fillMeetings;
    std::function<void(QMenu*)> fillLanguages;
    // Actions of rows that other parts of the controller answer (showWindow, openHelp,
    // openAccountPage, accountAction, sessionPassword, showHistory, copyShareURL, toggleAB,
    // toggleABClient, chooseScreen, stopScreenShare); an unanswered one is logged.
    std::map<std::string, std::function<void(const MenuRow&)>> menuHandlers;
    // The status menu, for a window that carries it where the desktop has no tray.
    QMenu* statusMenu();
    QString statusTitle() const;
    bool chimeOn() const;
    QString sourceTitle();

private:
    void toggleHearLocally();
    void playJoinChime();
    std::vector<MenuScreen> menuScreens();
    // Shared pointers: the types stay incomplete where the controller is torn down.
    std::shared_ptr<class StatusItem> _item;
    std::shared_ptr<class StatusMenu> _statusMenu;
    std::shared_ptr<class StatusNotice> _notice;
    std::shared_ptr<class SourceCatalog> _catalog;
    std::shared_ptr<class SourceWatchdog> _watchdog;
    std::shared_ptr<class MicFollower> _micFollower;
    std::shared_ptr<class MenuDriver> _menuDriver;  // RUVOSTREAM_TESTMENU
    StreamCacheFeed _cacheFeed;
    std::vector<std::pair<QRect, uint32_t>> _displays;  // the capture's displays by frame
    bool _printFlashes = false;
    // ==== end of the status menu's section ====

    // ==== online service client (app/online): account, share, meetings, history ====
    // Its methods are AppDelegate's own; the online client adds its state here.
public:
    void loadAccount();
    void watchPlugin();
    void signInWithPassword(const std::string& email, const std::string& password);
    void toggleShare();
    void meetingTick();
    // A share runs: a share link is known, or the share's child process exists.
    bool shareRunning() const;
    // At quit: withdraw a published link (at most 4 s) and end the share's child (1.5 s).
    void stopShareAtQuit();
    std::string accountFile() const;

private:
    // The account service over the accounts web service; the meetings and the session history.
    std::unique_ptr<rv::OnlineAccounts> _online;
    std::unique_ptr<rv::MeetingBook> _meetings;
    std::unique_ptr<rv::MeetingMenu> _meetingMenu;
    std::unique_ptr<rv::History> _history;
    std::string _shareURL;
    int _shareChild = 0;  // process id of the relay agent or tunnel tool; 0 none

    // ---- online share and the DAW session's follow-up (AppDelegate_share.cpp) ----
private:
    rv::OnlineShare& share();
    void checkUpload();
    void endSession();
    std::unique_ptr<rv::HttpClient> _shareHttp;
    std::unique_ptr<rv::LinkPublisher> _publisher;
    std::unique_ptr<rv::OnlineShare> _share;
    std::unique_ptr<rv::SessionClock> _session;
    int32_t _lastAccountState = 0;
    // ---- end of the online share's block ----
    // ==== end of the online service client's section ====

    // ==== A/B control of player apps (ABControl, MprisPlayers, RefMenu) ====
public:
    // The A/B rules and toggles; made on first use (which also clears capture leftovers).
    ABControl& ab();
    bool startRef();
    // The reference list for the server: the chosen reference, then one line per app.
    std::string refListBlob();
    // Rebuilds the "Reference (B)" submenu; the status menu calls it when it opens.
    void fillRefs(QMenu* menu);

private:
    // Asks the player list again for the reference, the A app and `more`.
    void refreshPlayers(std::vector<std::string> more = {});

    std::unique_ptr<rv::MprisPlayers> _players;
    std::unique_ptr<ABControl> _ab;
    int _abSteps = 0;
    std::shared_ptr<QMenu> _refMenu;  // the panel's pop-up (its deleter is bound where it is made)
    // ==== end of the A/B section ====
};
