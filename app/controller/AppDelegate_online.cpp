// The online service client's part of the controller: the share. The account, meetings and
// history live in AppDelegate_account.cpp.
#include "AppDelegate.h"

#include "AppPaths.h"

#include <cstdlib>

std::string AppDelegate::accountFile() const {
    if (const char* path = std::getenv("RUVOSTREAM_ACCOUNT_FILE")) return path;
    return (rv::AppPaths::process().supportDir() / "account.json").string();
}

void AppDelegate::watchPlugin() {}

void AppDelegate::shareCommand(bool) {}

void AppDelegate::toggleShare() {}

bool AppDelegate::shareRunning() const { return !_shareURL.empty() || _shareChild != 0; }

void AppDelegate::stopShareAtQuit() {}
