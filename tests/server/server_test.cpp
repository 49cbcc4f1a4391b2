// The server over real loopback sockets: ports, exact answers of every route, and the
// admission of listeners (password, share token, fan key, cap, connection table).
#include "RawClient.h"
#include "StreamServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <random>
#include <vector>

namespace {

const char kPageHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Connection: close\r\nContent-Length: ";
const char kImageHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nCache-Control: max-age=86400\r\n"
    "Connection: close\r\nContent-Length: ";
const char kProbeYes[] = "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
const char kProbeNo[] =
    "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kTokenMissing[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kUpgradeRequired[] =
    "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The accept value for the RFC 6455 sample key "dGhlIHNhbXBsZSBub25jZQ==".
const char kSwitching[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
const char kFanKey[] = "0123456789abcdef0123456789abcdef";
const char kToken[] = "abcdefghjkmnpq23";

// Ports stay below the kernel's ephemeral range, where outgoing connections of other
// programs would make binds fail at random.
int randomOffset() {
  static std::mt19937 rng{std::random_device{}()};
  return 40 * std::uniform_int_distribution<int>(5, 570)(rng);
}

// Takes a loopback or wildcard port the way another program would: listening on it.
int takePort(int port, bool any) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts a server on some free port offset.
std::unique_ptr<StreamServer> startServer(int* offsetOut = nullptr,
                                          void (*setup)(StreamServer&) = nullptr) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto s = std::make_unique<StreamServer>();
    s->setFanKey(kFanKey);
    if (setup) setup(*s);
    int offset = randomOffset();
    if (s->startAt(offset)) {
      if (offsetOut) *offsetOut = offset;
      return s;
    }
  }
  return nullptr;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = startServer(&offset);
    ASSERT_TRUE(server);
    port = server->listenerPort();
  }

  std::string request(const std::string& text) {
    RawClient c(port);
    EXPECT_TRUE(c.ok());
    c.send(text);
    return c.readAll();
  }

  static std::string upgradeRequest(const std::string& target, const std::string& headers = "") {
    return "GET " + target +
           " HTTP/1.1\r\nHost: studio\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           headers + "\r\n";
  }

  // Opens a WebSocket; the client is left after the response head.
  std::unique_ptr<RawClient> open(const std::string& target, const std::string& headers = "",
                                  std::string* head = nullptr) {
    auto c = std::make_unique<RawClient>(port);
    c->send(upgradeRequest(target, headers));
    std::string h = c->readHead();
    if (head) *head = h;
    return c;
  }

  // The first text frame of a listener admitted at `target`.
  std::string firstMessage(const std::string& target, const std::string& headers = "") {
    std::string head;
    auto c = open(target, headers, &head);
    if (head != kSwitching) return "HEAD " + head;
    auto [op, text] = c->readMessage();
    return op == 1 ? text : "opcode " + std::to_string(op);
  }

  void setToken(const std::string& token) {
    server->setShareToken(token);
  }

  std::unique_ptr<StreamServer> server;
  int port = 0;
  int offset = 0;
};

TEST(ServerPasswordKey, Sha256OfPrefixedPassword) {
  EXPECT_EQ(StreamServer::passwordKeyFor(""), "");
  EXPECT_EQ(StreamServer::passwordKeyFor("secret"),
            "36b01719d89cc3d96ccac118f55c472f6133dc1391589680d97bf98b80cdb57e");
  EXPECT_EQ(StreamServer::passwordKeyFor("p\xC3\xA4ss"),
            "4a03e90a8f5c2ac29c79f270e03aeb007abbf0231b1216f01ae6d32539764f57");
}

TEST(ServerPorts, OffsetAndTakenPorts) {
  int offset = 0;
  auto first = startServer(&offset);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->listenerPort(), 9420 + offset);
  EXPECT_EQ(first->computeUrl(), "http://" + StreamServer::localIP() + ":" + std::to_string(9420 + offset));
  {
    std::lock_guard<std::mutex> lock(first->modelMutex);
    EXPECT_EQ(first->localLink, first->computeUrl());
  }
  EXPECT_TRUE(first->connected.load());
  EXPECT_TRUE(first->start());  // already running
  EXPECT_LT(takePort(9419 + offset, false), 0);  // the ingest port is in use
  first->stop();
  EXPECT_EQ(first->listenerPort(), 0);
  EXPECT_EQ(first->computeUrl(), "");
  EXPECT_FALSE(first->connected.load());
}

TEST(ServerPorts, FirstListenerPortsTakenUsesTheNextFree) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int offset = randomOffset();
    int a = takePort(9420 + offset, true);
    int b = takePort(9421 + offset, true);
    if (a >= 0 && b >= 0) {
      StreamServer s;
      bool started = s.startAt(offset);
      int port = s.listenerPort();
      s.stop();
      ::close(a);
      ::close(b);
      if (!started) continue;  // something else holds a port of this block
      EXPECT_EQ(port, 9422 + offset);
      return;
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  FAIL() << "no free block of ports";
}

TEST(ServerPorts, AllListenerPortsTakenFailsAndClosesBoth) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int offset = randomOffset();
    std::vector<int> taken;
    for (int p = 9420; p <= 9439; ++p) taken.push_back(takePort(p + offset, true));
    bool allTaken = std::all_of(taken.begin(), taken.end(), [](int fd) { return fd >= 0; });
    if (allTaken) {
      StreamServer s;
      EXPECT_FALSE(s.startAt(offset));
      EXPECT_EQ(s.listenerPort(), 0);
      int ingest = takePort(9419 + offset, false);  // the server let go of it
      EXPECT_GE(ingest, 0);
      if (ingest >= 0) ::close(ingest);
    }
    for (int fd : taken) {
      if (fd >= 0) ::close(fd);
    }
    if (allTaken) return;
  }
  FAIL() << "no free block of ports";
}

TEST(ServerPorts, OffsetOutsideThePortRangeFails) {
  StreamServer s;
  EXPECT_FALSE(s.startAt(65535 - 9439 + 1));
  EXPECT_FALSE(s.startAt(-9419));
  EXPECT_EQ(s.listenerPort(), 0);
}

TEST_F(ServerTest, PlainRoutesAnswerExactly) {
  std::string page = request("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(page.rfind(kPageHead, 0), 0u) << page.substr(0, 200);
  size_t body = page.find("\r\n\r\n") + 4;
  std::string length = page.substr(sizeof kPageHead - 1, page.find("\r\n", sizeof kPageHead - 1) -
                                                               (sizeof kPageHead - 1));
  EXPECT_EQ(std::stoul(length), page.size() - body);
  EXPECT_NE(page.find("<html"), std::string::npos);

  EXPECT_EQ(request("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), page);
  EXPECT_EQ(request("GET /index.html?k=zz HTTP/1.1\r\n\r\n"), page);

  std::string icon = request("GET /icon.png HTTP/1.1\r\n\r\n");
  ASSERT_EQ(icon.rfind(kImageHead, 0), 0u);
  EXPECT_NE(icon.find("\x89PNG"), std::string::npos);
  std::string logo = request("GET /logo.png HTTP/1.1\r\n\r\n");
  ASSERT_EQ(logo.rfind(kImageHead, 0), 0u);
  EXPECT_NE(logo, icon);

  const char* notFound[] = {"/nope", "/ws3", "/file/1/a.wav", "/icon.png/x"};
  for (const char* path : notFound) {
    EXPECT_EQ(request(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"), kNotFound) << path;
  }
  server->accountState.store(2);
  EXPECT_EQ(request("GET /file/1/a.wav HTTP/1.1\r\n\r\n"), kNotFound);  // no files offered
  EXPECT_EQ(request(upgradeRequest("/ws3x")), kUpgradeRequired);
  EXPECT_EQ(request(upgradeRequest("/")), kUpgradeRequired);
}

TEST_F(ServerTest, OversizeHeadIsClosedWithoutAnswer) {
  RawClient c(port);
  c.send("GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a'));
  EXPECT_EQ(c.readAll(), "");
}

TEST_F(ServerTest, AuthCheckRows) {
  const std::string key = StreamServer::passwordKeyFor("pw");
  auto probe = [&](const std::string& query, const std::string& headers = "") {
    return request("GET /authcheck" + query + " HTTP/1.1\r\n" + headers + "\r\n");
  };
  EXPECT_EQ(probe(""), kProbeYes);  // no password at all
  server->setPassword("pw");
  EXPECT_EQ(probe("?pk=" + key), kProbeYes);
  EXPECT_EQ(probe(""), kProbeNo);
  EXPECT_EQ(probe("?pk=" + StreamServer::passwordKeyFor("other")), kProbeNo);
  // Through the relay the share token is needed as well.
  const std::string relay = "X-Rv-Prefix: /s/abc\r\n";
  EXPECT_EQ(probe("?pk=" + key + "&k=" + kToken, relay), kProbeNo);  // no share running
  setToken(kToken);
  EXPECT_EQ(probe("?pk=" + key + "&k=" + kToken, relay), kProbeYes);
  EXPECT_EQ(probe("?pk=" + key + "&k=abcdefghjkmnpq24", relay), kProbeNo);
  EXPECT_EQ(probe("?pk=" + key, relay), kProbeNo);
}

TEST_F(ServerTest, HelloOnAdmission) {
  std::string hello = firstMessage("/ws3?v=abc");
  ASSERT_EQ(hello.rfind("{\"type\":\"hello\",\"rate\":48000,\"channels\":2,\"host\":\"", 0), 0u)
      << hello;
  EXPECT_NE(hello.find("\"talk\":false,\"screen\":false,\"aac\":false,\"talkplay\":true,"
                       "\"locked\":true,\"view\":\"screen\",\"cam\":false,\"shot\":false,"
                       "\"scam\":false,\"you\":"),
            std::string::npos)
      << hello;
  EXPECT_NE(hello.find(",\"ab\":{\"b\":false,\"ready\":false,\"name\":\"\",\"client\":true}}"),
            std::string::npos)
      << hello;

  server->accountState.store(2);
  server->events().onListenerVideo = [](int32_t, std::string, std::string) {};
  server->setChannelShared(1, true);
  std::string signedIn = firstMessage("/ws3");
  EXPECT_NE(signedIn.find("\"screen\":true,\"aac\":true,\"talkplay\":true,\"locked\":false,"
                          "\"view\":\"camera\",\"cam\":true,\"shot\":false,\"scam\":true"),
            std::string::npos)
      << signedIn;
}

TEST_F(ServerTest, PasswordAtAdmission) {
  server->setPassword("pw");
  EXPECT_TRUE(server->passwordSet.load());
  std::string key = StreamServer::passwordKeyFor("pw");
  EXPECT_EQ(firstMessage("/ws3?v=a&pk=" + StreamServer::passwordKeyFor("nope")),
            "{\"type\":\"password\",\"wrong\":true}");
  EXPECT_EQ(firstMessage("/ws3?v=a"), "{\"type\":\"password\",\"wrong\":false}");
  EXPECT_EQ(firstMessage("/ws3?v=a&pk=" + key).rfind("{\"type\":\"hello\"", 0), 0u);

  // Turned away listeners are closed once the message is out.
  auto c = open("/ws3?pk=bad");
  c->readFrame();
  EXPECT_TRUE(c->closedByPeer());

  // A wrong upload key still gets the 101, then the connection closes.
  server->accountState.store(2);
  std::string head;
  auto up = open("/ws3/up?pk=bad", "", &head);
  EXPECT_EQ(head, kSwitching);
  EXPECT_TRUE(up->closedByPeer());
}

TEST_F(ServerTest, SignedOutScreenAndUploadAreDropped) {
  for (const char* target : {"/ws3/screen?v=a", "/ws3/up?n=x"}) {
    RawClient c(port);
    c.send(upgradeRequest(target));
    EXPECT_EQ(c.readAll(), "") << target;
  }
  server->accountState.store(2);
  std::string head;
  auto screen = open("/ws3/screen?v=a&h=1&lo=1", "", &head);
  EXPECT_EQ(head, kSwitching);
  auto first = screen->readFrame(300);  // no hello on screen connections
  EXPECT_EQ(first.second.find("\"hello\""), std::string::npos);
}

struct OutsideRow {
  const char* name;
  std::string target;
  std::string headers;
  bool tokenSet;
  bool admitted;
};

TEST_F(ServerTest, OutsideRows) {
  const std::string k = std::string("&k=") + kToken;
  const std::string fan = std::string("X-Rv-Fan-Key: ") + kFanKey + "\r\n";
  const std::string relay = "X-Rv-Prefix: /s/abc\r\n";
  const OutsideRow rows[] = {
      {"inside, no token needed", "/ws3?v=a", "", false, true},
      {"tunnel with right k", "/ws3?v=a" + k, "x-forwarded-for: 1.2.3.4\r\n", true, true},
      {"tunnel, no share running", "/ws3?v=a" + k, "x-forwarded-for: 1.2.3.4\r\n", false, false},
      {"cf-ray without k", "/ws3?v=a", "CF-Ray: 77\r\n", true, false},
      {"cf-connecting-ip wrong k", "/ws3?v=a&k=abcdefghjkmnpq24", "cf-connecting-ip: 1.2.3.4\r\n",
       true, false},
      {"relay without k", "/ws3?v=a", relay, true, false},
      {"relay fan feed with fan key", "/ws3?fan=1&v=fan1", relay + fan, false, true},
      {"relay fan feed, wrong key", "/ws3?fan=1&v=fan1",
       relay + "X-Rv-Fan-Key: 0123456789abcdef0123456789abcdee\r\n", true, false},
      {"fan key through a tunnel still needs k", "/ws3?fan=1", relay + fan + "cf-ray: 1\r\n", true,
       false},
      {"relay control with k", "/ws3?ctl=1&v=a" + k, relay, true, true},
      {"relay control without k", "/ws3?ctl=1&v=a", relay, true, false},
  };
  for (const auto& row : rows) {
    setToken(row.tokenSet ? kToken : "");
    std::string head;
    auto c = open(row.target, row.headers, &head);
    EXPECT_EQ(head, row.admitted ? kSwitching : kTokenMissing) << row.name;
  }
}

TEST_F(ServerTest, OutsideByPeerAddress) {
  server->setPeerOverride(0xCB007105u);  // 203.0.113.5: no local network of ours
  std::string head;
  open("/ws3?v=a", "", &head);
  EXPECT_EQ(head, kTokenMissing);
  EXPECT_EQ(request("GET /authcheck HTTP/1.1\r\n\r\n"), kProbeNo);
  // The page itself is not checked.
  EXPECT_EQ(request("GET /logo.png HTTP/1.1\r\n\r\n").rfind(kImageHead, 0), 0u);
  setToken(kToken);
  open(std::string("/ws3?v=a&k=") + kToken, "", &head);
  EXPECT_EQ(head, kSwitching);
  server->setPeerOverride(0xC0A80107u);  // 192.168.1.7: a private network
  open("/ws3?v=a", "", &head);
  EXPECT_EQ(head, kSwitching);
}

TEST_F(ServerTest, ListenerCapCountsKindsSeparatelyAndNeverFans) {
  std::vector<std::unique_ptr<RawClient>> listeners;
  for (int i = 0; i < StreamServer::maxListeners(); ++i) {
    std::string head;
    listeners.push_back(open("/ws3?v=l" + std::to_string(i), "", &head));
    ASSERT_EQ(head, kSwitching);
    ASSERT_EQ(listeners.back()->readMessage().first, 1);
  }
  EXPECT_EQ(firstMessage("/ws3?v=late"), "{\"type\":\"full\",\"max\":10}");
  // Fan feeds are neither counted nor capped.
  const std::string fan = std::string("X-Rv-Prefix: /s/x\r\nX-Rv-Fan-Key: ") + kFanKey + "\r\n";
  std::string fanHello = firstMessage("/ws3?fan=1&v=fan0", fan);
  EXPECT_EQ(fanHello.rfind("{\"type\":\"hello\"", 0), 0u) << fanHello;
  server->accountState.store(2);
  std::string head;
  open("/ws3/screen?v=s1", "", &head);
  EXPECT_EQ(head, kSwitching);
}

TEST_F(ServerTest, PasswordChangeClosesMismatchingListenersRemovalClosesNobody) {
  std::string head;
  auto plain = open("/ws3?v=a", "", &head);
  ASSERT_EQ(plain->readMessage().first, 1);
  const std::string fan = std::string("X-Rv-Fan-Key: ") + kFanKey + "\r\n";
  auto feed = open("/ws3?fan=1&v=fan0", fan, &head);
  ASSERT_EQ(feed->readMessage().first, 1);
  server->accountState.store(2);
  auto screen = open("/ws3/screen?v=s", "", &head);
  ASSERT_EQ(head, kSwitching);
  // A new screen connection is told both picture channels' states first.
  EXPECT_EQ(screen->readMessage().second, "{\"type\":\"screen\",\"state\":0,\"ch\":0}");
  EXPECT_EQ(screen->readMessage().second, "{\"type\":\"screen\",\"state\":0,\"ch\":1}");
  std::string key = StreamServer::passwordKeyFor("pw");
  auto holder = open("/ws3?v=b&pk=" + key, "", &head);
  ASSERT_EQ(holder->readMessage().first, 1);

  server->setPassword("pw");
  EXPECT_EQ(plain->readMessage(), (std::pair<int, std::string>{1, "{\"type\":\"password\",\"wrong\":false}"}));
  EXPECT_TRUE(plain->closedByPeer());
  EXPECT_EQ(screen->readMessage(), (std::pair<int, std::string>{1, "{\"type\":\"password\",\"wrong\":false}"}));
  EXPECT_TRUE(screen->closedByPeer());

  // The key holder and the fan feed stay; removing the password closes nobody.
  server->setPassword("");
  EXPECT_FALSE(server->passwordSet.load());
  for (RawClient* c : {holder.get(), feed.get()}) {
    c->send(RawClient::maskedFrame(9, "still"));
    EXPECT_EQ(c->readMessage(), (std::pair<int, std::string>{10, "still"}));
  }
}

TEST_F(ServerTest, FramingOnALiveConnection) {
  std::string head;
  auto c = open("/ws3?v=a", "", &head);
  ASSERT_EQ(c->readMessage().first, 1);
  // A ping inside a fragmented message is answered at once.
  c->send(RawClient::maskedFrame(1, "{\"type\":", false) + RawClient::maskedFrame(9, "p") +
          RawClient::maskedFrame(0, "\"x\"}"));
  EXPECT_EQ(c->readMessage(), (std::pair<int, std::string>{10, "p"}));
  EXPECT_EQ(c->readMessage(), (std::pair<int, std::string>{1, "{\"type\":\"x\"}"}));  // echoed
  // A frame of exactly 61000 bytes is taken; the connection stays open.
  c->send(RawClient::maskedFrame(2, std::string(61000, 'a')) + RawClient::maskedFrame(9, "q"));
  EXPECT_EQ(c->readMessage(), (std::pair<int, std::string>{10, "q"}));
  // 61001 bytes close it.
  c->send(RawClient::maskedFrame(2, std::string(61001, 'a')));
  EXPECT_TRUE(c->closedByPeer());

  // A frame sent right behind the upgrade request, in the same packet, is read too.
  RawClient e(port);
  e.send(upgradeRequest("/ws3?v=e") + RawClient::maskedFrame(9, "early"));
  EXPECT_EQ(e.readHead(), kSwitching);
  EXPECT_EQ(e.readMessage().first, 1);
  EXPECT_EQ(e.readMessage(), (std::pair<int, std::string>{10, "early"}));

  auto d = open("/ws3?v=b", "", &head);
  ASSERT_EQ(d->readMessage().first, 1);
  d->send(RawClient::maskedFrame(8, ""));
  for (int op : d->opcodesUntilClosed()) EXPECT_EQ(op, 1);  // closed, no close frame in reply
}

TEST_F(ServerTest, ConnectionTableKeepsRoomForIngest) {
  // Both ports listen with a backlog of 8, and a connection beyond it is not refused: the
  // kernel drops it and the client tries again a second or more later. So connections
  // open a few at a time, each few followed by a request whose answer (or whose
  // connection shut unanswered) shows the server's loop has taken everything before it
  // on both ports. The request's own connection is gone again once it is answered.
  auto settle = [this] {
    RawClient probe(port);
    probe.send("GET /nope HTTP/1.1\r\n\r\n");
    probe.readAll();
  };
  const size_t listenerRoom = StreamServer::kMaxConns - StreamServer::kIngestReserve;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t i = 0; i < listenerRoom; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    if (i % 6 == 5) settle();
  }
  // Idle outside sockets fill the listener port's share; the next one is shut at once.
  RawClient over(port);
  EXPECT_TRUE(over.closedByPeer());
  idle.front()->send("GET /nope HTTP/1.1\r\n\r\n");
  EXPECT_EQ(idle.front()->readAll(), kNotFound);  // the accepted ones are served

  // The ingest sources may still use the reserve, up to 96 connections in all; the 97th
  // is shut. (The one served above has gone, so the table holds 87 + 9 = 96.)
  std::vector<std::unique_ptr<RawClient>> sources;
  for (size_t i = 0; i <= StreamServer::kIngestReserve; ++i) {
    sources.push_back(std::make_unique<RawClient>(9419 + offset));
    if (i % 6 == 5) settle();
  }
  for (size_t i = 0; i < sources.size(); ++i) EXPECT_FALSE(sources[i]->closedByPeer(150)) << i;
  auto last = std::make_unique<RawClient>(9419 + offset);
  EXPECT_TRUE(last->closedByPeer());
}

// Children of the app (relay agent, tunnel tool) must never hold the server's sockets.
TEST_F(ServerTest, ChildrenInheritNoSockets) {
  std::string head;
  auto c = open("/ws3?v=a", "", &head);
  ASSERT_EQ(head, kSwitching);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char sh[] = "/bin/sh", dashC[] = "-c", script[] = "for f in /proc/$$/fd/*; do readlink $f; done";
  char* argv[] = {sh, dashC, script, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, nullptr), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) listing.append(chunk, size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(listing.find("pipe:"), std::string::npos) << listing;  // its own output is there
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

TEST(ServerChat, LogKeepsSixtyLinesAndCountsEvery) {
  StreamServer s;
  for (int i = 1; i <= 61; ++i) s.sendChat(std::to_string(i));
  s.runPassForTest();
  ASSERT_EQ(s.chatLog().size(), 60u);
  EXPECT_EQ(s.chatTotal(), 61u);
  // IngestChatLine: type 11, mine, payload length, then name "\n" text (little-endian).
  const std::string first = s.chatLog().front();
  EXPECT_EQ(first, std::string("\x0B\0\0\0\x01\0\0\0\x02\0\0\0" "\n2", 14));
  auto lines = s.chatLines();
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_TRUE(lines.front().mine);
  EXPECT_EQ(lines.back().text, "61");
}

TEST_F(ServerTest, StudioChatReachesListeners) {
  std::string head;
  auto c = open("/ws3?v=a", "", &head);
  ASSERT_EQ(c->readMessage().first, 1);
  server->sendChat(std::string(1500, 'a'));
  EXPECT_EQ(c->readMessage().second,
            "{\"type\":\"chat\",\"from\":\"studio\",\"text\":\"" + std::string(1000, 'a') + "\"}");
  server->sendChat("a\x1F" "b \"q\" \xFF");
  EXPECT_EQ(c->readMessage().second,
            "{\"type\":\"chat\",\"from\":\"studio\",\"text\":\"a b \\\"q\\\" \xEF\xBF\xBD\"}");
  auto lines = server->chatLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].mine);
  EXPECT_EQ(lines[1].text, "a b \"q\" \xEF\xBF\xBD");
}

}  // namespace
