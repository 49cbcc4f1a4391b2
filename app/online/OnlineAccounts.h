// What the app owns for the producer's account, built from the process environment: the
// HTTPS worker, the accounts client (RUVOSTREAM_API or the web service), the keychain, the
// device name and the account service over them. The app makes one at launch, after the
// status model exists, and forwards its bindings to account().
#pragma once

#include "AccountService.h"
#include "AccountsApi.h"
#include "HttpClient.h"
#include "SecretStore.h"

#include <memory>
#include <string>

namespace rv {

class OnlineAccounts {
public:
    // The app's parts the account flows reach; model is required, the rest may stay empty.
    struct Hooks {
        StreamStatus* model = nullptr;
        std::function<void(const std::string& url)> openUrl;
        std::function<bool()> pluginConnected;
        std::function<bool()> shareRunning;
        std::function<void()> stopShare;
        std::function<SignInAnswer(const SignInPrompt&)> askSignIn;
    };

    explicit OnlineAccounts(Hooks hooks);
    ~OnlineAccounts() { checks_.cancel(); }
    OnlineAccounts(const OnlineAccounts&) = delete;
    OnlineAccounts& operator=(const OnlineAccounts&) = delete;

    AccountService& account() { return *account_; }
    AccountsApi& api() { return *api_; }
    HttpClient& http() { return http_; }
    const std::string& endpoint() const { return endpoint_; }
    // RUVOSTREAM_API is set: shorter link polling and check times.
    bool testSetup() const { return testSetup_; }

    // The checks of a running app: one now and one every 900 seconds.
    void startAccountChecks();

private:
    std::string endpoint_;
    bool testSetup_;
    HttpClient http_;
    std::unique_ptr<HttpAccountsApi> api_;
    std::unique_ptr<SecretStore> keychain_;
    std::unique_ptr<AccountService> account_;
    TimerHandle checks_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace rv
