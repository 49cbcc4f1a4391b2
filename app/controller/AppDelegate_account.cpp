// The controller's account, meetings and session history: it owns the account service, the
// meeting book with its menu and the history, and forwards the bindings' steps to them.
#include "AppDelegate.h"

#include "AccountsApi.h"
#include "AppPaths.h"
#include "History.h"
#include "MainWindow.h"
#include "MeetingBook.h"
#include "MeetingMenu.h"
#include "MeetingText.h"
#include "OnlineAccounts.h"
#include "SessionLifecycle.h"
#include "SessionPasswordDialog.h"
#include "SignInDialog.h"
#include "Settings.h"

#include <QMenu>
#include <QUrl>

#include <cstdlib>

namespace {
// An unset variable gives a null string, since QString must not be confused with a value that was
// set; isEmpty() is true for both unset and empty.
QString envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? QString::fromUtf8(v) : QString();
}
}  // namespace

// The service is built on the first call, and later calls only load the account again. Until then
// the other account steps here find _online null and return without effect.
void AppDelegate::loadAccount() {
    if (!_online) {
        rv::OnlineAccounts::Hooks hooks;
        hooks.model = _server.get();
        hooks.openUrl = rv::openInBrowser;
        hooks.pluginConnected = [this] { return _server->pluginCount() > 0; };
        hooks.shareRunning = [this] { return shareRunning(); };
        hooks.stopShare = [this] {
            // toggleShare would start a share that is not running, so the check makes this hook
            // one that can only stop.
            if (shareRunning()) toggleShare();
        };
        hooks.askSignIn = rv::runSignInDialog;
        _online = std::make_unique<rv::OnlineAccounts>(std::move(hooks));
    }
    _online->account().loadAccount();
}

void AppDelegate::checkAccount() {
    if (_online) _online->account().checkAccount();
}

void AppDelegate::signIn(const std::string& email, const std::string& password) { signInWithPassword(email, password); }

void AppDelegate::signInWithPassword(const std::string& email, const std::string& password) {
    if (_online) _online->account().signIn(email, password);
}

void AppDelegate::signOut() {
    if (_online) _online->account().signOut();
}

void AppDelegate::browserSignIn(bool signUp) {
    if (_online) _online->account().browserSignIn(signUp);
}

// Needs loadAccount to have run, because _online is used directly below, at once for testSetup()
// and later inside the callbacks. The meeting book comes first, since the menu is built on it.
void AppDelegate::makeMeetings() {
    rv::MeetingBook::Options book;
    book.settings = &rv::Settings::shared();
    book.testInstance = _test;
    book.testMeeting = envText("RUVOSTREAM_TESTMEETING");
    book.testPassword = envText("RUVOSTREAM_TESTPASSWORD");
    // Worked out anew at each call, so a sign-in, a sign-out or a new forward link shows in the
    // next meeting link without rebuilding the book.
    book.baseLink = [this] {
        const auto& acct = _online->account();
        const auto& record = acct.account();
        QString link;
        // The record may not be an object, or its link may be absent or null. Reading it as a
        // string would then throw, so each case is ruled out first and the link stays empty.
        if (record.is_object() && record.contains("link") && record["link"].is_string())
            link = QString::fromStdString(record["link"].get<std::string>());
        const QString forwardPublic = _forward ? QString::fromStdString(_forward->publicLink) : QString();
        return rv::meeting::baseLinkFrom(acct.signedIn(), link, forwardPublic, _test,
                                         QString::fromUtf8(rv::accounts_web::kBase) + QStringLiteral("test"));
    };
    book.listenerCount = [this] { return int(_server->listenerCount.load()); };
    book.setSessionPassword = [this](const std::string& p) { _server->setPassword(p); };
    book.flash = [this](const QString& text, double seconds) { flash(text, seconds); };
    book.openUrl = [](const QUrl& url) { rv::openInBrowser(url.toString().toStdString()); };
    // Takes the first receive folder, so the list must hold at least one entry.
    book.calendarDir = std::filesystem::path(receiveFolders().front());
    _meetings = std::make_unique<rv::MeetingBook>(std::move(book));

    rv::MeetingMenu::Options menu;
    // A plain pointer: the book belongs to _meetings and must stay alive as long as the menu uses
    // it.
    menu.book = _meetings.get();
    menu.flash = [this](const QString& text, double seconds) { flash(text, seconds); };
    _meetingMenu = std::make_unique<rv::MeetingMenu>(std::move(menu));

    rv::History::Options history;
    // The visits and the session start come from one visitList() call, so the two belong to the
    // same moment. Two separate reads could straddle a new session.
    history.readVisits = [this] {
        const StreamServer::VisitList visits = _server->visitList();
        return rv::historySnapshot(visits.visits, visits.start);
    };
    history.openUrl = [](const QUrl& url) { rv::openInBrowser(url.toString().toStdString()); };
    // The form starts with the action, followed by the caller's fields in their given order. The
    // reply handler is passed on, so the answer reaches the history directly.
    history.accounts = [this](const std::string& action, const rv::History::Fields& fields, rv::History::Reply done) {
        rv::FormFields form{{"action", action}};
        form.insert(form.end(), fields.begin(), fields.end());
        _online->api().api(form, std::move(done));
    };
    history.token = [this] { return _online->account().token(); };
    // Read once here, unlike the token above, which is asked for at each use and so follows a
    // later sign-in.
    history.apiOverride = _online->testSetup();
    history.accountPage = QString::fromStdString(rv::accounts_web::accountPage());
    history.supportPage = QString::fromUtf8(rv::accounts_web::kBase) + QStringLiteral("support");
    _history = std::make_unique<rv::History>(std::move(history));

    // The status menu's rows that these parts answer. The handlers live in the controller's
    // own map and only the controller calls them, so they may hold `this`.
    fillMeetings = [this](QMenu* menu) { _meetingMenu->fillMeetingsMenu(menu); };
    menuHandlers["showHistory"] = [this](const MenuRow&) { _history->showHistory(); };
    menuHandlers["openHelp"] = [this](const MenuRow&) { _history->openHelp(); };
    menuHandlers["openAccountPage"] = [this](const MenuRow&) { _history->openAccountPage(); };
    menuHandlers["accountAction"] = [this](const MenuRow&) { _online->account().accountAction(); };
    menuHandlers["showWindow"] = [this](const MenuRow&) {
        if (_main) _main->showWindow();
    };
    // share() builds the share object if there is none yet, so this row does not depend on a share
    // having been started before.
    menuHandlers["copyShareURL"] = [this](const MenuRow&) { share().copyShareURL(); };
    menuHandlers["sessionPassword"] = [this](const MenuRow&) {
        // A test run opens the dialog without the user's own saved password.
        const std::string saved = _test ? std::string() : rv::Settings::shared().stringOr("SessionPassword", "");
        // No value means the password stays as it is. An empty text is still an answer and goes
        // through sessionPasswordValue to the model. The slot itself may be unset, and then
        // nothing happens.
        const auto typed = rv::runSessionPasswordDialog(saved, _server->passwordSet.load());
        // The same road as the panel's and the plug-in's password: the model's slot.
        if (typed && _server->changePassword) _server->changePassword(rv::sessionPasswordValue(*typed));
    };
}

// The timer may fire before makeMeetings has built the book, and such a tick is skipped.
void AppDelegate::meetingTick() {
    if (_meetings) _meetings->meetingTick();
}
