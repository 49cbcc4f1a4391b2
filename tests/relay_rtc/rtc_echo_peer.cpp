// A test peer for a real browser: runs the relay's WebRTC port, answers one offer read from
// standard input (ended by a line "END"), prints the answer followed by "END", then reports
// "up", "down" and every tenth voice frame, and sends each voice frame back as the studio's
// voice so both directions are exercised. Ends on "quit" or when standard input closes.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "RtcServer.h"

using namespace rv::rtc;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s port address\n", argv[0]);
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
  std::shared_ptr<Peer> peer;
  std::atomic<int> voices{0};
  Peer::Events ev;
  ev.state = [](bool up) {
    std::printf("%s\n", up ? "up" : "down");
    std::fflush(stdout);
  };
  ev.voice = [&](ByteView opus) {
    int n = ++voices;
    if (n % 10 == 0) {
      std::printf("voice %d\n", n);
      std::fflush(stdout);
    }
    if (auto p = peer) p->writeVoice(opus, MediaClock::now());
  };
  Peer::Made made = server->newPeer(offer, ev);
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
  if (peer) peer->close();
  server->stop();
  work.reset();
  loop.join();
  return 0;
}
