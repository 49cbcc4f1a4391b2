// The keychain against a real Secret Service: gnome-keyring on a private D-Bus session bus of
// this test. Without a bus, or with a bus that has no Secret Service, every call fails at once
// and nothing is started on demand.
#include "AccountFakes.h"
#include "SecretStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out >= 0) ::close(out);
        out = -1;
    }
};

// Starts argv with stdin from the text given and stdout on a pipe.
void spawn(Child& c, std::vector<std::string> args, const std::string& input, std::vector<std::string> env) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0) << args[0];
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty()) {
        ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    ::close(in[1]);
    c.out = out[0];
}

std::string firstLine(int fd) {
    std::string s;
    char ch;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(fd, &ch, 1) == 1 && ch != '\n') s += ch;
    return s;
}

// One private session bus for the whole program: GLib keeps its first session connection.
class PrivateBus : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/rv-keyring-XXXXXX";
        dir = mkdtemp(tmpl);
        spawn(bus, {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + dir + "/bus"},
              "", {});
        address = firstLine(bus.out);
        ASSERT_FALSE(address.empty());
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        bus.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static inline std::string dir;
    static inline std::string address;
    Child bus;
};

::testing::Environment* const busEnv = ::testing::AddGlobalTestEnvironment(new PrivateBus);

struct Keyring {
    Child daemon;
    bool start() {
        const std::string home = PrivateBus::dir + "/home";
        std::filesystem::create_directories(home);
        spawn(daemon, {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "test-pw",
              {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_RUNTIME_DIR=" + home});
        auto store = rv::makeSecretServiceStore();
        // The daemon says nothing when its collection is unlocked and served; the first write
        // that goes through is that moment, so it is asked again until then (bounded).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (store->replace("probe", "probe", "probe", std::nullopt)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST(SecretService, WithoutASessionBusEveryCallFailsAtOnce) {
    const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = runtime ? runtime : "";
    unsetenv("XDG_RUNTIME_DIR");
    auto store = rv::makeSecretServiceStore();
    EXPECT_FALSE(store->find("RuvoStream account", "a@x.org"));
    EXPECT_FALSE(store->replace("RuvoStream account", "a@x.org", "label", std::string("pw")));
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    if (!savedRuntime.empty()) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

TEST(SecretService, ABusWithoutASecretServiceFailsAtOnceAndStartsNone) {
    auto store = rv::makeSecretServiceStore();
    EXPECT_FALSE(store->replace("RuvoStream account", "a@x.org", "label", std::string("pw")));
    EXPECT_FALSE(store->find("RuvoStream account", "a@x.org"));
    // Still none: the calls did not activate a keyring daemon on the bus.
    EXPECT_FALSE(store->replace("probe", "probe", "probe", std::nullopt));
}

TEST(SecretService, RoundTripThroughGnomeKeyring) {
    Keyring keyring;
    ASSERT_TRUE(keyring.start());
    auto store = rv::makeSecretServiceStore();
    const std::string service = rv::AccountService::kKeychainService;
    EXPECT_TRUE(store->replace(service, "a@x.org", "RuvoStream-Konto", std::string("p\xC3\xA4ss w0rd")));
    EXPECT_EQ(store->find(service, "a@x.org"), "p\xC3\xA4ss w0rd");
    EXPECT_FALSE(store->find(service, "b@x.org"));
    EXPECT_FALSE(store->find("another service", "a@x.org"));
    EXPECT_TRUE(store->replace(service, "a@x.org", "label", std::string("second")));
    EXPECT_EQ(store->find(service, "a@x.org"), "second");
    EXPECT_TRUE(store->replace(service, "a@x.org", "label", std::nullopt));
    EXPECT_FALSE(store->find(service, "a@x.org"));

    // Through the account service: saved at sign-in, offered at the next launch, gone at sign-out.
    rvtest::AccountRig rig;
    auto o = rig.options();
    o.keychain = store.get();
    {
        rv::AccountService acc(o);
        acc.loadAccount();
        acc.signIn("a@x.org", "typed");
        rvtest::FakeApi::answer(rig.api.last("login"), rvtest::signedInReply("a@x.org"));
        acc.checkAccount();
        rvtest::FakeApi::answer(rig.api.last("me"), {{"signedout", true}});
    }
    rv::AccountService next(o);
    next.loadAccount();
    EXPECT_TRUE(rig.model.savedPassword.load());
    EXPECT_EQ(next.savedPassword(), "typed");
    next.signOut();
    EXPECT_FALSE(store->find(service, "a@x.org"));
}

}  // namespace
