// Tests against the private sound server that the test run starts (PULSE_SERVER):
// modules they load and players they start are removed again at the end.
#pragma once

#include "Pulse.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Waits (bounded) for a condition that another thread or process makes true.
inline bool eventually(const std::function<bool()>& cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PulseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "start the test services first";
    ASSERT_TRUE(pulse().ready());
  }
  void TearDown() override {
    for (pid_t pid : players_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) pulse().unloadModule(*it);
    for (const std::string& f : files_) ::unlink(f.c_str());
  }

  static rv::Pulse& pulse() { return rv::Pulse::shared(); }

  // Tests run in parallel against one daemon: every name a test makes carries its pid.
  static std::string U(const std::string& name) { return name + "p" + std::to_string(::getpid()); }

  // A player program whose process name is this test's own (a copy of pacat, which
  // plays files when its name contains "play"), so parallel tests never capture each
  // other's players. Its identity is the returned name.
  std::string playerName() { return "rvplay" + std::to_string(::getpid()); }
  std::string playerPath() {
    std::string path = "/tmp/" + playerName();
    if (::access(path.c_str(), X_OK) != 0) {
      files_.push_back(path);
      EXPECT_EQ(std::system(("cp /usr/bin/pacat " + path).c_str()), 0);
    }
    return path;
  }

  uint32_t load(const std::string& name, const std::string& args) {
    std::optional<uint32_t> m = pulse().loadModule(name, args);
    EXPECT_TRUE(m.has_value()) << name << " " << args;
    if (m) modules_.push_back(*m);
    return m.value_or(UINT32_MAX);
  }

  // A unique temporary path that is removed at the end.
  std::string tempPath(const std::string& stem) {
    std::string p = "/tmp/rv-sound-" + std::to_string(::getpid()) + "-" + std::to_string(files_.size()) +
                    "-" + stem;
    files_.push_back(p);
    return p;
  }

  // A fake microphone: a source fed from a FIFO we write float32 frames into.
  struct PipeSource {
    std::string name;
    int fd = -1;
  };
  PipeSource pipeSource(const std::string& stem, int channels, int rate, const std::string& props = "") {
    PipeSource s;
    std::string name = U(stem);
    s.name = name;
    std::string fifo = tempPath(stem + ".fifo");
    std::string args = "source_name=" + name + " file=" + fifo + " format=float32le rate=" +
                       std::to_string(rate) + " channels=" + std::to_string(channels);
    if (!props.empty()) args += " source_properties=\"" + props + "\"";
    load("module-pipe-source", args);
    s.fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    EXPECT_GE(s.fd, 0);
    return s;
  }

  // Starts a program (e.g. a player) that is stopped at the end.
  pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    if (pid > 0) players_.push_back(pid);
    return pid;
  }

  // A WAV of a sine made with sox.
  std::string sineWav(int hz, int seconds, int rate = 48000) {
    std::string path = tempPath(std::to_string(hz) + ".wav");
    std::string cmd = "sox -q -n -r " + std::to_string(rate) + " -c 2 " + path + " synth " +
                      std::to_string(seconds) + " sine " + std::to_string(hz) + " vol 0.5";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return path;
  }

  std::optional<rv::PulseSinkInput> streamOf(pid_t pid) {
    for (const rv::PulseSinkInput& in : pulse().sinkInputs())
      if (in.pid == std::to_string(pid)) return in;
    return std::nullopt;
  }
  std::string sinkName(uint32_t index) {
    for (const rv::PulseDevice& s : pulse().sinks())
      if (s.index == index) return s.name;
    return "";
  }
  bool hasModuleWith(const std::string& name, const std::string& text) {
    for (const rv::PulseModule& m : pulse().modules())
      if (m.name == name && m.argument.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<uint32_t> modules_;
  std::vector<pid_t> players_;
  std::vector<std::string> files_;
};
