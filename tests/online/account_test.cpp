// The account state, its files and keychain item, and the sign-in flows' rules, over fakes.
#include "AccountFakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using nlohmann::json;
using rvtest::AccountRig;
using rvtest::FakeApi;
using rvtest::signedInReply;

// Parsing without exceptions turns a missing or broken file into a discarded value, so the test
// fails at its own expectations instead of being thrown out.
json readJson(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str(), nullptr, false);
}

void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Signs in with a password through the fake service and answers it.
void passwordSignIn(AccountRig& rig, rv::AccountService& acc, const std::string& email, const std::string& pw,
                    const std::string& token = std::string(64, 't')) {
    // signIn only sends the request; the token, files and saved password come with the answer.
    // Tests of the waiting state therefore call signIn alone.
    acc.signIn(email, pw);
    FakeApi::answer(rig.api.last("login"), signedInReply(email, token));
}

TEST(AccountState, ApplyAccountPublishesWhatTheStateSays) {
    // Each row brings a fresh service into one state and lists what the model must then show. The
    // states seen here are 0 for signed out, 1 while a password sign-in waits for its answer and 2
    // for signed in, online or offline.
    struct Case {
        const char* name;
        std::function<void(AccountRig&, rv::AccountService&)> setup;
        int state;
        const char* email;
        bool savedFlag;
        const char* note;
    };
    const Case cases[] = {
        {"nothing known", [](AccountRig&, rv::AccountService&) {}, 0, "", false, ""},
        {"signed in with a token",
         [](AccountRig& r, rv::AccountService& a) { passwordSignIn(r, a, "a@x.org", "pw"); }, 2, "a@x.org", false, ""},
        {"signed out, remembered e-mail with a saved password",
         [](AccountRig& r, rv::AccountService& a) {
             // The sign-in saves the password; the "signedout" reply then drops the token but
             // keeps the address and the password, so the dialog can offer them again.
             passwordSignIn(r, a, "a@x.org", "pw");
             a.checkAccount();
             FakeApi::answer(r.api.last("me"), {{"signedout", true}});
         },
         0, "a@x.org", true, "Please sign in again."},
        {"waiting for a password sign-in",
         [](AccountRig&, rv::AccountService& a) { a.signIn("b@x.org", "pw"); }, 1, "b@x.org", false, ""},
        {"signed in offline",
         [](AccountRig& r, rv::AccountService& a) {
             passwordSignIn(r, a, "a@x.org", "pw");
             a.checkAccount();
             FakeApi::answer(r.api.last("me"), {{"signedout", true}});
             a.signIn("A@X.org", rv::AccountService::kSavedPasswordMarker);
             FakeApi::answer(r.api.last("login"), {}, false);
         },
         2, "a@x.org", false, ""},
        {"refused password",
         [](AccountRig& r, rv::AccountService& a) {
             a.signIn("c@x.org", "bad");
             // A refused first sign-in leaves no address behind, and the service's own error text
             // becomes the note.
             FakeApi::answer(r.api.last("login"), {{"ok", false}, {"error", "Wrong email or password."}});
         },
         0, "", false, "Wrong email or password."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rv::AccountService acc(rig.options());
        acc.loadAccount();
        c.setup(rig, acc);
        // Read after the setup, because the setup may publish too. The version must then rise by
        // exactly one for one applyAccount call, even when nothing has changed.
        const uint32_t before = rig.model.accountVersion.load();
        acc.applyAccount();
        EXPECT_EQ(rig.model.accountState.load(), c.state);
        EXPECT_EQ(rig.email(), c.email);
        EXPECT_EQ(rig.model.savedPassword.load(), c.savedFlag);
        EXPECT_EQ(rig.note(), c.note);
        EXPECT_EQ(rig.model.accountVersion.load(), before + 1);
    }
}

TEST(AccountState, AShareStopsWhenTheAccountIsGoneButNotWhileSignedIn) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw");
    rig.shareRuns = true;
    acc.applyAccount();
    acc.checkAccount();
    // The reply confirms the account without sending a new token, and the share keeps running.
    FakeApi::answer(rig.api.last("me"), {{"ok", true}, {"account", {{"email", "a@x.org"}}}});
    EXPECT_EQ(rig.shareStops, 0);
    // Checks are throttled: one made 10 s after the last is dropped, as another test here shows,
    // while 31 s is long enough for a new request.
    rig.clock += 31;
    acc.checkAccount();
    FakeApi::answer(rig.api.last("me"), {{"ok", false}, {"signedout", true}});
    EXPECT_EQ(rig.shareStops, 1);
    EXPECT_EQ(rig.model.accountState.load(), 0);
    // A password sign-in puts the state to 1, which stops a share too.
    rig.shareRuns = true;
    // The login is left unanswered, so the second stop comes from sending it. The rig clears
    // shareRuns when a share is stopped, which is why it had to be set again.
    acc.signIn("a@x.org", "pw");
    EXPECT_EQ(rig.shareStops, 2);
}

TEST(AccountFiles, PrivateModesAndContent) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw", std::string(64, 'k'));
    // Both files are for the owner alone, since one holds the token and the other the address. The
    // two folders the service had to create must be closed to others as well, not just the inner
    // one.
    EXPECT_EQ(AccountRig::mode(acc.accountFile()), 0600);
    EXPECT_EQ(AccountRig::mode(acc.rememberFile()), 0600);
    EXPECT_EQ(AccountRig::mode(acc.accountFile().parent_path()), 0700);
    EXPECT_EQ(AccountRig::mode(acc.accountFile().parent_path().parent_path()), 0700);
    EXPECT_EQ(acc.rememberFile().filename(), "account-remember.json");

    const json a = readJson(acc.accountFile());
    EXPECT_EQ(a["token"], std::string(64, 'k'));
    EXPECT_EQ(a["email"], "a@x.org");
    EXPECT_EQ(a["link"], "https://ruvostream.test/l/1");
    EXPECT_TRUE(a["checked"].is_number());
    const json r = readJson(acc.rememberFile());
    EXPECT_EQ(r["email"], "a@x.org");
    // Both files carry the time of the same check, so neither looks newer than the other.
    EXPECT_EQ(r["checked"], a["checked"]);
    // The token stays in the account file only. The remember file can therefore outlast it and
    // still offer the address without granting access.
    EXPECT_FALSE(r.contains("token"));
    EXPECT_EQ(rig.keychain.saved("a@x.org"), "pw");

    // The next launch picks the same account up.
    rv::AccountService next(rig.options());
    // A second service over the same files and keychain plays the next launch. It has made no
    // request, so its token can only have come from the account file.
    next.loadAccount();
    EXPECT_EQ(next.token(), std::string(64, 'k'));
    EXPECT_EQ(rig.model.accountState.load(), 2);
}

TEST(AccountFiles, SignOutRemovesFilesTokenAndSavedPassword) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw", std::string(64, 'k'));
    // The logout request is never answered here: files, token and saved password go at once, so
    // signing out also works without a connection.
    acc.signOut();
    EXPECT_FALSE(std::filesystem::exists(acc.accountFile()));
    EXPECT_FALSE(std::filesystem::exists(acc.rememberFile()));
    EXPECT_FALSE(rig.keychain.saved("a@x.org"));
    ASSERT_NE(rig.api.last("logout"), nullptr);
    // The request still carries the old token, so it has to be put together before the token is
    // cleared.
    EXPECT_EQ(rig.api.last("logout")->get("token"), std::string(64, 'k'));
    EXPECT_EQ(rig.model.accountState.load(), 0);
    EXPECT_EQ(rig.email(), "");
}

TEST(AccountFiles, MalformedOrMistypedFilesAreIgnored) {
    struct Case { const char* account; const char* remember; bool signedIn; const char* email; };
    // The rows cover broken JSON, a wrong top-level type and a wrong field type. In the second,
    // the numeric token spoils the account file and the address comes from the remember file
    // instead. In the last, a good account file is enough even though the other is garbage.
    const Case cases[] = {
        {"{not json", "[1]", false, ""},
        {R"({"token":5,"email":"a@x.org"})", R"({"email":"r@x.org"})", false, "r@x.org"},
        {R"(["token"])", "", false, ""},
        {R"({"token":"abc","email":"a@x.org"})", "garbage", true, "a@x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        AccountRig rig;
        rv::AccountService acc(rig.options());
        // The files have to be in place before loadAccount, which is what reads them. Their paths
        // come from the service, so the test does not repeat the file names.
        writeText(acc.accountFile(), c.account);
        writeText(acc.rememberFile(), c.remember);
        acc.loadAccount();
        EXPECT_EQ(acc.signedIn(), c.signedIn);
        EXPECT_EQ(rig.email(), c.email);
        EXPECT_EQ(rig.model.accountState.load(), c.signedIn ? 2 : 0);
    }
}

TEST(AccountFiles, OfflineSignInDeletesTheAccountFileAndTheNextLaunchOffersTheSavedPassword) {
    AccountRig rig;
    {
        // The inner block ends the first service before the next one starts, as a real restart
        // would; only the files, the keychain and the rig's model carry over.
        rv::AccountService acc(rig.options());
        acc.loadAccount();
        passwordSignIn(rig, acc, "a@x.org", "pw");
        // Signing in again while signed in, with the saved password and no connection, leads to
        // the offline state. That state has no token to keep, so the account file goes.
        acc.signIn("a@x.org", rv::AccountService::kSavedPasswordMarker);
        FakeApi::answer(rig.api.last("login"), {}, false);
        EXPECT_TRUE(acc.offline());
        EXPECT_EQ(rig.model.accountState.load(), 2);
        EXPECT_FALSE(std::filesystem::exists(acc.accountFile()));
    }
    rv::AccountService next(rig.options());
    next.loadAccount();
    // Being offline does not survive the restart. The address is read from the remember file and
    // the flag tells that its password is in the keychain, so the user can sign in again without
    // typing.
    EXPECT_EQ(rig.model.accountState.load(), 0);
    EXPECT_EQ(rig.email(), "a@x.org");
    EXPECT_TRUE(rig.model.savedPassword.load());
}

TEST(Keychain, TheFixedServiceNameKeepsThePasswordAcrossLanguagesAndIsAskedOnlyWhenNeeded) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw");
    acc.checkAccount();
    FakeApi::answer(rig.api.last("me"), {{"signedout", true}});
    // Taken once the signed-out state has settled, so the five calls below must manage with what
    // is already known. A lookup on each would raise the count.
    const int uses = rig.keychain.uses;
    for (int i = 0; i < 5; ++i) acc.applyAccount();
    EXPECT_EQ(rig.keychain.uses, uses);
    EXPECT_TRUE(rig.model.savedPassword.load());

    // Another interface language: the item is found under the same service name.
    std::ofstream(rig.dir / "language") << "de";
    rvi18n::setLanguageFileForTesting((rig.dir / "language").string());
    acc.signIn("a@x.org", rv::AccountService::kSavedPasswordMarker);
    ASSERT_NE(rig.api.last("login"), nullptr);
    // The marker itself is not sent: the service replaces it with the password from the keychain.
    EXPECT_EQ(rig.api.last("login")->get("password"), "pw");
    std::ofstream(rig.dir / "language") << "en";
    rvi18n::setLanguageFileForTesting((rig.dir / "language").string());
}

TEST(Keychain, WithoutASecretServiceNothingIsSavedAndTheMarkerAsksForAPassword) {
    AccountRig rig;
    rig.keychain.available = false;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw");
    // Failing to save the password does not spoil the sign-in; it only means there is nothing to
    // offer later.
    EXPECT_EQ(rig.model.accountState.load(), 2);
    acc.checkAccount();
    FakeApi::answer(rig.api.last("me"), {{"signedout", true}});
    EXPECT_FALSE(rig.model.savedPassword.load());
    acc.signIn("a@x.org", rv::AccountService::kSavedPasswordMarker);
    EXPECT_EQ(rig.note(), "Enter your password.");
    // Looks through what the service wrote for the password as the end of a quoted JSON value, to
    // show that it does not fall back to a file when the keychain is missing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.dir)) {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str().find("pw\""), std::string::npos) << entry.path();
    }
}

TEST(PasswordSignIn, AnotherAddressForgetsTheOldSavedPasswordAndSigningInAgainLogsTheOldTokenOut) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw-a", std::string(64, 'a'));
    // Signing in while still signed in replaces the account. The old token is logged out just
    // once, and the saved password of the first address goes with it.
    passwordSignIn(rig, acc, "b@x.org", "pw-b", std::string(64, 'b'));
    ASSERT_EQ(rig.api.count("logout"), 1u);
    EXPECT_EQ(rig.api.last("logout")->get("token"), std::string(64, 'a'));
    EXPECT_FALSE(rig.keychain.saved("a@x.org"));
    EXPECT_EQ(rig.keychain.saved("b@x.org"), "pw-b");
    EXPECT_EQ(acc.remembered()["email"], "b@x.org");
    EXPECT_EQ(acc.token(), std::string(64, 'b'));
}

TEST(PasswordSignIn, MarkerAndTransportRules) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw");
    // Signing out and in again, then being signed out by the service, leaves a remembered address
    // with a saved password and no token, the state the cases below start from.
    acc.signOut();
    passwordSignIn(rig, acc, "a@x.org", "pw");
    acc.checkAccount();
    FakeApi::answer(rig.api.last("me"), {{"signedout", true}});

    // The marker for another address than the remembered one.
    const auto logins = rig.api.count("login");
    // The saved password belongs to the remembered address alone, so for another one the service
    // asks for a password and sends no request.
    acc.signIn("other@x.org", rv::AccountService::kSavedPasswordMarker);
    EXPECT_EQ(rig.note(), "Enter your password.");
    EXPECT_EQ(rig.api.count("login"), logins);

    // Unreachable with a typed password that is not the saved one: no offline sign-in.
    acc.signIn("a@x.org", "typo");
    // An offline sign-in needs the password to match the saved one, as the service cannot be
    // asked. The mistyped one does not replace it either: the marker still works in the next step.
    FakeApi::answer(rig.api.last("login"), {}, false);
    EXPECT_EQ(rig.model.accountState.load(), 0);
    EXPECT_EQ(rig.note(), "Could not reach RuvoStream. Check your internet connection.");

    // A refusal of the saved password forgets it.
    acc.signIn("a@x.org", rv::AccountService::kSavedPasswordMarker);
    // Without an error text in the reply a general note is shown. A refusal is an answer, unlike a
    // lost connection, so the saved password is known to be wrong and is removed.
    FakeApi::answer(rig.api.last("login"), {{"ok", false}});
    EXPECT_EQ(rig.note(), "Could not sign in.");
    EXPECT_FALSE(rig.keychain.saved("a@x.org"));
    EXPECT_FALSE(rig.model.savedPassword.load());
}

TEST(AccountCheck, ThrottledAndStaleRepliesDropped) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw", std::string(64, '1'));
    acc.checkAccount();
    rig.clock += 10;
    acc.checkAccount();
    EXPECT_EQ(rig.api.count("me"), 1u);
    // The first request stays open while the account changes, which makes its reply stale.
    FakeApi::Call* first = rig.api.last("me");
    // A new account meanwhile: the old token's "signedout" must not sign it out.
    passwordSignIn(rig, acc, "a@x.org", "pw", std::string(64, '2'));
    // The reply is about the token it was sent with, now replaced by the one of twos, so it is
    // dropped.
    FakeApi::answer(first, {{"signedout", true}});
    EXPECT_EQ(acc.token(), std::string(64, '2'));
    EXPECT_EQ(rig.model.accountState.load(), 2);
    // Neither ok nor signedout changes nothing.
    rig.clock += 31;
    acc.checkAccount();
    // A lost connection says nothing about the token and must not sign the user out.
    FakeApi::answer(rig.api.last("me"), {}, false);
    EXPECT_EQ(rig.model.accountState.load(), 2);
}

TEST(BrowserSignIn, CodeChecksPollingAndTimeOut) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();

    // Codes of the wrong length or with characters unfit for an address are refused.
    for (const std::string& code : {std::string(31, 'a'), std::string(31, 'a') + "/", std::string(31, 'a') + "?"}) {
        acc.browserSignIn(false);
        EXPECT_EQ(rig.note(), "Opening your browser…");
        FakeApi::answer(rig.api.last("link_start"), {{"ok", true}, {"code", code}});
        EXPECT_EQ(rig.note(), "Could not start signing in. Try again.");
        // The code is checked before the browser opens, so a refused one never reaches an address.
        EXPECT_TRUE(rig.opened.empty());
    }

    // 4 + 28 makes the 32 characters a code needs. The note shows just the first four, in
    // capitals, for comparing with the page.
    const std::string code = "abcd" + std::string(28, '0');
    acc.browserSignIn(true);
    FakeApi::answer(rig.api.last("link_start"), {{"ok", true}, {"code", code}});
    EXPECT_EQ(rig.note(), "Finish signing in in your browser, then come back. Code: ABCD");
    // Unlike a password sign-in, waiting for the browser leaves the state at 0.
    EXPECT_EQ(rig.model.accountState.load(), 0);
    ASSERT_EQ(rig.opened.size(), 1u);
    EXPECT_EQ(rig.opened[0], "https://ruvostream.com/account?link=" + code + "#signup");

    // Transport failures and pending answers keep polling.
    rig.runTimers();
    FakeApi::answer(rig.api.last("link_claim"), {}, false);
    rig.runTimers();
    EXPECT_EQ(rig.api.last("link_claim")->get("code"), code);
    EXPECT_EQ(rig.api.last("link_claim")->get("device"), "Studio");
    FakeApi::answer(rig.api.last("link_claim"), {{"ok", false}, {"pending", true}});
    // Each round sets exactly one new timer, so the polling neither dies out nor multiplies.
    EXPECT_EQ(rig.timers.size(), 1u);
    // Past the lifetime: the check before the next claim ends it.
    rig.clock += 601;
    // The waiting timer still fires after 601 s, but the age of the code is checked before a claim
    // is sent. The count stays as it was and no further timer is set.
    const auto claims = rig.api.count("link_claim");
    rig.runTimers();
    EXPECT_EQ(rig.api.count("link_claim"), claims);
    EXPECT_EQ(rig.note(), "That sign-in ran out of time. Try again.");
    EXPECT_TRUE(rig.timers.empty());
}

TEST(BrowserSignIn, PasswordSignInStopsPollingAndBrowserSignInWaitsForNoPasswordSignIn) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    acc.browserSignIn(false);
    FakeApi::answer(rig.api.last("link_start"), {{"ok", true}, {"code", std::string(32, 'c')}});
    acc.signIn("a@x.org", "pw");
    // The timer set for the browser sign-in still fires, but the password sign-in has ended that
    // flow, so it sends no claim.
    rig.runTimers();
    EXPECT_EQ(rig.api.count("link_claim"), 0u);
    // Busy: a browser sign-in is ignored.
    acc.browserSignIn(false);
    // The one request is the earlier one: while a login waits for its answer, a new browser
    // sign-in does not even ask for a code.
    EXPECT_EQ(rig.api.count("link_start"), 1u);
    FakeApi::answer(rig.api.last("login"), signedInReply("a@x.org"));
    EXPECT_EQ(rig.model.accountState.load(), 2);
}

TEST(BrowserSignIn, SuccessAsAnotherAddressRemovesTheOldSavedPassword) {
    AccountRig rig;
    rv::AccountService acc(rig.options());
    acc.loadAccount();
    passwordSignIn(rig, acc, "a@x.org", "pw");
    acc.checkAccount();
    FakeApi::answer(rig.api.last("me"), {{"signedout", true}});
    acc.browserSignIn(false);
    FakeApi::answer(rig.api.last("link_start"), {{"ok", true}, {"code", std::string(32, 'c')}});
    rig.runTimers();
    // The claim is answered for another address than the remembered one. The token is kept as
    // after a password sign-in, but there is no new password to save, and the old one must go
    // because its address is no longer remembered.
    FakeApi::answer(rig.api.last("link_claim"), signedInReply("b@x.org", std::string(64, 'b')));
    EXPECT_EQ(rig.model.accountState.load(), 2);
    EXPECT_EQ(rig.email(), "b@x.org");
    EXPECT_FALSE(rig.keychain.saved("a@x.org"));
    EXPECT_EQ(acc.remembered()["email"], "b@x.org");
    EXPECT_TRUE(std::filesystem::exists(acc.accountFile()));
}

TEST(SignInDialog, AnswersLeadToTheirFlows) {
    AccountRig rig;
    auto o = rig.options();
    rv::SignInPrompt shown;
    rv::SignInAnswer answer;
    o.askSignIn = [&](const rv::SignInPrompt& p) { shown = p; return answer; };
    rv::AccountService acc(o);
    acc.loadAccount();
    // The spaces and the line break around the address are cut off before it is sent, as the login
    // request below shows.
    answer = {rv::SignInAnswer::SignIn, "  a@x.org\n", "pw"};
    acc.accountAction();
    EXPECT_EQ(shown.message, "Sign in to RuvoStream");
    EXPECT_EQ(shown.informative, "Use the email and password of your RuvoStream account.");
    ASSERT_NE(rig.api.last("login"), nullptr);
    EXPECT_EQ(rig.api.last("login")->get("email"), "a@x.org");
    FakeApi::answer(rig.api.last("login"), signedInReply("a@x.org"));
    acc.accountAction();  // signed in: signs out
    EXPECT_EQ(rig.model.accountState.load(), 0);
    // Creating an account needs neither address nor password: it only opens the sign-up page, with
    // no code in the address, unlike a browser sign-in.
    answer = {rv::SignInAnswer::CreateAccount, "", ""};
    acc.accountAction();
    EXPECT_EQ(rig.opened.back(), "https://ruvostream.com/account#signup");
}

}  // namespace
