// rv_testhost: one stream server run the way a test instance of the app runs it, driven
// by commands on standard input. Browser and relay tests start it as their studio.
//
// Sound options (none by default, so the server has no source and a silent talkback):
//   --source S          run the app's A source through the real ingest client: "fake"
//                       (the test tone), a PulseAudio source name, or "app:<process>"
//   --source-channel N  first input channel of a device source (default 1)
//   --talkback          the real talkback (PulseAudio microphone and voice output; with
//                       RUVOSTREAM_FAKEMIC set, the test microphone) instead of a silent one
// Command "mic on|off" switches the talkback microphone as the app's talk switch does.
// Command "picture CH VARIANT KEY [BYTES]" hands one test picture frame to the server as
// the picture encoders do: channel 0 (screen) or 1 (camera), variant jpeg, h264 or
// light, key 1 or 0, and BYTES filler bytes after the 8-byte head (default 1000). Only
// its head is meaningful (16 x 16; a JPEG frame with no tiles): it is for delivery and
// pacing tests, not for decoders.
// Command "testpicture CH PATTERN SECONDS" marks channel CH (0 screen, 1 camera) shared and
// runs a known 320 x 240 picture through the real encoders five times a second for SECONDS
// (0 stops; a new command replaces the channel's run): PATTERN "quad" (red, green / blue,
// white quadrants) or "quad-changed" (the same with a yellow square at 32..96, so only the
// first tile changes). Every variant that has viewers goes out: JPEG tiles, full and light
// H.264.
#include "DeviceSource.h"
#include "QuietTalk.h"
#include "StreamServer.h"
#include "Talkback.h"
#include "TestPictures.h"

#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string portOffset;
  bool hasPassword = false;
  std::string password;
  std::string fanKey;
  bool hasToken = false;
  std::string token;
  std::string maxListeners;
  std::vector<std::string> receiveDirs;
  bool abSwitch = true;
  std::string source;
  std::string sourceChannel = "1";
  bool talkback = false;
};

[[noreturn]] void fail(const std::string& reason) {
  std::fprintf(stderr, "error: %s\n", reason.c_str());
  std::exit(1);
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

bool isNumber(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return s.size() < 10;
}

bool isFanKey(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string randomFanKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no random bytes");
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

Options parse(int argc, char** argv) {
  Options o;
  o.portOffset = envOr("RUVOSTREAM_PORT_OFFSET", "0");
  if (const char* pw = std::getenv("RUVOSTREAM_TESTPASSWORD")) {
    o.hasPassword = true;
    o.password = pw;
  }
  o.fanKey = envOr("RUVOSTREAM_TESTFANKEY", "");
  o.maxListeners = envOr("RUVOSTREAM_TESTMAXLISTENERS", "");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port-offset") {
      o.portOffset = value();
    } else if (a == "--password") {
      o.hasPassword = true;
      o.password = value();
    } else if (a == "--fan-key") {
      o.fanKey = value();
    } else if (a == "--share-token") {
      o.hasToken = true;
      o.token = value();
    } else if (a == "--max-listeners") {
      o.maxListeners = value();
    } else if (a == "--receive-dir") {
      o.receiveDirs.push_back(value());
    } else if (a == "--no-ab-switch") {
      o.abSwitch = false;
    } else if (a == "--source") {
      o.source = value();
    } else if (a == "--source-channel") {
      o.sourceChannel = value();
    } else if (a == "--talkback") {
      o.talkback = true;
    } else {
      fail("unknown option " + a);
    }
  }
  if (!isNumber(o.portOffset)) fail("port offset is not a number");
  if (!isNumber(o.sourceChannel)) fail("source channel is not a number");
  if (!o.maxListeners.empty() && !isNumber(o.maxListeners)) fail("max listeners is not a number");
  if (o.fanKey.empty()) o.fanKey = randomFanKey();
  if (!isFanKey(o.fanKey)) fail("fan key must be 32 lowercase hex digits");
  return o;
}

class Host {
 public:
  explicit Host(const Options& o) : options_(o) {}

  void start() {
    // The server reads its port offset and listener cap from the environment, as the
    // app's test instance does; the flags win over what was there.
    ::setenv("RUVOSTREAM_PORT_OFFSET", options_.portOffset.c_str(), 1);
    if (!options_.maxListeners.empty()) {
      ::setenv("RUVOSTREAM_TESTMAXLISTENERS", options_.maxListeners.c_str(), 1);
    }
    StreamServer& s = server_;
    if (options_.talkback) realTalk_ = std::make_unique<Talkback>();
    s.setTalkback(talk());
    s.accountState.store(2);
    s.setSharing(true);
    s.setListenersMaySwitch(options_.abSwitch);
    s.signOut = [&s] {
      s.accountState.store(0);
      s.accountVersion.fetch_add(1);
    };
    s.changePassword = [&s](std::string password) { s.setPassword(password); };
    s.chooseViewMode = [&s](int32_t mode) { s.viewMode.store(mode); };
    s.events().onListenerVideo = [](int32_t, std::string, std::string) {};
    std::vector<std::string> dirs = options_.receiveDirs;
    if (dirs.empty()) {
      char tmpl[] = "/tmp/rv_testhost_XXXXXX";
      if (!::mkdtemp(tmpl)) fail("cannot make a folder for received files");
      dirs.push_back(tmpl);
      madeDir_ = tmpl;
    }
    s.setFanKey(options_.fanKey);
    s.setReceiveFolders(dirs);
    if (options_.hasToken) s.setShareToken(options_.token);
    if (options_.hasPassword) s.setPassword(options_.password);
    if (!s.start()) fail("the server could not start (ports taken or offset out of range)");
    if (!options_.source.empty()) {
      // As the app starts its A source: role A, an app's sound resampled to 48 kHz.
      bool app = options_.source.rfind("app:", 0) == 0;
      source_.role = 2;
      source_.outRate.store(app ? 48000.0 : 0.0);
      source_.hearLocally.store(true);
      if (!source_.start(options_.source, std::atoi(options_.sourceChannel.c_str()))) {
        s.stop();
        fail("the source " + options_.source + " could not start");
      }
      std::cout << "source " << options_.source << " " << source_.rate() << "\n";
    }

    int offset = std::atoi(options_.portOffset.c_str());
    std::string link = "http://" + StreamServer::localIP() + ":" +
                       std::to_string(s.listenerPort()) + "/";
    if (options_.hasToken && !options_.token.empty()) link += "?k=" + options_.token;
    std::cout << "ingest-port " << StreamServer::kIngestPort + offset << "\n"
              << "listener-port " << s.listenerPort() << "\n"
              << "fan-key " << options_.fanKey << "\n"
              << "link " << link << "\n"
              << "ready" << std::endl;
  }

  // Runs one command line; false for quit.
  bool command(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    bool hasArg = line.size() > verb.size();
    std::string arg = hasArg ? line.substr(verb.size() + 1) : std::string();
    StreamServer& s = server_;
    if (verb == "quit" && !hasArg) {
      pictures_.stop();
      source_.stop();
      s.stop();
      std::cout << "ok" << std::endl;
      return false;
    }
    if (verb == "signin" && !hasArg) {
      setAccount(2);
    } else if (verb == "signout" && !hasArg) {
      setAccount(0);
    } else if (verb == "sharing" && (arg == "on" || arg == "off")) {
      s.setSharing(arg == "on");
    } else if (verb == "view" && isNumber(arg)) {
      s.viewMode.store(std::atoi(arg.c_str()));
    } else if (verb == "password") {
      s.setPassword(arg);
    } else if (verb == "token") {
      s.setShareToken(arg);
    } else if (verb == "abswitch" && (arg == "on" || arg == "off")) {
      s.setListenersMaySwitch(arg == "on");
    } else if (verb == "mic" && (arg == "on" || arg == "off")) {
      talk()->setMicOn(arg == "on");
    } else if (verb == "picture" && testPicture(arg)) {
    } else if (verb == "testpicture" && runTestPicture(arg)) {
    } else {
      std::cout << "error: unknown command" << std::endl;
      return true;
    }
    std::cout << "ok" << std::endl;
    return true;
  }

  void stop() {
    pictures_.stop();
    source_.stop();
    server_.stop();
    // The folder this host made for itself goes with it; one named by --receive-dir stays.
    if (!madeDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(madeDir_, ec);
    }
  }

  // "CH VARIANT KEY [BYTES]"; false when the arguments do not fit.
  bool testPicture(const std::string& arg) {
    std::istringstream in(arg);
    int channel = -1, key = -1;
    long bytes = 1000;
    std::string variant, more;
    in >> channel >> variant >> key;
    if (in.fail() || channel < 0 || channel > 1 || key < 0 || key > 1) return false;
    if (!(in >> bytes)) {
      bytes = 1000;
    } else if (bytes < 0 || bytes > 4000000 || (in >> more)) {
      return false;
    }
    uint8_t flags = key ? 0x1 : 0x0;
    if (variant == "h264") {
      flags |= 0x4;
    } else if (variant == "light") {
      flags |= 0x4 | 0x8;
    } else if (variant != "jpeg") {
      return false;
    }
    std::string frame = {static_cast<char>(flags), static_cast<char>(channel), 16, 0, 16, 0, 0, 0};
    frame.append(static_cast<size_t>(bytes), '\x5a');
    server_.sendScreen(std::move(frame), key != 0);
    return true;
  }

  // "CH PATTERN SECONDS"; false when the arguments do not fit.
  bool runTestPicture(const std::string& arg) {
    std::istringstream in(arg);
    int channel = -1, seconds = -1;
    std::string pattern, more;
    in >> channel >> pattern >> seconds;
    if (in.fail() || (in >> more)) return false;
    return pictures_.run(channel, pattern, seconds);
  }

 private:
  // The talkback the server uses: the real one when asked for, else the quiet one.
  TalkSink* talk() { return realTalk_ ? static_cast<TalkSink*>(realTalk_.get()) : &talk_; }
  void setAccount(int32_t state) {
    server_.accountState.store(state);
    server_.accountVersion.fetch_add(1);
  }

  Options options_;
  std::string madeDir_;
  QuietTalk talk_;
  std::unique_ptr<Talkback> realTalk_;
  StreamServer server_;
  DeviceSource source_;  // stopped before the server it feeds
  TestPictures pictures_{server_};  // encodes into the server: stopped before it
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Termination signals are read on the main thread; blocked before any thread starts
  // so that the server's threads never take them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) fail("no signal descriptor");

  Options options = parse(argc, argv);
  Host host(options);
  host.start();

  std::string pending;
  bool go = true;
  while (go) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char chunk[4096];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) break;  // end of input stops the host like quit
    pending.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while (go && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      go = host.command(line);
    }
  }
  host.stop();
  ::close(signals);
  return 0;
}
