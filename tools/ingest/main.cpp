// rv-ingest: a scripted ingest client, the test stand-in for the DAW plug-in.
//
//   rv-ingest [--port N] [--script FILE] [--no-hello] [--version V] [--rate R] [--role R]
//
// Connects to 127.0.0.1 at the ingest port (9419 plus RUVOSTREAM_PORT_OFFSET unless
// --port), says hello, sends the rate (and the role when given), then runs commands
// from the script file or standard input, one per line. Every server message is
// printed as one line; "closed" when the server hangs up. Commands:
//   hello V | rate R | role R | ab SIDE | talk N | mute ID MUTED
//   transport FLAGS POS        a transport message on its own (a "bare" one)
//   flags F | position SECONDS  transport that goes ahead of each sound chunk
//   tone HZ SECONDS [AMP]      a sine in chunks of at most 1024 frames, paced in real time
//   silence SECONDS            the same with zeros
//   wav PATH                   a WAV file (PCM 16/24/32 or float, 1 or 2 channels)
//   sound N [L [R]]            one chunk of N frames with constant samples, any N
//   pace on|off                real-time pacing of tone/silence/wav (default on)
//   send TYPE ARG [TEXT]       any message; TEXT (with \n \t \s \xHH escapes) as payload
//   text TYPE TEXT             a text message whose argument is the text's byte length
//   raw HEX                    raw bytes
//   wait MS                    print what arrives for MS milliseconds
//   expect WORDS [-- MS]       wait (default 5000 ms) for a line containing WORDS; exit 1 if none
//   quiet TYPE... | loud TYPE...  stop or resume printing those message types
//   close                      close the connection; quit ends the program
#include "Ingest.h"
#include "IngestLines.h"
#include "IngestReader.h"
#include "IngestWriter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  int fd = -1;
  bool closed = false;
  std::string in, out;
  std::set<uint32_t> quiet;
  std::vector<std::string> recent;  // lines printed since the last expect looked
  uint32_t flags = kIngestPlaying;
  double position = 0;
  double rate = 48000;
  bool pace = true;
};

void say(Client& c, const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  c.recent.push_back(line);
  if (c.recent.size() > 4096) c.recent.erase(c.recent.begin(), c.recent.begin() + 2048);
}

void hangUp(Client& c, const std::string& why) {
  if (c.closed) return;
  c.closed = true;
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.out.clear();
  say(c, why);
}

// One round of socket work, waiting at most `ms` for something to happen.
void pump(Client& c, int ms) {
  if (c.closed) {
    if (ms > 0) poll(nullptr, 0, ms);
    return;
  }
  pollfd p{c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0};
  if (poll(&p, 1, ms) <= 0) return;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      hangUp(c, "closed");
      return;
    }
    if (n > 0) c.in.append(buf, size_t(n));
    size_t used = 0;
    while (true) {
      IngestResult r = readIngestFromServer(std::string_view(c.in).substr(used));
      if (r.status == IngestRead::NeedMore) break;
      if (r.status == IngestRead::Malformed) {
        hangUp(c, "malformed " + std::to_string(ingestU32(c.in.data() + used)));
        return;
      }
      if (!c.quiet.count(r.msg.type)) say(c, ingestLine(r.msg));
      used += r.msg.size;
    }
    c.in.erase(0, used);
  }
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) hangUp(c, "closed");
    break;
  }
}

void flush(Client& c) {
  auto until = Clock::now() + std::chrono::seconds(5);
  while (!c.closed && !c.out.empty() && Clock::now() < until) pump(c, 5);
}

void queue(Client& c, uint32_t type, uint32_t arg, std::string_view payload = {}) {
  if (!c.closed) appendIngestToServer(c.out, type, arg, payload);
  pump(c, 0);
}

// Sends a transport message and one chunk, the way the plug-in does.
void chunk(Client& c, const float* frames, uint32_t n) {
  if (c.closed) return;
  // Like the real client: a server that does not read loses sound, not control.
  if (c.out.size() <= 524287) {
    appendIngestTransport(c.out, c.flags, c.position);
    appendIngestSound(c.out, frames, n);
  }
  if (c.flags & kIngestPlaying) c.position += n / c.rate;
  pump(c, 0);
}

// Streams `total` frames made by `fill(firstFrame, count, out)` in chunks of <= 1024.
template <class Fill>
void stream(Client& c, uint64_t total, Fill fill) {
  std::vector<float> buf(kIngestClientMaxFrames * 2);
  auto start = Clock::now();
  uint64_t sent = 0;
  while (sent < total && !c.closed) {
    uint64_t due = total;
    if (c.pace) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      due = std::min<uint64_t>(total, uint64_t(elapsed * c.rate) + kIngestClientMaxFrames);
    }
    while (sent < due && !c.closed) {
      uint32_t n = uint32_t(std::min<uint64_t>(kIngestClientMaxFrames, due - sent));
      fill(sent, n, buf.data());
      chunk(c, buf.data(), n);
      sent += n;
    }
    pump(c, c.pace ? 5 : 0);
  }
}

bool loadWav(const std::string& path, std::vector<float>& stereo, double& rate) {
  std::ifstream f(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) return false;
  uint32_t format = 0, channels = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= d.size()) {
    std::string id = d.substr(pos, 4);
    size_t size = ingestU32(d.data() + pos + 4);
    size_t body = pos + 8;
    if (body + size > d.size()) size = d.size() - body;
    if (id == "fmt " && size >= 16) {
      format = uint32_t(uint8_t(d[body])) | uint32_t(uint8_t(d[body + 1])) << 8;
      channels = uint32_t(uint8_t(d[body + 2])) | uint32_t(uint8_t(d[body + 3])) << 8;
      rate = ingestU32(d.data() + body + 4);
      bits = uint32_t(uint8_t(d[body + 14])) | uint32_t(uint8_t(d[body + 15])) << 8;
      if (format == 0xFFFE && size >= 26)  // extensible: the sub-format's first word
        format = uint32_t(uint8_t(d[body + 24])) | uint32_t(uint8_t(d[body + 25])) << 8;
    } else if (id == "data" && channels >= 1 && channels <= 2 && bits >= 8) {
      size_t step = bits / 8 * channels;
      for (size_t at = body; at + step <= body + size; at += step) {
        float s[2] = {0, 0};
        for (uint32_t ch = 0; ch < channels; ++ch) {
          const char* p = d.data() + at + ch * bits / 8;
          if (format == 3 && bits == 32) {
            s[ch] = ingestF32(p);
          } else if (format == 1 && bits == 16) {
            s[ch] = float(int16_t(uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8))) / 32768.0f;
          } else if (format == 1 && bits == 24) {
            int32_t v = int32_t(uint32_t(uint8_t(p[0])) << 8 | uint32_t(uint8_t(p[1])) << 16 |
                                uint32_t(uint8_t(p[2])) << 24);
            s[ch] = float(v) / 2147483648.0f;
          } else if (format == 1 && bits == 32) {
            s[ch] = float(int32_t(ingestU32(p))) / 2147483648.0f;
          } else {
            return false;
          }
        }
        stereo.push_back(s[0]);
        stereo.push_back(channels == 2 ? s[1] : s[0]);
      }
      return rate >= 1;
    }
    pos = body + size + (size & 1);
  }
  return false;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

uint32_t u32(const std::string& s) {
  return uint32_t(std::strtoul(s.c_str(), nullptr, 0));
}
double num(const std::string& s) {
  return std::strtod(s.c_str(), nullptr);
}

// The text after the first `skip` words of the line, unescaped.
std::string restOf(const std::string& line, size_t skip) {
  size_t pos = 0;
  for (size_t i = 0; i < skip; ++i) {
    pos = line.find_first_not_of(' ', pos);
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return {};
  }
  return ingestUnescape(line.substr(pos + 1));
}

// Runs one command; false ends the program with `status`.
bool run(Client& c, const std::string& line, int& status) {
  auto w = words(line);
  if (w.empty() || w[0][0] == '#') return true;
  const std::string& cmd = w[0];
  auto arg = [&](size_t i, const char* dflt = "0") {
    return i < w.size() ? w[i] : std::string(dflt);
  };
  if (cmd == "quit") {
    flush(c);
    return false;
  }
  if (cmd == "hello") {
    queue(c, IngestHello, u32(arg(1, "3")));
  } else if (cmd == "rate") {
    c.rate = num(arg(1, "48000"));
    queue(c, IngestRate, uint32_t(std::lround(c.rate)));
  } else if (cmd == "role") {
    queue(c, IngestRole, u32(arg(1)));
  } else if (cmd == "ab") {
    queue(c, IngestAB, u32(arg(1)));
  } else if (cmd == "talk") {
    queue(c, IngestTalk, u32(arg(1)));
  } else if (cmd == "mute") {
    queue(c, IngestMuteListener, u32(arg(1)) * 2 + (u32(arg(2)) ? 1 : 0));
  } else if (cmd == "transport") {
    std::string pos;
    double p = num(arg(2));
    pos.assign(reinterpret_cast<const char*>(&p), sizeof p);
    queue(c, IngestTransport, u32(arg(1)), pos);
  } else if (cmd == "flags") {
    c.flags = u32(arg(1));
  } else if (cmd == "position") {
    c.position = num(arg(1));
  } else if (cmd == "pace") {
    c.pace = arg(1, "on") != "off";
  } else if (cmd == "tone" || cmd == "silence") {
    bool tone = cmd == "tone";
    double hz = tone ? num(arg(1, "440")) : 0;
    double seconds = num(arg(tone ? 2 : 1, "1"));
    double amp = tone ? num(arg(3, "0.5")) : 0;
    double rate = c.rate;
    stream(c, uint64_t(seconds * rate), [&](uint64_t first, uint32_t n, float* out) {
      for (uint32_t i = 0; i < n; ++i) {
        float s = float(amp * std::sin(2 * M_PI * hz * double(first + i) / rate));
        out[2 * i] = out[2 * i + 1] = s;
      }
    });
  } else if (cmd == "wav") {
    std::vector<float> frames;
    double rate = 0;
    if (!loadWav(restOf(line, 1), frames, rate)) {
      say(c, "error wav");
      status = 2;
      return false;
    }
    if (std::lround(rate) != std::lround(c.rate)) {
      c.rate = rate;
      queue(c, IngestRate, uint32_t(std::lround(rate)));
    }
    stream(c, frames.size() / 2, [&](uint64_t first, uint32_t n, float* out) {
      std::memcpy(out, frames.data() + first * 2, n * kIngestFrameBytes);
    });
  } else if (cmd == "sound") {
    uint32_t n = u32(arg(1));
    float l = float(num(arg(2))), r = float(num(arg(3, arg(2).c_str())));
    std::vector<float> frames(size_t(n) * 2);
    for (uint32_t i = 0; i < n; ++i) {
      frames[2 * i] = l;
      frames[2 * i + 1] = r;
    }
    chunk(c, frames.data(), n);
  } else if (cmd == "send" || cmd == "text") {
    auto type = ingestTypeByName(arg(1, ""));
    if (!type) {
      say(c, "error type " + arg(1, ""));
      status = 2;
      return false;
    }
    if (cmd == "text") {
      std::string text = restOf(line, 2);
      queue(c, *type, uint32_t(text.size()), text);
    } else {
      queue(c, *type, u32(arg(2)), restOf(line, 3));
    }
  } else if (cmd == "raw") {
    std::string hex = restOf(line, 1), bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    if (!c.closed) c.out += bytes;
    pump(c, 0);
  } else if (cmd == "wait") {
    auto until = Clock::now() + std::chrono::milliseconds(u32(arg(1, "100")));
    while (Clock::now() < until) pump(c, 5);
  } else if (cmd == "expect") {
    std::string want = restOf(line, 1);
    int ms = 5000;
    if (size_t sep = want.rfind(" -- "); sep != std::string::npos) {
      ms = int(num(want.substr(sep + 4)));
      want = want.substr(0, sep);
    }
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      for (const auto& seen : c.recent) {
        if (seen.find(want) != std::string::npos) {
          c.recent.clear();
          return true;
        }
      }
      c.recent.clear();
      if (Clock::now() >= until) break;
      pump(c, 5);
    }
    say(c, "timeout " + want);
    status = 1;
    return false;
  } else if (cmd == "quiet" || cmd == "loud") {
    for (size_t i = 1; i < w.size(); ++i) {
      if (auto t = ingestTypeByName(w[i]))
        cmd == "quiet" ? void(c.quiet.insert(*t)) : void(c.quiet.erase(*t));
    }
  } else if (cmd == "close") {
    flush(c);
    hangUp(c, "closed");
  } else {
    say(c, "error command " + cmd);
    status = 2;
    return false;
  }
  return true;
}

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int offset = 0;
  if (const char* env = std::getenv("RUVOSTREAM_PORT_OFFSET")) offset = std::atoi(env);
  int port = kIngestPort + offset;
  std::string script;
  bool hello = true;
  uint32_t version = kIngestVersion, role = 0;
  Client c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--port")
      port = std::atoi(next().c_str());
    else if (a == "--script")
      script = next();
    else if (a == "--no-hello")
      hello = false;
    else if (a == "--version")
      version = u32(next());
    else if (a == "--rate")
      c.rate = num(next());
    else if (a == "--role")
      role = u32(next());
    else {
      std::fprintf(stderr,
                   "usage: rv-ingest [--port N] [--script FILE] [--no-hello] [--version V] [--rate "
                   "R] [--role R]\n");
      return 2;
    }
  }
  c.fd = connectTo(uint16_t(port));
  if (c.fd < 0) {
    std::printf("error connect %d\n", port);
    return 2;
  }
  if (hello) {
    queue(c, IngestHello, version);
    if (role) queue(c, IngestRole, role);
    queue(c, IngestRate, uint32_t(std::lround(c.rate)));
  }

  int status = 0;
  int in = 0;
  if (!script.empty()) {
    in = open(script.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      std::printf("error script %s\n", script.c_str());
      return 2;
    }
  }
  // Commands are read without blocking, so server lines keep printing between them.
  std::string pending;
  bool eof = false;
  while (!eof) {
    pollfd p[2] = {{in, POLLIN, 0},
                   {c.fd, short(c.closed ? 0 : POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0}};
    poll(p, c.closed ? 1 : 2, 20);
    if (p[0].revents) {
      char buf[4096];
      ssize_t n = read(in, buf, sizeof buf);
      if (n <= 0)
        eof = true;
      else
        pending.append(buf, size_t(n));
    }
    if (p[1].revents) pump(c, 0);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos || (eof && !pending.empty())) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
      if (!run(c, line, status)) return status;
    }
  }
  flush(c);
  return status;
}
