/*
 * Stacks the account parts from the bottom up: the HTTP worker carries the accounts client, and
 * the account service works through raw pointers to that client and the keychain. The members are
 * declared in that same order, so the service is destroyed before what it points to.
 */
#include "OnlineAccounts.h"

#include "DeviceName.h"

#include <cstdlib>

namespace rv {

namespace {
// An empty variable counts as unset, so it turns on neither the other endpoint nor the test setup.
const char* apiEnv() {
    const char* v = std::getenv("RUVOSTREAM_API");
    return v && *v ? v : nullptr;
}
}  // namespace

OnlineAccounts::OnlineAccounts(Hooks hooks)
    : endpoint_(accounts_web::endpoint(apiEnv())), testSetup_(apiEnv() != nullptr) {
    api_ = std::make_unique<HttpAccountsApi>(http_, endpoint_);
    keychain_ = makeSecretServiceStore();
    AccountService::Options o;
    o.api = api_.get();
    o.keychain = keychain_.get();
    o.model = hooks.model;
    o.testSetup = testSetup_;
    o.endpoint = endpoint_;
    o.deviceName = deviceName();
    o.openUrl = std::move(hooks.openUrl);
    o.pluginConnected = std::move(hooks.pluginConnected);
    o.shareRunning = std::move(hooks.shareRunning);
    o.stopShare = std::move(hooks.stopShare);
    o.askSignIn = std::move(hooks.askSignIn);
    account_ = std::make_unique<AccountService>(std::move(o));
}

void OnlineAccounts::startAccountChecks() {
    account_->checkAccount();
    // A second call replaces the timer instead of adding one.
    checks_.cancel();
    checks_ = MainQueue::main().every(std::chrono::seconds(900),
                                      [life = std::weak_ptr<char>(alive_), this] {
                                          // A tick that outlives the object finds the weak pointer
                                          // expired and leaves account_ alone.
                                          if (life.lock()) account_->checkAccount();
                                      });
}

}  // namespace rv
