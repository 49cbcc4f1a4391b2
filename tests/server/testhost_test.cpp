// The test host's contract: its start-up lines, its commands and its ways to stop.
#include "RawClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace {

// Runs the test host as a child process with pipes on its three standard streams; commands go in
// and replies come back line by line. pid_ is positive only while there is a child still to be
// reaped.
class Host {
 public:
  explicit Host(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 puts on 0
    // to 2 stay open. If the child inherited the write end of its own input, closeInput() would
    // never give it an end of input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The path goes in before the pointers are collected, because inserting can move the strings
    // and leave earlier pointers dangling.
    args.insert(args.begin(), RV_TESTHOST);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, RV_TESTHOST, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed in this process, a read reports the end once the child is gone
    // instead of waiting on our own write end.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Host() {
    // After wait() has reaped the child pid_ is -1, and kill(-1) would signal every process this
    // user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(in_);
    ::close(out_);
    ::close(err_);
  }

  // One line of standard output (or error); "" after 5 s or at the end.
  std::string line(bool fromErr = false) {
    int fd = fromErr ? err_ : out_;
    // One read can bring several lines, so the rest stays in a buffer per stream for the next
    // call.
    std::string& buf = fromErr ? errBuf_ : outBuf_;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd, POLLIN, 0};
      // The 5 s run anew for each chunk, not for the line as a whole.
      if (::poll(&p, 1, 5000) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  // Pairs one command with the next output line, so earlier output must have been read first;
  // startHost() does that by reading up to "ready".
  std::string cmd(const std::string& text) {
    std::string l = text + "\n";
    EXPECT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    return line();
  }

  void closeInput() {
    ::close(in_);
    // The destructor closes in_ again; -1 keeps it from closing a descriptor that has since been
    // given the same number.
    in_ = -1;
  }

  // Exit status, or -1 when it did not end within 5 s.
  int wait() {
    // 500 tries of 10 ms make the 5 s.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // Death by signal maps to 128 plus its number, so an unhandled SIGTERM (15) gives 143 and
        // cannot pass for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Polling no descriptors serves as a 10 ms sleep.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
};

struct Started {
  std::unique_ptr<Host> host;
  int offset = 0;
  std::vector<std::string> lines;
};

// Tries up to 20 random offsets, since a port may be taken. A failed attempt's Host is destroyed,
// which kills its child. If none reaches "ready" the host is null, so callers must check it before
// use.
Started startHost(std::vector<std::string> extra) {
  static std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 20; ++attempt) {
    Started s;
    // Offsets run from 200 to 22800, which puts the highest listener port at 32239. Steps of 40
    // are wider than the span 9419 to 9439, so two different offsets never share a port.
    s.offset = 40 * std::uniform_int_distribution<int>(5, 570)(rng);  // below ephemeral ports
    std::vector<std::string> args = {"--port-offset", std::to_string(s.offset)};
    args.insert(args.end(), extra.begin(), extra.end());
    s.host = std::make_unique<Host>(args);
    for (int i = 0; i < 5; ++i) {
      std::string l = s.host->line();
      if (l.empty()) break;
      s.lines.push_back(l);
      if (l == "ready") return s;
    }
  }
  return {};
}

TEST(TestHost, StartLinesCommandsAndQuit) {
  Started s = startHost({"--share-token", "abcdefghjkmnpq23", "--fan-key",
                         "00112233445566778899aabbccddeeff", "--password", "pw",
                         "--max-listeners", "2", "--no-ab-switch"});
  ASSERT_TRUE(s.host);
  ASSERT_EQ(s.lines.size(), 5u);
  int port = 0;
  EXPECT_EQ(s.lines[0], "ingest-port " + std::to_string(9419 + s.offset));
  ASSERT_EQ(s.lines[1].rfind("listener-port ", 0), 0u);
  // 14 is the length of "listener-port ". The port is read from the line because any of 20 may
  // have been picked.
  port = std::stoi(s.lines[1].substr(14));
  EXPECT_GE(port, 9420 + s.offset);
  EXPECT_LE(port, 9439 + s.offset);
  EXPECT_EQ(s.lines[2], "fan-key 00112233445566778899aabbccddeeff");
  EXPECT_EQ(s.lines[3].rfind("link http://", 0), 0u);
  EXPECT_NE(s.lines[3].find(":" + std::to_string(port) + "/?k=abcdefghjkmnpq23"), std::string::npos);

  // The session password, the cap of 2 and the A/B flag are in force.
  auto hello = [&](const std::string& query) {
    RawClient c(port);
    c.send("GET /ws3?" + query +
           " HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    c.readHead();
    return c.readMessage().second;
  };
  EXPECT_EQ(hello("v=a"), "{\"type\":\"password\",\"wrong\":false}");
  EXPECT_EQ(hello("v=a&pk=" + std::string(64, 'f')), "{\"type\":\"password\",\"wrong\":true}");

  for (const char* c : {"signout", "signin", "sharing off", "sharing on", "view 4", "password",
                        "token", "token xyz", "abswitch on", "password pw"}) {
    EXPECT_EQ(s.host->cmd(c), "ok") << c;
  }
  // Without an argument the command clears the password that the list above set last, so the next
  // client is greeted without a key.
  EXPECT_EQ(s.host->cmd("password"), "ok");
  std::string open = hello("v=b");
  EXPECT_EQ(open.rfind("{\"type\":\"hello\"", 0), 0u) << open;
  EXPECT_NE(open.find("\"client\":true}"), std::string::npos) << open;
  // The cap of 2: two listeners in, the third turned away.
  std::vector<std::unique_ptr<RawClient>> two;
  // Both clients stay in the vector so that they are still in scope when the third tries. Reading
  // a first message from each shows the server has answered them by then.
  for (int i = 0; i < 2; ++i) {
    two.push_back(std::make_unique<RawClient>(port));
    two.back()->send("GET /ws3?v=c HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    two.back()->readHead();
    ASSERT_EQ(two.back()->readMessage().first, 1);
  }
  EXPECT_EQ(hello("v=d"), "{\"type\":\"full\",\"max\":2}");
  EXPECT_EQ(s.host->cmd("view x").rfind("error: ", 0), 0u);
  EXPECT_EQ(s.host->cmd("dance").rfind("error: ", 0), 0u);
  EXPECT_EQ(s.host->cmd("quit"), "ok");
  EXPECT_EQ(s.host->wait(), 0);
}

TEST(TestHost, EndOfInputAndSignalsStopIt) {
  Started a = startHost({});
  ASSERT_TRUE(a.host);
  EXPECT_EQ(a.lines[2].size(), std::string("fan-key ").size() + 32);
  a.host->closeInput();
  EXPECT_EQ(a.host->wait(), 0);

  Started b = startHost({});
  ASSERT_TRUE(b.host);
  ::kill(b.host->pid(), SIGTERM);
  EXPECT_EQ(b.host->wait(), 0);
}

TEST(TestHost, StartFailures) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--port-offset", "60000"}},
      {{"--fan-key", "XYZ"}},
      {{"--port-offset", "many"}},
      {{"--frobnicate"}},
  };
  // An offset of 60000 would put the ingest port at 69419, past the highest port 65535. Each bad
  // start must explain itself on standard error and exit with 1.
  for (auto& c : cases) {
    Host h(c.args);
    std::string err = h.line(true);
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << c.args[0] << ": " << err;
    EXPECT_EQ(h.wait(), 1);
  }
}

}  // namespace
