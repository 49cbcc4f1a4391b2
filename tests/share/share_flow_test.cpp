// The online share's flow with its children: small fake tools by path for the fallback
// table and the stop rules, the accounts stand-in for publishing, and the real relay
// (`rvrelay serve -plain` and its agent) on loopback for the relay road; and the end of an
// account session with a share running, over the account service that owns the token.
#include "AccountFakes.h"
#include "ChildProcess.h"
#include "Share.h"
#include "StandIn.h"
#include "UploadCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/syscall.h>

namespace fs = std::filesystem;
using namespace rv;
using rvtest::runUntil;
using Clock = std::chrono::steady_clock;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A resource folder holding the named tools (links to the fakes, or to a real program).
struct Resources {
    fs::path dir;
    explicit Resources(std::vector<std::pair<std::string, fs::path>> tools) {
        char tmpl[] = "/tmp/rv-share-XXXXXX";
        dir = ::mkdtemp(tmpl);
        for (auto& [name, target] : tools) fs::create_symlink(target, dir / name);
    }
    ~Resources() { fs::remove_all(dir); }
};

const fs::path kFakes = RV_SHARE_FAKES;

struct Flashes {
    std::vector<std::pair<std::string, double>> shown;
    std::vector<bool> translated;
    std::string last() const { return shown.empty() ? "" : shown.back().first; }
};

// One share over a model, with every hook recorded.
struct Rig {
    StreamStatus model;
    Flashes flashes;
    std::string serverToken, clipboard;
    std::vector<std::string> systemLog, logLines;
    int uploadChecks = 0, pictureStops = 0;
    std::string token;  // the account token
    std::function<std::string()> tokenSource;  // when set, the token comes from here instead
    std::string accountLink = "https://ruvostream.test/l/acct-7";
    HttpClient http;
    std::unique_ptr<LinkPublisher> publisher;
    std::unique_ptr<OnlineShare> share;

    Rig(const fs::path& resources, bool noRelay = false, std::string apiUrl = "http://127.0.0.1:9/api.php",
        std::string relay = "http://127.0.0.1:9") {
        model.accountState.store(2);
        publisher = std::make_unique<LinkPublisher>(
            LinkPublisher::Options{&http, apiUrl, [this] { return accountToken(); }, std::nullopt});
        OnlineShare::Options o;
        o.model = &model;
        o.publisher = publisher.get();
        o.resourceDir = resources;
        o.relayServer = relay;
        o.noRelay = noRelay;
        o.fanKey = std::string(32, 'f');
        o.listenerPort = [] { return 9420; };
        o.accountToken = [this] { return accountToken(); };
        o.accountLink = [this] { return accountLink; };
        o.setServerToken = [this](const std::string& t) { serverToken = t; };
        o.flash = [this](const std::string& t, double s, bool tr) {
            flashes.shown.emplace_back(t, s);
            flashes.translated.push_back(tr);
        };
        o.copyToClipboard = [this](const std::string& t) { clipboard = t; };
        o.stopPictures = [this] { ++pictureStops; };
        o.checkUpload = [this] { ++uploadChecks; };
        o.systemLog = [this](const std::string& l) { systemLog.push_back(l); };
        o.log = [this](const std::string& l) { logLines.push_back(l); };
        share = std::make_unique<OnlineShare>(o);
    }
    std::string accountToken() const { return tokenSource ? tokenSource() : token; }
    int state() const { return model.onlineShareState.load(); }
    std::string link() {
        std::lock_guard lock(model.modelMutex);
        return model.shareLinkText;
    }
};

struct Env {
    std::string name;
    Env(std::string n, const std::string& v) : name(std::move(n)) { ::setenv(name.c_str(), v.c_str(), 1); }
    ~Env() { ::unsetenv(name.c_str()); }
};

const std::regex kTokenRe("[abcdefghjkmnpqrstuvwxyz23456789]{16}");

}  // namespace

TEST(ChildProcess, ReportsStatusSignalAndStartFailure) {
    std::atomic<int> code{-1};
    std::atomic<bool> signaled{false};
    ChildSpec spec{"/bin/sh", {"-c", "echo oops >&2; exit 7"}};
    std::string err;
    std::atomic<bool> sawErr{false};
    auto c = ChildProcess::start(spec, {[&](std::string_view s) { sawErr = sawErr || s.find("oops") != s.npos; },
                                        [&](ChildExit e, std::string) { code = e.code; signaled = e.signaled; }});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->waitFor(5000));
    EXPECT_TRUE(runUntil([&] { return code.load() == 7; }));
    EXPECT_FALSE(signaled.load());
    EXPECT_TRUE(sawErr.load());

    auto s = ChildProcess::start({"/bin/sleep", {"30"}}, {nullptr, [&](ChildExit e, std::string) { signaled = e.signaled; }});
    ASSERT_TRUE(s);
    s->terminate();
    EXPECT_TRUE(s->waitFor(5000));
    EXPECT_TRUE(runUntil([&] { return signaled.load(); }));  // reported right after the end
    s->kill();  // after the end: the handle names nobody else

    EXPECT_FALSE(ChildProcess::start({"/nonexistent/tool", {}}, {}, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(ChildProcess::start({"relative/tool", {}}, {}, &err));
}

TEST(ChildProcess, AnOrphanDoesNotOutliveItsParent) {
    // A middle process starts a child through the layer and is killed: the grandchild must go
    // with it. Done with /bin/sh as the parent would not show it, so the test forks itself.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t middle = ::fork();
    if (middle == 0) {
        auto c = ChildProcess::start({"/bin/sleep", {"60"}, {}, false, false}, {});
        int pid = c ? c->pid() : 0;
        (void)!::write(pipefd[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(pipefd[1]);
    int grandchild = 0;
    ASSERT_EQ(::read(pipefd[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(pipefd[0]);
    ASSERT_GT(grandchild, 0);
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(fd, 0);
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the grandchild still runs";
    ::close(fd);
}

TEST(UploadCheckRunner, OneValueFromTheToolOrNothing) {
    const std::string tool = (kFakes / "networkQuality").string();
    struct Row { const char* mode; std::optional<double> want; } rows[] = {
        {"2500000", 2.5}, {"8000000", 8.0}, {"large", std::nullopt}, {"none", std::nullopt}};
    for (auto& r : rows) {
        Env e("FAKE_NQ", r.mode);
        std::atomic<bool> done{false};
        std::optional<double> got = -1;
        ASSERT_TRUE(runUploadCheck(tool, [&](std::optional<double> v) { got = v; done = true; }));
        ASSERT_TRUE(runUntil([&] { return done.load(); })) << r.mode;
        EXPECT_EQ(got, r.want) << r.mode;
    }
    EXPECT_FALSE(runUploadCheck((kFakes / "README").string(), [](std::optional<double>) { FAIL(); }));
    EXPECT_FALSE(runUploadCheck("/nonexistent/networkQuality", [](std::optional<double>) { FAIL(); }));
}

TEST(ShareFlow, FallbackTable) {
    Resources res({{"rvrelay", kFakes / "rvrelay"}, {"cloudflared", kFakes / "cloudflared"}});
    const fs::path record = res.dir / "record.txt";
    Env rec("FAKE_RECORD", record.string());
    struct Row {
        const char* agent;
        bool noRelay;
        bool live;
        const char* linkStart;  // of the share URL when live
        const char* endFlash;   // when not live
        bool fellBack;
    } rows[] = {
        {"link", false, true, "http://relay.test/s/0123456789abcdef/?k=", "", false},
        {"exit4", false, true, "https://quiet-fox-12.trycloudflare.com/?k=", "", true},
        {"exit3", false, false, "", "Couldn't create link", false},
        {"link", true, true, "https://quiet-fox-12.trycloudflare.com/?k=", "", false},
        {"late4", false, false, "", "Sharing stopped", false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(std::string(r.agent) + (r.noRelay ? " no relay" : ""));
        Env mode("FAKE_AGENT", r.agent);
        Rig rig(res.dir, r.noRelay);
        rig.token = std::string(64, 'a');  // a token makes the relay usable; publishing fails (nobody on :9)
        rig.share->toggleShare();
        EXPECT_EQ(rig.state(), 1);
        EXPECT_EQ(rig.flashes.last(), "Creating link…");
        const std::string token = rig.share->token();
        EXPECT_TRUE(std::regex_match(token, kTokenRe));
        EXPECT_EQ(rig.serverToken, token);
        if (r.live) {
            ASSERT_TRUE(runUntil([&] { return rig.state() == 2; }));
            EXPECT_EQ(rig.link(), r.linkStart + token);  // publishing failed: the share URL itself
            EXPECT_EQ(rig.clipboard, rig.link());
            EXPECT_EQ(rig.flashes.last(), "Client link copied");
            EXPECT_EQ(rig.uploadChecks, 1);
            EXPECT_EQ(rig.share->childIsRelay(), !r.fellBack && !r.noRelay);
            EXPECT_EQ(rig.systemLog.size(), r.fellBack ? 1u : 0u);
            const std::string rec = readFile(record);
            if (!r.noRelay) {
                // The token reaches the agent in its environment, never its arguments.
                EXPECT_NE(rec.find("args=agent -server http://127.0.0.1:9 -port 9420\n"), std::string::npos) << rec;
                EXPECT_NE(rec.find("token=" + std::string(64, 'a')), std::string::npos);
                EXPECT_NE(rec.find("fan=" + std::string(32, 'f')), std::string::npos);
            }
            if (r.fellBack || r.noRelay) {
                EXPECT_NE(rec.find("tunnel args=tunnel --no-autoupdate --url http://127.0.0.1:9420"), std::string::npos);
            }
            rig.share->toggleShare();
            EXPECT_EQ(rig.pictureStops, 1);
            ASSERT_TRUE(runUntil([&] { return rig.state() == 0 && !rig.share->childRunning(); }));
            EXPECT_EQ(rig.flashes.last(), "Sharing stopped");
        } else {
            ASSERT_TRUE(runUntil([&] { return rig.state() == 0 && !rig.share->childRunning(); }));
            EXPECT_EQ(rig.flashes.last(), r.endFlash);
            EXPECT_TRUE(rig.systemLog.empty());  // no fallback after a refusal or a link
        }
        EXPECT_EQ(rig.serverToken, "");
        EXPECT_FALSE(rig.share->shareURL());
        fs::remove(record);
    }
}

TEST(ShareFlow, MissingToolsSignedOutAndRepeatedCommands) {
    Resources none({});
    Rig rig(none.dir);
    rig.share->toggleShare();  // no rvrelay: the relay is not available; no tunnel tool either
    EXPECT_EQ(rig.flashes.last(), "Tunnel tool missing");
    EXPECT_FALSE(rig.flashes.translated.back());
    EXPECT_EQ(rig.state(), 0);
    EXPECT_EQ(rig.serverToken, "");

    Resources res({{"rvrelay", kFakes / "rvrelay"}, {"cloudflared", kFakes / "cloudflared"}});
    Rig out(res.dir);
    out.model.accountState.store(0);
    out.share->shareCommand(true);
    EXPECT_EQ(out.flashes.last(), "Sign in to share online");
    EXPECT_FALSE(out.share->childRunning());

    Env mode("FAKE_AGENT", "link");
    Rig on(res.dir);
    on.token = std::string(64, 'a');
    on.share->shareCommand(true);
    on.share->shareCommand(true);  // a link is being made: nothing more
    ASSERT_TRUE(runUntil([&] { return on.state() == 2; }));
    const auto copies = on.flashes.shown.size();
    on.share->shareCommand(true);  // live: copies the link again
    EXPECT_EQ(on.flashes.shown.size(), copies + 1);
    EXPECT_EQ(on.flashes.last(), "Client link copied");
    on.share->shareCommand(false);
    ASSERT_TRUE(runUntil([&] { return on.state() == 0; }));
    on.share->toggleShare();  // a new share: a new token, a new upload check
    ASSERT_TRUE(runUntil([&] { return on.state() == 2; }));
    EXPECT_EQ(on.uploadChecks, 2);
}

TEST(ShareFlow, AChildThatIgnoresTerminationIsKilledTwoSecondsAfterStop) {
    Resources res({{"rvrelay", kFakes / "rvrelay"}});
    Env mode("FAKE_AGENT", "stubborn");
    Rig rig(res.dir);
    rig.token = std::string(64, 'a');
    rig.share->toggleShare();
    ASSERT_TRUE(runUntil([&] { return rig.state() == 2; }));
    auto child = rig.share->child();
    const auto asked = Clock::now();
    rig.share->toggleShare();
    ASSERT_TRUE(runUntil([&] { return !child->running(); }, std::chrono::seconds(4)));
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, std::chrono::milliseconds(1900));  // it did ignore SIGTERM
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    ASSERT_TRUE(runUntil([&] { return rig.state() == 0; }));
    EXPECT_EQ(rig.flashes.last(), "Sharing stopped");
}

#ifdef RV_NODE
TEST(ShareFlow, PublishesToTheAccountAndWithdraws) {
    rvtest::StandIn accounts;
    const std::string token(64, 'b');
    ASSERT_EQ(accounts.command("token " + token + " acct-9 ann@example.test https://ruvostream.test/l/acct-9"), "ok");
    Resources res({{"rvrelay", kFakes / "rvrelay"}});
    Env mode("FAKE_AGENT", "link");
    Rig rig(res.dir, false, accounts.url);
    rig.token = token;
    rig.accountLink = "https://listen.ruvostream.com/l/acct-9";  // the former host is rewritten
    rig.share->toggleShare();
    ASSERT_TRUE(runUntil([&] { return rig.state() == 2; }));
    EXPECT_EQ(rig.link(), "https://ruvostream.com/l/acct-9");  // the account's own link
    auto published = accounts.callsOf("publish");
    ASSERT_EQ(published.size(), 1u);
    const std::string url = published[0]["form"].value("url", "");
    EXPECT_EQ(url, "http://relay.test/s/0123456789abcdef/?k=" + rig.share->token());
    EXPECT_TRUE(std::regex_match(url.substr(url.size() - 16), kTokenRe));
    // Signed out meanwhile: the withdrawal still goes the road it was published on.
    rig.token.clear();
    rig.share->toggleShare();
    ASSERT_TRUE(runUntil([&] { return rig.state() == 0 && accounts.callsOf("publish").size() >= 2; }));
    auto withdrawn = accounts.callsOf("publish")[1]["form"];
    EXPECT_EQ(withdrawn.value("url", "x"), "");
    EXPECT_EQ(withdrawn.value("token", ""), token);
}

TEST(SessionEnd, TheShareStopsWithItsTokenThenTheAccountGoesAndTheAddressStays) {
    rvtest::StandIn accounts;
    const std::string token(64, 'a');
    ASSERT_EQ(accounts.command("token " + token + " acct-4 ann@example.test https://ruvostream.test/l/acct-4"), "ok");
    Resources res({{"rvrelay", kFakes / "rvrelay"}});
    Env mode("FAKE_AGENT", "link");
    Rig rig(res.dir, false, accounts.url);

    // The account as the app holds it: the record with its token on disk, the remembered
    // e-mail and its saved password. Its token is the one the share publishes with, and it
    // stops the share the way the controller does.
    rvtest::AccountRig acct;
    auto o = acct.options(true);
    o.shareRunning = [&] { return rig.share->running(); };
    o.stopShare = [&] {
        if (rig.share->running()) rig.share->toggleShare();
    };
    fs::create_directories(o.accountFile.parent_path());
    std::ofstream(o.accountFile) << nlohmann::json{{"token", token}, {"email", "ann@example.test"},
                                                   {"link", "https://ruvostream.test/l/acct-4"}}.dump();
    const fs::path remember = AccountService::rememberFileFor(o.accountFile);
    std::ofstream(remember) << R"({"email":"ann@example.test"})";
    acct.keychain.items[{AccountService::kKeychainService, "ann@example.test"}] = {"label", "saved pw"};
    AccountService service(o);
    service.loadAccount();
    rig.tokenSource = [&] { return service.token(); };
    ASSERT_EQ(acct.model.accountState.load(), 2);

    rig.share->toggleShare();
    ASSERT_TRUE(runUntil([&] { return rig.state() == 2 && accounts.callsOf("publish").size() == 1; }));
    EXPECT_EQ(accounts.callsOf("publish")[0]["form"].value("token", ""), token);

    service.endSession();
    // The account is gone at once: logged out with its token, its file deleted, signed out;
    // the e-mail and the saved password stay for the next sign-in.
    ASSERT_NE(acct.api.last("logout"), nullptr);
    EXPECT_EQ(acct.api.last("logout")->get("token"), token);
    EXPECT_EQ(service.token(), "");
    EXPECT_FALSE(fs::exists(o.accountFile));
    EXPECT_TRUE(fs::exists(remember));
    EXPECT_EQ(acct.keychain.saved("ann@example.test").value_or(""), "saved pw");
    EXPECT_EQ(acct.model.accountState.load(), 0);
    EXPECT_EQ(acct.email(), "ann@example.test");
    // The published link was withdrawn with the token it went out with, though that token
    // was dropped meanwhile.
    ASSERT_TRUE(runUntil([&] {
        return rig.state() == 0 && !rig.share->childRunning() && accounts.callsOf("publish").size() >= 2;
    }));
    EXPECT_EQ(rig.flashes.last(), "Sharing stopped");
    auto published = accounts.callsOf("publish");
    EXPECT_EQ(published[1]["form"].value("url", "x"), "");
    EXPECT_EQ(published[1]["form"].value("token", ""), token);
}

TEST(ShareFlow, QuitWithdrawsWithinFourSecondsAgainstAStalledService) {
    rvtest::StandIn accounts;
    const std::string token(64, 'c');
    ASSERT_EQ(accounts.command("token " + token + " acct-3"), "ok");
    Resources res({{"rvrelay", kFakes / "rvrelay"}});
    Env mode("FAKE_AGENT", "stubborn");
    Rig rig(res.dir, false, accounts.url);
    rig.token = token;
    rig.share->toggleShare();
    ASSERT_TRUE(runUntil([&] { return rig.state() == 2; }));
    ASSERT_EQ(accounts.command("mode hang"), "ok");
    auto child = rig.share->child();
    const auto start = Clock::now();
    rig.share->stopAtQuit();
    // At most 4 s for the withdrawal, then 1.5 s for the child before it is killed.
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(3900));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    EXPECT_FALSE(child->running());
    EXPECT_TRUE(runUntil([&] { return accounts.callsOf("publish").size() == 2; }));
}

#ifdef RV_RELAY_BIN
TEST(ShareFlow, TheRealRelayAndAgentGiveTheAccountLink) {
    rvtest::StandIn accounts;
    const std::string token(64, 'd');
    ASSERT_EQ(accounts.command("token " + token + " acct-7 ann@example.test https://ruvostream.test/l/acct-7"), "ok");
    Resources res({{std::string("rvrelay"), fs::path(RV_RELAY_BIN)}});
    fs::create_directories(res.dir / "data");
    std::ofstream(res.dir / "data" / "id.secret") << "id-secret-for-tests";
    // The relay on a free loopback port, its log read until it listens.
    int port = 0;
    std::shared_ptr<ChildProcess> relay;
    std::atomic<bool> listening{false};
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        port = 20000 + static_cast<int>(::getpid() % 20000) + attempt * 7;
        auto seen = std::make_shared<std::string>();
        auto m = std::make_shared<std::mutex>();
        relay = ChildProcess::start({RV_RELAY_BIN, {"serve", "-plain", "127.0.0.1:" + std::to_string(port), "-data",
                                                    (res.dir / "data").string(), "-api", accounts.url, "-rtc-port", "0"}},
                                    {[&listening, seen, m](std::string_view s) {
                                         std::lock_guard lock(*m);
                                         if (seen->size() < 100000) seen->append(s);
                                         if (seen->find("relay (plain HTTP) on ") != std::string::npos) listening = true;
                                     },
                                     nullptr});
        ASSERT_TRUE(relay);
        runUntil([&] { return listening.load() || !relay->running(); }, std::chrono::seconds(5));
    }
    ASSERT_TRUE(listening.load());
    Rig rig(res.dir, false, accounts.url, "http://127.0.0.1:" + std::to_string(port));
    rig.token = token;
    rig.share->toggleShare();
    ASSERT_TRUE(runUntil([&] { return rig.state() == 2; }, std::chrono::seconds(15)));
    EXPECT_EQ(rig.link(), "https://ruvostream.test/l/acct-7");
    const std::string url = accounts.callsOf("publish").at(0)["form"].value("url", "");
    EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port) +
                                                 "/s/[0-9a-f]{16}/\\?k=[abcdefghjkmnpqrstuvwxyz23456789]{16}")))
        << url;
    rig.share->toggleShare();
    ASSERT_TRUE(runUntil([&] { return rig.state() == 0; }));
    relay->terminate();
    relay->waitFor(3000);
}
#endif
#endif
