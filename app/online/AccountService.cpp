/*
 * Keeps the account record (acct_) and the remembered one (remember_) in step with their files,
 * the keychain and the status model. The sign-in flows send a request and finish in a callback,
 * which changes the records, saves them and calls applyAccount() to publish the result. Since
 * replies can arrive late, link flows compare their run number with linkRun_, a check compares the
 * token it sent, and acctBusy_ keeps a second password sign-in out. The saved password is filed
 * under the remembered e-mail, so the order of changes to remember_ and the keychain matters
 * throughout.
 */
#include "AccountService.h"

#include "AppPaths.h"
#include "Dispatch.h"
#include "RvT.h"
#include "Settings.h"

#include <QString>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace rv {
namespace {

using nlohmann::json;

std::string tr(const char* english) { return RvT(english).toStdString(); }

// Gives a null value for a file that is missing, unparsable or not an object; parsing with
// exceptions off keeps a damaged file from stopping the start-up.
json readObject(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return json();
    std::stringstream ss;
    ss << in.rdbuf();
    json j = json::parse(ss.str(), nullptr, false);
    return j.is_object() ? j : json();
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

std::string textOr(const json& obj, const char* key, const std::string& fallback = {}) {
    return jsonText(obj, key).value_or(fallback);
}

// Returns the JSON value itself, so an integer stays an integer and a fraction keeps its digits
// when it is copied between records.
json numberOr0(const json& obj, const char* key) {
    if (obj.is_object())
        if (auto it = obj.find(key); it != obj.end() && it->is_number()) return *it;
    return 0;
}

}  // namespace

AccountService::AccountService(Options options) : o_(std::move(options)) {
    accountFile_ = o_.accountFile.empty() ? defaultAccountFile() : o_.accountFile;
    rememberFile_ = o_.rememberFile.empty() ? rememberFileFor(accountFile_) : o_.rememberFile;
}

std::filesystem::path AccountService::defaultAccountFile() {
    // An empty variable counts as unset.
    if (const char* env = std::getenv("RUVOSTREAM_ACCOUNT_FILE"); env && *env) return env;
    return AppPaths::process().supportDir() / "account.json";
}

// For example "account.json" becomes "account-remember.json" in the same folder.
std::filesystem::path AccountService::rememberFileFor(const std::filesystem::path& accountFile) {
    std::filesystem::path p = accountFile;
    p.replace_extension();
    return p.string() + "-remember.json";
}

double AccountService::now() const {
    if (o_.now) return o_.now();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void AccountService::after(std::chrono::milliseconds ms, std::function<void()> fn) {
    if (o_.after) o_.after(ms, std::move(fn));
    else MainQueue::main().after(ms, std::move(fn));
}

// The weak pointer expires when alive_ is destroyed with the service, so the raw self pointer is
// used only while the lock succeeds. The check suffices because callbacks and destruction share
// the main thread.
std::function<void()> AccountService::guarded(std::function<void(AccountService&)> fn) {
    return [life = std::weak_ptr<char>(alive_), self = this, fn = std::move(fn)] {
        if (life.lock()) fn(*self);
    };
}

// The same guard for a service reply, passing on the JSON and whether the request got through.
AccountsApi::Done AccountService::guardedReply(std::function<void(AccountService&, const json&, bool)> fn) {
    return [life = std::weak_ptr<char>(alive_), self = this, fn = std::move(fn)](const json& r, bool ok) {
        if (life.lock()) fn(*self, r, ok);
    };
}

void AccountService::setNote(std::optional<std::string> text) { acctNote_ = std::move(text); }

// Called on each successful sign-in, online or offline, so the times and the plug-in state of an
// earlier session don't carry over.
void AccountService::resetSessionClock() {
    signedAt_ = now();
    pluginSeen_ = o_.pluginConnected ? o_.pluginConnected() : false;
    pluginGoneAt_ = 0;
}

std::string AccountService::rememberedEmail() const { return textOr(remember_, "email"); }

// An offline sign-in has no token, so code that needs to talk to the service must test token()
// rather than this.
bool AccountService::signedIn() const { return !token().empty() || offline_; }

std::string AccountService::token() const { return textOr(acct_, "token"); }

std::string AccountService::link() const { return textOr(acct_, "link"); }

std::chrono::milliseconds AccountService::pollInterval() const {
    return std::chrono::milliseconds(o_.testSetup ? 400 : 2000);
}

double AccountService::checkThrottle() const { return o_.testSetup ? 0.5 : 30.0; }

// ---- files and keychain

void AccountService::loadAccount() {
    acct_ = json::object();
    remember_ = json::object();
    // The remembered record is loaded on its own, so the e-mail can still be offered when no
    // account is signed in.
    if (json r = readObject(rememberFile_); r.is_object()) remember_ = std::move(r);
    signedAt_ = now();
    // An account file without a token is ignored as a whole, which leaves the app signed out.
    if (json a = readObject(accountFile_); a.is_object() && jsonText(a, "token")) acct_ = std::move(a);
    applyAccount();
}

void AccountService::saveAccount() {
    // The file exists for a token's sake: without one, signed out or offline, it is removed. The
    // error code overload keeps a file that is already gone from throwing.
    if (!token().empty()) {
        writePrivateFileAtomically(accountFile_, acct_.dump());
    } else {
        std::error_code ec;
        std::filesystem::remove(accountFile_, ec);
    }
}

void AccountService::saveRemember() { writePrivateFileAtomically(rememberFile_, remember_.dump()); }

std::optional<std::string> AccountService::savedPassword() {
    const std::string email = rememberedEmail();
    if (email.empty() || !o_.keychain) return std::nullopt;
    auto pw = o_.keychain->find(kKeychainService, email);
    // The lookup also fills the cache that hasSavedPassword() reads, so publishing the state
    // doesn't have to ask the keychain each time.
    savedKnownFor_ = email;
    savedKnown_ = pw && !pw->empty();
    return pw;
}

void AccountService::setSavedPassword(const std::optional<std::string>& password) {
    // The entry belongs to the remembered e-mail at the moment of the call. Clear an old password
    // before remember_ changes, and store a new one after; with no remembered e-mail nothing
    // happens.
    const std::string email = rememberedEmail();
    if (email.empty()) return;
    bool stored = false;
    if (o_.keychain) stored = o_.keychain->replace(kKeychainService, email, tr(kKeychainService), password);
    savedKnownFor_ = email;
    // True only when the keychain took a non-empty password, so passing no password records that
    // none is saved.
    savedKnown_ = stored && password && !password->empty();
}

bool AccountService::hasSavedPassword() {
    const std::string email = rememberedEmail();
    if (email.empty()) return false;
    // The cached answer holds for one address; a different e-mail leads to a fresh lookup.
    if (savedKnownFor_ && *savedKnownFor_ == email) return savedKnown_;
    return savedPassword().has_value() && savedKnown_;
}

// Missing fields become empty text and the token is left alone, so callers set or keep it
// themselves. A reply without an account object changes nothing.
void AccountService::takeAccount(const json& account) {
    if (!account.is_object()) return;
    acct_["email"] = textOr(account, "email");
    acct_["link"] = textOr(account, "link");
    acct_["checked"] = now();
}

void AccountService::applyAccount() {
    const bool in = signedIn();
    // While a sign-in runs, the address being tried is shown; signed out, the remembered one is.
    const json& source = in || acctBusy_ ? acct_ : remember_;
    const std::string email = textOr(source, "email");
    const bool saved = in ? false : hasSavedPassword();
    // 0 is signed out, 1 a sign-in under way, 2 signed in. Busy wins over signed in, and it hides
    // the note.
    int32_t state = acctBusy_ ? 1 : (in ? 2 : 0);
    const std::string note = acctBusy_ ? std::string() : acctNote_.value_or("");
    if (StreamStatus* m = o_.model) {
        m->savedPassword.exchange(saved);
        {
            // The texts need the mutex because they can't be exchanged atomically. The version is
            // raised last, after the new values are in place.
            std::lock_guard lock(m->modelMutex);
            m->savedEmail = email;
            m->signInNote = note;
        }
        m->accountState.exchange(state);
        m->accountVersion.fetch_add(1);
    }
    // A share needs state 2, so starting a new password sign-in (state 1) stops a running share as
    // well.
    if (state != 2 && o_.shareRunning && o_.shareRunning() && o_.stopShare) o_.stopShare();
}

// ---- browser sign-in

void AccountService::browserSignIn(bool signUp) {
    if (acctBusy_ || !token().empty()) return;
    // A new number retires earlier link attempts: their callbacks still hold the old one and
    // return without touching anything.
    const std::uint64_t run = ++linkRun_;
    linkCode_.reset();
    setNote(tr("Opening your browser…"));
    applyAccount();
    o_.api->api({{"action", "link_start"}}, guardedReply([run, signUp](AccountService& s, const json& r, bool ok) {
        if (run != s.linkRun_) return;
        if (!ok) {
            s.setNote(tr("Could not reach RuvoStream. Check your internet connection."));
            s.applyAccount();
            return;
        }
        const auto code = jsonText(r, "code");
        // The code goes into a browser address: only the expected shape is let through.
        if (jsonTrue(r, "ok") && code && accounts_web::isLinkCode(*code)) {
            s.linkCode_ = *code;
            s.linkUntil_ = s.now() + kLinkLifetime;
            // The first four characters, in capitals, let the producer compare the note with the
            // browser: "ab12…" shows as AB12. The cast to unsigned char is needed because toupper
            // is undefined for negative values.
            std::string head = code->substr(0, 4);
            for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            s.setNote(RvT(QString::fromStdString("Finish signing in in your browser, then come back. Code: " + head))
                          .toStdString());
            s.applyAccount();
            if (!s.o_.testSetup && s.o_.openUrl)
                s.o_.openUrl(accounts_web::browserSignInPage(s.o_.endpoint, *code, signUp));
            // Polling starts after the browser is asked to open, and the first claim goes out one
            // poll interval later.
            s.pollLink(run);
            return;
        }
        s.setNote(jsonText(r, "error").value_or(tr("Could not start signing in. Try again.")));
        s.applyAccount();
    }));
}

// Waits once, sends one claim, and calls itself again while the answer is pending, so two claims
// of one run never overlap. At 2 s a poll, the 600 s lifetime allows fewer than 300 claims.
void AccountService::pollLink(std::uint64_t run) {
    after(pollInterval(), guarded([run](AccountService& s) {
        // Ends quietly when another attempt took over, the code was dropped or a token has arrived
        // meanwhile.
        if (run != s.linkRun_ || !s.linkCode_ || !s.token().empty()) return;
        if (s.now() > s.linkUntil_) {
            s.linkCode_.reset();
            s.setNote(tr("That sign-in ran out of time. Try again."));
            s.applyAccount();
            return;
        }
        FormFields f{{"action", "link_claim"}, {"code", *s.linkCode_}, {"device", s.o_.deviceName}};
        s.o_.api->api(f, s.guardedReply([run](AccountService& s, const json& r, bool ok) {
            // Tested again, because the run may have been replaced while the claim was on its way.
            if (run != s.linkRun_ || !s.linkCode_) return;
            // A lost connection isn't final: polling goes on until linkUntil_ passes.
            if (!ok) return s.pollLink(run);
            const auto token = jsonText(r, "token");
            if (jsonTrue(r, "ok") && token) {
                s.linkCode_.reset();
                s.offline_ = false;
                const std::string previous = s.rememberedEmail();
                s.acct_["token"] = *token;
                s.takeAccount(r.contains("account") ? r["account"] : json());
                s.setNote(std::nullopt);
                // Must come before remember_ is replaced, since the password is looked up under
                // the old e-mail. The same address in other capitals keeps its password.
                if (!sameIgnoringCase(previous, textOr(s.acct_, "email"))) s.setSavedPassword(std::nullopt);
                s.remember_ = {{"email", textOr(s.acct_, "email")},
                               {"link", textOr(s.acct_, "link")},
                               {"checked", numberOr0(s.acct_, "checked")}};
                s.saveRemember();
                s.resetSessionClock();
                s.saveAccount();
                s.applyAccount();
                return;
            }
            if (jsonTrue(r, "pending")) return s.pollLink(run);
            s.linkCode_.reset();
            s.setNote(jsonText(r, "error").value_or(tr("That sign-in ran out of time. Try again.")));
            s.applyAccount();
        }));
    }));
}

// ---- password sign-in

void AccountService::signIn(const std::string& email, const std::string& typed) {
    if (acctBusy_) return;
    // Retires a browser sign-in still polling, so its late reply can't overwrite the account set
    // here.
    ++linkRun_;
    linkCode_.reset();
    std::optional<std::string> saved;
    // The saved password is fetched only for the address it belongs to.
    if (sameIgnoringCase(email, rememberedEmail())) saved = savedPassword();
    std::string password = typed;
    // The marker stands for the saved password without the typed field holding it. With another
    // address there is none, so the empty result asks for a password below.
    if (password == kSavedPasswordMarker) password = saved.value_or("");
    if (password.empty()) {
        setNote(tr("Enter your password."));
        applyAccount();
        return;
    }
    // Signing in again while signed in: the old token is given up first, so it does not
    // stay valid on the service with nothing left here to sign it out.
    if (const std::string old = token(); !old.empty()) {
        // The answer is ignored and the callback captures nothing, so it needs no guard.
        o_.api->api({{"action", "logout"}, {"token", old}}, [](const json&, bool) {});
        acct_ = json::object();
        saveAccount();
    }
    acctBusy_ = true;
    offline_ = false;
    setNote(std::nullopt);
    acct_["email"] = email;
    // Publishes the busy state before the request, with the new address already in acct_.
    applyAccount();
    FormFields f{{"action", "login"}, {"email", email}, {"password", password}, {"device", o_.deviceName}};
    o_.api->api(f, guardedReply([email, password, saved](AccountService& s, const json& r, bool ok) {
        s.acctBusy_ = false;
        const auto token = jsonText(r, "token");
        // Also true when the producer typed the very password that is saved, not just for the
        // marker.
        const bool usedSaved = saved && !saved->empty() && *saved == password;
        if (ok && jsonTrue(r, "ok") && token) {
            s.acct_["token"] = *token;
            s.takeAccount(r.contains("account") ? r["account"] : json());
            s.setNote(std::nullopt);
            std::string newEmail = textOr(s.acct_, "email");
            if (newEmail.empty()) newEmail = email;
            // Another address than the remembered one: its saved password goes with it.
            if (s.rememberedEmail() != newEmail) s.setSavedPassword(std::nullopt);
            s.remember_ = {{"email", newEmail},
                           {"link", textOr(s.acct_, "link")},
                           {"checked", numberOr0(s.acct_, "checked")}};
            // Stored only now that remember_ holds the new e-mail; a line earlier it would be
            // filed under the old one.
            s.setSavedPassword(password);
            s.saveRemember();
            s.resetSessionClock();
            s.saveAccount();
            s.applyAccount();
            return;
        }
        // With no connection, a password equal to the saved one is enough to work offline. The
        // record is filled from remember_ and has no token, so saveAccount() removes the account
        // file.
        if (!ok && usedSaved) {
            s.offline_ = true;
            s.acct_["email"] = textOr(s.remember_, "email");
            s.acct_["link"] = textOr(s.remember_, "link");
            s.acct_["checked"] = numberOr0(s.remember_, "checked");
            s.setNote(std::nullopt);
            s.resetSessionClock();
            s.saveAccount();
            s.applyAccount();
            return;
        }
        s.acct_.erase("token");
        if (!ok) {
            s.setNote(tr("Could not reach RuvoStream. Check your internet connection."));
        } else {
            // The service answered and refused the saved password, so it is forgotten and won't be
            // offered again. A mistyped password leaves the saved one in place.
            if (usedSaved) {
                s.setSavedPassword(std::nullopt);
                s.saveRemember();
            }
            s.setNote(jsonText(r, "error").value_or(tr("Could not sign in.")));
        }
        s.saveAccount();
        s.applyAccount();
    }));
}

// ---- check and sign-out

void AccountService::checkAccount() {
    const std::string sent = token();
    if (sent.empty() || acctBusy_) return applyAccount();
    // Frequent calls merely publish the state again: after a request at 100 s, the next goes out
    // from 130 s on. A failed request counts too, as the time is set before sending.
    if (now() - acctAsked_ < checkThrottle()) return applyAccount();
    acctAsked_ = now();
    o_.api->api({{"action", "me"}, {"token", sent}}, guardedReply([sent](AccountService& s, const json& r, bool ok) {
        // The reply speaks for the token it was sent with; after a sign-out or a new sign-in it is
        // dropped.
        if (s.token() != sent) return;
        if (ok && jsonTrue(r, "ok")) {
            s.takeAccount(r.contains("account") ? r["account"] : json());
            s.setNote(std::nullopt);
            s.saveAccount();
            s.remember_["checked"] = numberOr0(s.acct_, "checked");
            s.saveRemember();
        } else if (ok && jsonTrue(r, "signedout")) {
            s.acct_.erase("token");
            s.setNote(tr("Please sign in again."));
            s.saveAccount();
        }
        s.applyAccount();
    }));
}

void AccountService::signOut() {
    // The token is copied out before acct_ is emptied, since the logout request needs it.
    if (const std::string t = token(); !t.empty())
        o_.api->api({{"action", "logout"}, {"token", t}}, [](const json&, bool) {});
    acct_ = json::object();
    offline_ = false;
    setNote(std::nullopt);
    // Before remember_ is emptied: without the e-mail, setSavedPassword() returns at once and the
    // password would stay in the keychain.
    setSavedPassword(std::nullopt);
    remember_ = json::object();
    std::error_code ec;
    std::filesystem::remove(rememberFile_, ec);
    saveAccount();
    applyAccount();
}

void AccountService::endSession() {
    if (o_.shareRunning && o_.shareRunning() && o_.stopShare) o_.stopShare();
    if (const std::string t = token(); !t.empty())
        o_.api->api({{"action", "logout"}, {"token", t}}, [](const json&, bool) {});
    acct_ = json::object();
    offline_ = false;
    setNote(std::nullopt);
    saveAccount();
    // With acct_ empty this publishes state 0 and the remembered e-mail, ready for the next
    // sign-in.
    applyAccount();
}

void AccountService::accountAction() {
    if (signedIn()) return signOut();
    if (!o_.askSignIn) return;
    SignInPrompt prompt;
    prompt.message = tr("Sign in to RuvoStream");
    // The last note, such as a refused sign-in, takes the place of the general hint.
    prompt.informative = acctNote_ && !acctNote_->empty() ? *acctNote_
                                                         : tr("Use the email and password of your RuvoStream account.");
    prompt.email = rememberedEmail();
    prompt.password = savedPassword().value_or("");
    const SignInAnswer a = o_.askSignIn(prompt);
    if (a.choice == SignInAnswer::SignIn) {
        // Spaces around the e-mail are cut, but the password is passed on exactly as given. If
        // either is empty, nothing is sent.
        std::string email = QString::fromStdString(a.email).trimmed().toStdString();
        if (!email.empty() && !a.password.empty()) signIn(email, a.password);
    } else if (a.choice == SignInAnswer::CreateAccount) {
        if (o_.openUrl) o_.openUrl(accounts_web::accountPage("#signup"));
    }
}

}  // namespace rv
