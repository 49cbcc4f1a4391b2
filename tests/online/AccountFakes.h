// Fakes for the account service's seams: an accounts API answered by hand, an in-memory
// keychain that counts its use, a clock and timers the test steps.
#pragma once

#include "AccountService.h"
#include "RvT.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

namespace rvtest {

// Keeps each request instead of sending it. Nothing is answered until a test does so by hand,
// which lets it look at the state in between, answer late or out of order, or not at all.
struct FakeApi : rv::AccountsApi {
    struct Call {
        rv::FormFields fields;
        Done done;
        std::string get(const std::string& key) const {
            for (const auto& [k, v] : fields)
                if (k == key) return v;
            return {};
        }
    };
    std::deque<Call> calls;  // stable addresses: tests keep pointers to earlier calls
    void api(const rv::FormFields& f, Done d) override { calls.push_back({f, std::move(d)}); }
    // The newest call of an action.
    Call* last(const std::string& action) {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->get("action") == action) return &*it;
        return nullptr;
    }
    std::size_t count(const std::string& action) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.get("action") == action;
        return n;
    }
    // The assertion leaves only this helper, so the calling test carries on after a failure. The
    // callback may send further requests while it runs; adding them at the end of the deque leaves
    // c valid.
    static void answer(Call* c, const nlohmann::json& reply, bool ok = true) {
        ASSERT_NE(c, nullptr);
        c->done(reply, ok);
    }
};

struct FakeKeychain : rv::SecretStore {
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> items;  // -> (label, pw)
    // Counts each find and replace, even while the store is unavailable, so a test can prove that
    // a step did not ask the keychain.
    int uses = 0;
    bool available = true;
    std::optional<std::string> find(const std::string& service, const std::string& account) override {
        ++uses;
        if (!available) return std::nullopt;
        auto it = items.find({service, account});
        if (it == items.end()) return std::nullopt;
        return it->second.second;
    }
    // The old item goes first and a new one is stored only when a password is given, so passing
    // nullopt deletes. Deleting an item that is not there still returns true.
    bool replace(const std::string& service, const std::string& account, const std::string& label,
                 const std::optional<std::string>& password) override {
        ++uses;
        if (!available) return false;
        items.erase({service, account});
        if (password) items[{service, account}] = {label, *password};
        return true;
    }
    // Looks at the store directly, without raising uses or minding available, so checking does not
    // disturb what is checked.
    std::optional<std::string> saved(const std::string& account) const {
        auto it = items.find({rv::AccountService::kKeychainService, account});
        if (it == items.end()) return std::nullopt;
        return it->second.second;
    }
};

// One account service over fakes, its files in a fresh folder.
struct AccountRig {
    // The service gets pointers to these fakes and callbacks that hold this, so a test declares
    // the rig before the service and the rig outlives it.
    FakeApi api;
    FakeKeychain keychain;
    StreamStatus model;
    double clock = 1'700'000'000.0;
    std::vector<std::function<void()>> timers;
    int shareStops = 0;
    bool shareRuns = false;
    std::vector<std::string> opened;
    std::filesystem::path dir;

    AccountRig() {
        char tmpl[] = "/tmp/rv-account-XXXXXX";
        // mkdtemp writes the final name into the array, which is why it is not a const string.
        dir = mkdtemp(tmpl);
        // The notes are compared in English.
        std::ofstream(dir / "language") << "en";
        rvi18n::setLanguageFileForTesting((dir / "language").string());
    }
    ~AccountRig() {
        // With an error code a failed clean-up does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    rv::AccountService::Options options(bool testSetup = false) {
        rv::AccountService::Options o;
        o.api = &api;
        o.keychain = &keychain;
        o.model = &model;
        o.now = [this] { return clock; };
        // The delay is dropped: a timer runs when the test calls runTimers, however long it was
        // meant to wait.
        o.after = [this](std::chrono::milliseconds, std::function<void()> fn) { timers.push_back(std::move(fn)); };
        // Neither support nor RuvoStream exists yet, so the service has to create both, and tests
        // can check the modes it gives them.
        o.accountFile = dir / "support" / "RuvoStream" / "account.json";
        o.testSetup = testSetup;
        o.endpoint = "https://ruvostream.com/api.php";
        o.deviceName = "Studio";
        o.openUrl = [this](const std::string& url) { opened.push_back(url); };
        o.pluginConnected = [] { return true; };
        o.shareRunning = [this] { return shareRuns; };
        o.stopShare = [this] { ++shareStops; shareRuns = false; };
        return o;
    }
    void runTimers() {
        // The list is moved out first because a timer may set the next one while it runs. That one
        // waits for the next runTimers call, so one call is one polling round.
        auto due = std::move(timers);
        timers.clear();
        for (auto& t : due) t();
    }
    std::string email() const {
        std::lock_guard lock(model.modelMutex);
        return model.savedEmail;
    }
    std::string note() const {
        std::lock_guard lock(model.modelMutex);
        return model.signInNote;
    }
    // Returns only the permission bits, such as 0600, or -1 when the path cannot be read.
    static int mode(const std::filesystem::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return -1;
        return st.st_mode & 0777;
    }
};

inline nlohmann::json signedInReply(const std::string& email, const std::string& token = std::string(64, 't')) {
    return {{"ok", true}, {"token", token}, {"account", {{"email", email}, {"link", "https://ruvostream.test/l/1"}, {"ref", "r1"}}}};
}

}  // namespace rvtest
