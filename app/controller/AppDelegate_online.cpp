// The online service client's part of the controller: the share. The account, meetings and
// history live in AppDelegate_account.cpp.
#include "AppDelegate.h"

#include "AppPaths.h"

#include <cstdlib>

std::string AppDelegate::accountFile() const {
    if (const char* path = std::getenv("RUVOSTREAM_ACCOUNT_FILE")) return path;
    return (rv::AppPaths::process().supportDir() / "account.json").string();
}

void AppDelegate::shareCommand(bool on) { share().shareCommand(on); }

void AppDelegate::toggleShare() { share().toggleShare(); }

bool AppDelegate::shareRunning() const { return _share && _share->running(); }

void AppDelegate::stopShareAtQuit() {
    if (_share) _share->stopAtQuit();
}
