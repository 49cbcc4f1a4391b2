// Client-side helpers of the ACME tests: TLS and plain HTTP on loopback, child processes.
#pragma once

#include "Pki.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace rv::acme::test {

struct TlsExchange {
  bool ok = false;           // handshake done (and verified, when a CA file was given)
  std::string alpn;          // the protocol the server chose
  CertPtr leaf;
  bool chainSigned = false;  // the leaf is signed by the next certificate sent
  std::string reply;         // the answer to the request, read until the server closed
};

// A TLS client on 127.0.0.1:port with SNI `name` (none when empty) and the ALPN offer in
// wire form. Sends `request` when given and reads the answer. With caFile, the chain must verify for `name`.
TlsExchange tlsExchange(unsigned short port, const std::string& name, const std::string& alpnWire = "\x08http/1.1",
                        const std::string& request = "", const std::string& caFile = "");

// One plain HTTP/1.1 GET on loopback; the whole answer.
std::string httpGet(unsigned short port, const std::string& target);

// Starts a program (looked up in PATH) with extra environment entries, its output to logFile.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& logFile);
// SIGTERM, then waits.
void stopProcess(pid_t pid);

std::string readFile(const std::string& path);

// Polls done() every 100 ms until it holds or the limit passes; the last answer.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    struct timespec ts {0, 100'000'000};
    nanosleep(&ts, nullptr);
  }
  return done();
}

}  // namespace rv::acme::test
