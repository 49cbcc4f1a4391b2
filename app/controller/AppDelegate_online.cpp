// The online service client's part of the controller: account, share, meetings and history.
// What stands here is the account file read at launch; sign-in, the share and meetings are
// the online client's to fill in.
#include "AppDelegate.h"

#include "AppPaths.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

std::string AppDelegate::accountFile() const {
    if (const char* path = std::getenv("RUVOSTREAM_ACCOUNT_FILE")) return path;
    return (rv::AppPaths::process().supportDir() / "account.json").string();
}

void AppDelegate::loadAccount() {
    auto record = nlohmann::json::parse(readSmallFile(accountFile()), nullptr, false);
    const bool signedIn = !record.is_discarded() && record.is_object() && record.contains("token") &&
                          record["token"].is_string() && !record["token"].get<std::string>().empty();
    std::string email;
    if (signedIn && record.contains("email") && record["email"].is_string()) email = record["email"].get<std::string>();
    {
        std::lock_guard lock(_server->modelMutex);
        _server->savedEmail = email;
        _server->signInNote.clear();
    }
    _server->accountState.exchange(signedIn ? 2 : 0);
    _server->accountVersion.fetch_add(1);
}

void AppDelegate::checkAccount() {}

void AppDelegate::signIn(const std::string& email, const std::string& password) { signInWithPassword(email, password); }

void AppDelegate::signInWithPassword(const std::string&, const std::string&) {}

void AppDelegate::signOut() {}

void AppDelegate::browserSignIn(bool) {}

void AppDelegate::shareCommand(bool on) { share().shareCommand(on); }

void AppDelegate::toggleShare() { share().toggleShare(); }

void AppDelegate::meetingTick() {}

bool AppDelegate::shareRunning() const { return _share && _share->running(); }

void AppDelegate::stopShareAtQuit() {
    if (_share) _share->stopAtQuit();
}
