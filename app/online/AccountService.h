// The producer's account: who is signed in and with which token, the e-mail offered next
// time and its saved password, the account and remember files, and the sign-in flows
// (password, browser link, periodic check, sign-out). Every method runs on the main thread;
// each flow ends by publishing the state into the status model (applyAccount).
#pragma once

#include "AccountsApi.h"
#include "SecretStore.h"
#include "StreamStatus.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rv {

// What the sign-in dialog shows, and what the producer answered.
struct SignInPrompt {
    std::string message;      // "Sign in to RuvoStream"
    std::string informative;  // the current note, else the hint
    std::string email;        // the remembered e-mail
    std::string password;     // the saved password
};
struct SignInAnswer {
    enum Choice { Cancel, SignIn, CreateAccount } choice = Cancel;
    std::string email;
    std::string password;
};

class AccountService {
public:
    struct Options {
        AccountsApi* api = nullptr;
        SecretStore* keychain = nullptr;  // null: no saved passwords
        StreamStatus* model = nullptr;
        // Seconds since 1970; empty: the system clock.
        std::function<double()> now;
        // Runs fn on the main thread after ms; empty: the main queue's timer.
        std::function<void(std::chrono::milliseconds ms, std::function<void()> fn)> after;
        std::filesystem::path accountFile;   // empty: defaultAccountFile()
        std::filesystem::path rememberFile;  // empty: derived from the account file
        bool testSetup = false;              // RUVOSTREAM_API set: short link polling and check times
        std::string endpoint;                // the accounts endpoint, for the browser sign-in page
        std::string deviceName;
        std::function<void(const std::string& url)> openUrl;  // the desktop's browser
        std::function<bool()> pluginConnected;
        std::function<bool()> shareRunning;  // a share runs or is being made
        std::function<void()> stopShare;
        std::function<SignInAnswer(const SignInPrompt&)> askSignIn;  // the modal dialog
    };

    static constexpr const char* kKeychainService = "RuvoStream account";
    static constexpr const char* kSavedPasswordMarker = "\x01";
    static constexpr double kLinkLifetime = 600.0;

    explicit AccountService(Options options);
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // RUVOSTREAM_ACCOUNT_FILE when set, else account.json in the app's support folder.
    static std::filesystem::path defaultAccountFile();
    // The account file's path without its extension, then "-remember.json".
    static std::filesystem::path rememberFileFor(const std::filesystem::path& accountFile);

    const std::filesystem::path& accountFile() const { return accountFile_; }
    const std::filesystem::path& rememberFile() const { return rememberFile_; }

    void loadAccount();
    void saveAccount();
    void saveRemember();
    std::optional<std::string> savedPassword();
    void setSavedPassword(const std::optional<std::string>& password);
    void takeAccount(const nlohmann::json& account);
    void applyAccount();

    void browserSignIn(bool signUp);
    void pollLink(std::uint64_t run);
    void signIn(const std::string& email, const std::string& password);
    void checkAccount();
    void signOut();
    void accountAction();
    // The end of a session nobody uses any more: a running share stops first (its link is
    // withdrawn with the token it went out with), then the token is logged out and the
    // account forgotten. The remembered e-mail and its saved password stay.
    void endSession();

    // For the share, session and meeting code.
    bool signedIn() const;
    std::string token() const;
    std::string link() const;  // the account record's link, "" none
    bool offline() const { return offline_; }
    bool busy() const { return acctBusy_; }
    const nlohmann::json& account() const { return acct_; }
    const nlohmann::json& remembered() const { return remember_; }
    std::optional<std::string> note() const { return acctNote_; }
    double signedAt() const { return signedAt_; }
    bool pluginSeen() const { return pluginSeen_; }
    double pluginGoneAt() const { return pluginGoneAt_; }

private:
    double now() const;
    void after(std::chrono::milliseconds ms, std::function<void()> fn);
    // Wraps a step so that it does nothing once this service is gone.
    std::function<void()> guarded(std::function<void(AccountService&)> fn);
    AccountsApi::Done guardedReply(std::function<void(AccountService&, const nlohmann::json&, bool)> fn);
    void setNote(std::optional<std::string> englishOrService);
    void resetSessionClock();
    std::string rememberedEmail() const;
    bool hasSavedPassword();
    std::chrono::milliseconds pollInterval() const;
    double checkThrottle() const;

    Options o_;
    std::filesystem::path accountFile_;
    std::filesystem::path rememberFile_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);

    nlohmann::json acct_ = nlohmann::json::object();
    nlohmann::json remember_ = nlohmann::json::object();
    bool offline_ = false;
    bool acctBusy_ = false;
    std::optional<std::string> acctNote_;
    double acctAsked_ = 0;
    std::uint64_t linkRun_ = 0;
    std::optional<std::string> linkCode_;
    double linkUntil_ = 0;
    double signedAt_ = 0;
    bool pluginSeen_ = false;
    double pluginGoneAt_ = 0;

    // The keychain is asked only on sign-in, sign-out and the marker path: the answer to
    // "is a password saved for this e-mail" is kept here.
    std::optional<std::string> savedKnownFor_;
    bool savedKnown_ = false;
};

}  // namespace rv
