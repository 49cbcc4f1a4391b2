// The sign-in flows end to end against the accounts stand-in over HTTP: the real client, the
// real main queue and its timers, fakes only for the keychain and the clock of the rules.
#include "AccountFakes.h"
#include "HttpClient.h"
#include "OnlineAccounts.h"
#include "StandIn.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using nlohmann::json;

struct Flow : ::testing::Test {
    // Optional so that a test can shut the service down midway. The order of the members matters:
    // api is built from this url and the client above it, and acc, which holds a pointer to api,
    // is declared last and so destroyed first.
    std::optional<rvtest::StandIn> standIn{std::in_place};
    rv::HttpClient http;
    rv::HttpAccountsApi api{http, standIn->url, std::chrono::milliseconds(3000)};
    rvtest::AccountRig rig;
    std::unique_ptr<rv::AccountService> acc;

    void SetUp() override {
        auto o = rig.options(true);
        o.api = &api;
        o.after = nullptr;  // the main queue's own timers
        o.endpoint = standIn->url;
        acc = std::make_unique<rv::AccountService>(o);
        acc->loadAccount();
        // The password contains &, = and / as well as a UTF-8 letter, so a mistake in the form
        // encoding would make the sign-in fail.
        ASSERT_EQ(standIn->command("user producer@example.com s3cret&=/\xC3\xA9"), "ok");
    }
    bool settled() { return rvtest::runUntil([&] { return !acc->busy(); }); }
    int state() const { return rig.model.accountState.load(); }
    void signInWithPassword() {
        acc->signIn("producer@example.com", "s3cret&=/\xC3\xA9");
        // Checked before the queue runs, so no reply can have been handled yet.
        ASSERT_EQ(state(), 1);
        ASSERT_TRUE(settled());
        ASSERT_EQ(state(), 2);
    }
    // The service no longer knows the token: the next check signs out, keeping the e-mail.
    void loseToken() {
        ASSERT_EQ(standIn->command("revoke all"), "ok");
        // Moves the rig's own clock forward instead of waiting.
        rig.clock += 1;
        acc->checkAccount();
        ASSERT_TRUE(rvtest::runUntil([&] { return state() == 0; }));
    }
};

TEST_F(Flow, PasswordSignInReachesStateTwoWithTheEmail) {
    signInWithPassword();
    EXPECT_EQ(rig.email(), "producer@example.com");
    EXPECT_EQ(rig.note(), "");
    EXPECT_EQ(acc->token().size(), 64u);
    EXPECT_EQ(rig.keychain.saved("producer@example.com"), "s3cret&=/\xC3\xA9");
    const auto logins = standIn->callsOf("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["form"]["device"], "Studio");
    // The token works on the service: the check keeps the account.
    rig.clock += 1;
    acc->checkAccount();
    // The log shows that the request arrived, not that its reply was handled. The 50 ms that
    // follow give the reply time to act, since the state was already 2 and would pass too early.
    ASSERT_TRUE(rvtest::runUntil([&] { return standIn->callsOf("me").size() == 1; }));
    rv::MainQueue::main().runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(state(), 2);
}

TEST_F(Flow, WrongPasswordShowsTheServicesError) {
    acc->signIn("producer@example.com", "wrong");
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(rig.note(), "Wrong email or password.");
    // A refused sign-in must leave no account file behind.
    EXPECT_FALSE(std::filesystem::exists(acc->accountFile()));
}

TEST_F(Flow, AnErrorStatusWithAJsonBodyShowsItsError) {
    ASSERT_EQ(standIn->command("mode 500 x"), "ok");
    acc->signIn("producer@example.com", "s3cret");
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(rig.note(), "x");
}

TEST_F(Flow, BrowserSignInApprovedThroughTheService) {
    acc->browserSignIn(false);
    // The code appears in the note only after the service has answered the request for a link.
    ASSERT_TRUE(rvtest::runUntil([&] { return rig.note().find("Code: ") != std::string::npos; }));
    // Copied now because the note is empty again once the sign-in succeeds; it is compared further
    // down, when the full code can be read from the log.
    const std::string polling = rig.note();
    // A few polls find the link still pending before the "browser" finishes it.
    ASSERT_TRUE(rvtest::runUntil([&] { return standIn->callsOf("link_claim").size() >= 2; }));
    EXPECT_EQ(state(), 0);
    ASSERT_EQ(standIn->command("approve producer@example.com"), "ok");
    ASSERT_TRUE(rvtest::runUntil([&] { return state() == 2; }));
    EXPECT_EQ(rig.email(), "producer@example.com");
    EXPECT_EQ(rig.note(), "");
    EXPECT_TRUE(rig.opened.empty());  // a test setup opens no browser
    const auto claims = standIn->callsOf("link_claim");
    const std::string code = claims.back()["form"]["code"];
    EXPECT_EQ(code.size(), 32u);
    // The note shows the first four characters in capitals: a code starting with ab3d is shown as
    // AB3D. The cast to unsigned char is needed because toupper is undefined for negative values.
    std::string head = code.substr(0, 4);
    for (auto& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(polling, "Finish signing in in your browser, then come back. Code: " + head);
    EXPECT_EQ(claims.back()["form"]["device"], "Studio");
    // Signed in: no more polling.
    const auto n = standIn->callsOf("link_claim").size();
    // n was read after state 2 was reached, so a single poll in these 900 ms would raise the
    // count.
    rv::MainQueue::main().runFor(std::chrono::milliseconds(900));
    EXPECT_EQ(standIn->callsOf("link_claim").size(), n);
}

TEST_F(Flow, BrowserSignInDeniedShowsTheServicesError) {
    acc->browserSignIn(false);
    ASSERT_TRUE(rvtest::runUntil([&] { return standIn->callsOf("link_claim").size() >= 1; }));
    ASSERT_EQ(standIn->command("deny"), "ok");
    ASSERT_TRUE(rvtest::runUntil([&] { return rig.note() == "Sign-in was refused."; }));
    EXPECT_EQ(state(), 0);
}

TEST_F(Flow, RevokedTokenAsksToSignInAgain) {
    signInWithPassword();
    // Makes the rig report a running share, which losing the account must stop exactly once.
    rig.shareRuns = true;
    loseToken();
    EXPECT_EQ(rig.note(), "Please sign in again.");
    EXPECT_EQ(rig.email(), "producer@example.com");
    EXPECT_EQ(rig.shareStops, 1);
    EXPECT_FALSE(std::filesystem::exists(acc->accountFile()));
}

TEST_F(Flow, ServiceDownWithTheSavedPasswordSignsInOffline) {
    signInWithPassword();
    // Kept for comparison: the offline sign-in has no service to ask, yet must bring back this
    // same link.
    const std::string link = acc->remembered()["link"];
    loseToken();
    standIn.reset();  // the service is gone: connections are refused
    // The marker stands for the saved password, so nothing was typed. The address is in capitals
    // on purpose: it must still find the saved account, and the model then shows the saved
    // spelling.
    acc->signIn("PRODUCER@example.com", rv::AccountService::kSavedPasswordMarker);
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), 2);
    EXPECT_TRUE(acc->offline());
    EXPECT_EQ(rig.email(), "producer@example.com");
    EXPECT_EQ(acc->account()["link"], link);
    // An offline sign-in is not written to the account file.
    EXPECT_FALSE(std::filesystem::exists(acc->accountFile()));

    // A typed password other than the saved one does not sign in offline.
    acc->signOut();
    acc->signIn("producer@example.com", "guess");
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(rig.note(), "Could not reach RuvoStream. Check your internet connection.");
}

TEST_F(Flow, SigningInAgainLogsTheOldTokenOutOnTheService) {
    signInWithPassword();
    const std::string first = acc->token();
    // Signs in a second time without signing out, which is what leaves the first token to be given
    // up.
    signInWithPassword();
    EXPECT_NE(acc->token(), first);
    // The sign-in can settle before the logout request arrives, so the test waits for it
    // separately.
    ASSERT_TRUE(rvtest::runUntil([&] { return standIn->callsOf("logout").size() == 1; }));
    EXPECT_EQ(standIn->callsOf("logout")[0]["form"]["token"], first);
}

}  // namespace

namespace {

TEST(OnlineAccounts, RuvostreamApiPointsTheActionsAtItsEndpointOnlyWhenItIsSafe) {
    rvtest::StandIn standIn;
    ASSERT_EQ(standIn.command("user producer@example.com pw"), "ok");
    rvtest::AccountRig rig;  // its folder, and English notes
    // Both variables are set before OnlineAccounts is built, and the second block builds a new one
    // after the address has changed.
    setenv("RUVOSTREAM_ACCOUNT_FILE", (rig.dir / "account.json").c_str(), 1);
    setenv("RUVOSTREAM_API", standIn.url.c_str(), 1);
    {
        rv::OnlineAccounts online({&rig.model});
        EXPECT_TRUE(online.testSetup());
        EXPECT_EQ(online.endpoint(), standIn.url);
        EXPECT_EQ(online.account().accountFile(), rig.dir / "account.json");
        online.account().loadAccount();
        online.account().signIn("producer@example.com", "pw");
        ASSERT_TRUE(rvtest::runUntil([&] { return !online.account().busy(); }));
        EXPECT_EQ(rig.model.accountState.load(), 2);
        EXPECT_EQ(standIn.callsOf("login").size(), 1u);
        // Ends the first sign-in, so the second block starts without an account and its state 0
        // means something.
        online.account().signOut();
    }
    // Plain http to another host would carry the password in the clear: nothing is sent.
    setenv("RUVOSTREAM_API", "http://example.invalid/api.php", 1);
    {
        rv::OnlineAccounts online({&rig.model});
        online.account().loadAccount();
        online.account().signIn("producer@example.com", "pw");
        ASSERT_TRUE(rvtest::runUntil([&] { return !online.account().busy(); }));
        EXPECT_EQ(rig.model.accountState.load(), 0);
        EXPECT_EQ(rig.note(), "Could not reach RuvoStream. Check your internet connection.");
    }
    EXPECT_EQ(standIn.callsOf("login").size(), 1u);
    // The environment belongs to the whole process, so leftover values would reach later tests.
    unsetenv("RUVOSTREAM_API");
    unsetenv("RUVOSTREAM_ACCOUNT_FILE");
}

}  // namespace
