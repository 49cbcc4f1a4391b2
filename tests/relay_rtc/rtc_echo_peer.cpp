// A test peer for a real browser: runs the relay's WebRTC port, answers one offer read from
// standard input (ended by a line "END"), prints the answer followed by "END", then reports
// "up", "down" and every tenth voice frame, and sends each voice frame back as the studio's
// voice so both directions are exercised. With an Annex-B H.264 file as third argument it
// plays that file's access units as screen pictures, 30 a second, while the call is up.
// Ends on "quit" or when standard input closes.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "H264Packetizer.h"
#include "RtcPeer.h"

using namespace rv::rtc;
using namespace std::chrono_literals;

namespace {
struct AccessUnit {
  Bytes au;
  bool key = false;
};

// Access units of an Annex-B stream written with access unit delimiters.
std::vector<AccessUnit> readAccessUnits(const char* path) {
  std::vector<AccessUnit> out;
  FILE* f = std::fopen(path, "rb");
  if (!f) return out;
  Bytes all;
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.insert(all.end(), buf, buf + n);
  std::fclose(f);
  for (ByteView nal : splitAnnexB(all)) {
    std::uint8_t type = nal[0] & 0x1F;
    if (type == 9 || out.empty()) out.emplace_back();
    out.back().au.insert(out.back().au.end(), {0, 0, 0, 1});
    out.back().au.insert(out.back().au.end(), nal.begin(), nal.end());
    if (type == 5) out.back().key = true;
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s port address [pictures.h264]\n", argv[0]);
    return 2;
  }
  boost::asio::io_context io;
  std::string error;
  auto server = RtcServer::start(io, std::stoi(argv[1]), argv[2], error);
  if (!server) {
    std::fprintf(stderr, "webrtc voice off: %s\n", error.c_str());
    return 1;
  }
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  std::string offer, line;
  while (std::getline(std::cin, line) && line != "END") offer += line + "\n";
  std::shared_ptr<RtcPeer> peer;
  std::atomic<int> voices{0};
  std::atomic<bool> up{false}, quit{false};
  const std::vector<AccessUnit> pictures = argc == 4 ? readAccessUnits(argv[3]) : std::vector<AccessUnit>{};
  std::thread player([&] {
    for (std::size_t i = 0; !quit; std::this_thread::sleep_for(33ms)) {
      if (!up || pictures.empty() || !peer) continue;
      peer->video(0, pictures[i % pictures.size()].au, pictures[i % pictures.size()].key);
      ++i;
    }
  });
  auto state = [&](bool on) {
    up = on;
    std::printf("%s\n", on ? "up" : "down");
    std::fflush(stdout);
  };
  auto studio = [&](Bytes frame) {
    int n = ++voices;
    if (n % 10 == 0) {
      std::printf("voice %d\n", n);
      std::fflush(stdout);
    }
    // The frame without its "OPUS" tag goes back as the studio's voice.
    if (auto p = peer) p->write(ByteView(frame).subspan(4));
  };
  RtcPeer::Made made = RtcPeer::make(io.get_executor(), server, offer, studio, state);
  if (!made.peer) {
    std::printf("error %s\nEND\n", made.error.c_str());
    std::fflush(stdout);
  } else {
    peer = made.peer;
    std::printf("%sEND\n", made.answer.c_str());
    std::fflush(stdout);
  }
  while (std::getline(std::cin, line) && line != "quit") {
  }
  quit = true;
  player.join();
  if (peer) peer->close();
  server->stop();
  work.reset();
  loop.join();
  return 0;
}
