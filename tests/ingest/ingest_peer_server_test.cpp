// The running server refuses ingest connections from processes of another user. The
// other user's client is the scripted ingest client started through setpriv.
#include "StreamServer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs the ingest client with a script on stdin; its exit status (0 = every expect met).
int runClient(const std::string& prefix, int port, const std::string& script) {
  std::string cmd = prefix + " " RV_INGEST_TOOL " --port " + std::to_string(port) + " >/dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return -1;
  std::fputs(script.c_str(), p);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IngestPeerServer, OtherUsersAreRefusedAtAccept) {
  StreamServer server;
  int offset = 20000 + static_cast<int>(::getpid() % 1500) * 21;
  ASSERT_TRUE(server.startAt(offset));
  int port = StreamServer::kIngestPort + offset;

  EXPECT_EQ(runClient("", port, "expect status -- 3000\nquit\n"), 0) << "the app's own user is served";
  if (::geteuid() != 0) GTEST_SKIP() << "starting a client as another user needs root";
  EXPECT_EQ(runClient("setpriv --reuid=65534 --regid=65534 --clear-groups", port,
                      "expect closed -- 3000\nquit\n"),
            0)
      << "another user's client is closed";
  EXPECT_EQ(runClient("setpriv --reuid=65534 --regid=65534 --clear-groups", port,
                      "expect status -- 500\nquit\n"),
            1)
      << "and hears nothing before that";
  EXPECT_EQ(runClient("", port, "expect status -- 3000\nquit\n"), 0) << "the server still serves its own";
  server.stop();
}

}  // namespace
