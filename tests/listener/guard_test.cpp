// Peers that try to hold the server's memory or slots: output they never read, request
// heads they never finish, names changed in a loop, password guesses, and text that is
// not JSON. Socket pairs and a stepped clock; every loop is bounded.
#include "Fixture.h"

#include <algorithm>

namespace {

class GuardTest : public ServerFixture {
 protected:
  std::vector<std::string> logs;
  void SetUp() override {
    ServerFixture::SetUp();
    s.setLogForTest([this](const std::string& line) { logs.push_back(line); });
  }
  size_t logged(const std::string& prefix) const {
    return size_t(std::count_if(logs.begin(), logs.end(),
                                [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // A new connection that has sent `bytes` and nothing more.
  std::unique_ptr<Peer> raw(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto p = std::make_unique<Peer>();
    p->fd = fds[1];
    p->id = fds[0];
    s.adoptForTest(fds[0], false);
    p->send(bytes);
    return p;
  }
  bool open(const Peer& p) { return conn(p) != nullptr; }
};

// A listener that never reads while it sends pings or unknown texts: its queued
// answers stop at the cap and it is closed, logged once.
TEST_F(GuardTest, PeerThatStopsReadingIsClosedAtTheOutputCap) {
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"pings", Peer::masked(9, std::string(125, 'p'))},
      {"echoed texts", Peer::masked(1, "{\"type\":\"flood\",\"p\":\"" + std::string(400, 'e') + "\"}")},
  };
  for (const auto& c : cases) {
    auto p = listener();
    size_t most = 0;
    // The peer's writes wait on passes; each pass reads at most 64 KiB from it.
    p->pump = [&] {
      pass();
      if (auto* k = conn(*p)) most = std::max(most, k->unsent());
    };
    std::string batch;
    for (int i = 0; i < 200; ++i) batch += c.frame;
    int rounds = 0;
    for (; rounds < 2000 && open(*p); ++rounds) {
      p->send(batch);
      p->pump();
    }
    EXPECT_FALSE(open(*p)) << c.what << ": still open after " << rounds << " rounds";
    EXPECT_LE(most, StreamServer::kMaxUnsent + 70000) << c.what;
  }
  EXPECT_EQ(logged("server: closed a connection that stopped reading"), 1u);
}

TEST_F(GuardTest, UnfinishedRequestHeadsAreClosedAfterTenSeconds) {
  std::vector<std::unique_ptr<Peer>> heads;
  for (int i = 0; i < 100; ++i) heads.push_back(raw("GET /ws3?v=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n"));
  auto done = listener();  // a finished upgrade is not touched
  pass();
  now += StreamServer::kSettleMs - 1;
  pass();
  EXPECT_EQ(std::count_if(heads.begin(), heads.end(), [&](auto& h) { return open(*h); }), 100);
  now += 1;
  pass();
  EXPECT_EQ(std::count_if(heads.begin(), heads.end(), [&](auto& h) { return open(*h); }), 0);
  EXPECT_TRUE(open(*done));
  // The freed slots take listeners again.
  auto late = listener();
  EXPECT_TRUE(open(*late));
}

TEST_F(GuardTest, RenamingLoopSendsThePeopleListOncePerStatusInterval) {
  auto a = listener();
  auto b = listener();
  auto behind = listener();
  pass();
  now += 1000;
  pass();
  b->frames();
  behind->frames();
  // `behind` has more than the backlog limit queued and unsent.
  conn(*behind)->output.append(People::kBacklog + 1, '\0');
  conn(*behind)->holdUntil = now + 1000000;
  size_t queuedBefore = conn(*behind)->output.size();
  int lists = 0;
  for (int i = 0; i < 1000; ++i) {  // one rename a millisecond for one second
    a->text("{\"type\":\"name\",\"name\":\"n" + std::to_string(i) + "\"}");
    pass();
    now += 1;
    for (auto& [op, payload] : b->frames()) {
      if (op == 1 && payload.rfind("{\"type\":\"people\"", 0) == 0) ++lists;
    }
  }
  EXPECT_GE(lists, 3);
  EXPECT_LE(lists, 4) << "at most one list per 300 ms";
  EXPECT_EQ(conn(*behind)->output.size(), queuedBefore) << "nothing for a connection that is behind";
  // Caught up, it gets the current list once.
  conn(*behind)->output.clear();
  conn(*behind)->sent = 0;
  conn(*behind)->holdUntil = 0;
  now += 300;
  pass();
  std::vector<std::string> got;
  for (auto& [op, payload] : behind->frames()) {
    if (op == 1 && payload.rfind("{\"type\":\"people\"", 0) == 0) got.push_back(payload);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"n999\""), std::string::npos) << got[0];
}

TEST_F(GuardTest, WrongPasswordsAreAnsweredAfterASecondAndCountedInTheLog) {
  uint64_t start = now;
  s.setPassword("secret");
  std::string right = StreamServer::passwordKeyFor("secret");
  std::string wrong = StreamServer::passwordKeyFor("guess");
  struct Case {
    const char* what;
    std::string request;
    const char* answer;
  } cases[] = {
      {"listener", "GET /ws3?pk=" + wrong + " HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "{\"type\":\"password\",\"wrong\":true}"},
      {"probe", "GET /authcheck?pk=" + wrong + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"upload", "GET /ws3/up?pk=" + wrong + " HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    auto p = raw(c.request);
    pass(3);
    p->send("GET /authcheck?pk=" + right + " HTTP/1.1\r\n\r\n");  // a second guess on the same socket
    now += StreamServer::kWrongPasswordHoldMs - 1;
    pass(2);
    p->drain();
    EXPECT_TRUE(p->buffer.empty()) << c.what << ": answered before the pause";
    EXPECT_TRUE(open(*p)) << c.what;
    now += 1;
    pass(2);
    p->drain();
    EXPECT_NE(p->buffer.find(c.answer), std::string::npos) << c.what << ": " << p->buffer;
    EXPECT_EQ(p->buffer.find("204"), std::string::npos) << c.what << ": the second guess is never read";
    EXPECT_TRUE(p->closed) << c.what;
  }
  // The right key and a missing key are answered at once.
  std::string yes = http("GET /authcheck?pk=" + right + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(yes.rfind("HTTP/1.1 204", 0), 0u) << yes;
  auto asked = raw("GET /ws3 HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  pass(2);
  asked->drain();
  EXPECT_NE(asked->buffer.find("{\"type\":\"password\",\"wrong\":false}"), std::string::npos);

  EXPECT_EQ(logs, (std::vector<std::string>{"server: 1 wrong session password(s) in the last minute"}));
  for (int i = 0; i < 5; ++i) {
    auto p = raw("GET /authcheck?pk=" + wrong + " HTTP/1.1\r\n\r\n");
    pass(2);
  }
  now = start + StreamServer::kWrongPasswordLogMs - 1;
  pass();
  EXPECT_EQ(logs.size(), 1u) << "once a minute";
  now += 1;
  pass();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "server: 7 wrong session password(s) in the last minute");
}

TEST_F(GuardTest, TextThatIsNotAJsonObjectIsIgnoredNotEchoed) {
  auto a = listener();
  const char* ignored[] = {
      "hello",
      "{\"type\":\"x\"",
      "{\"type\":\"x\",}",
      "{\"type\":\"x\"}garbage",
      "{\"type\":5}",
      "{\"t\":\"x\"}",
      "[{\"type\":\"x\"}]",
      "{\"type\":\"x\",\"a\":tru}",
      "{\"type\":\"x\",\"a\":\"\x01\"}",
  };
  for (const char* text : ignored) a->text(text);
  a->text("{\"type\":\"ping\",\"t\":5.25e1, \"n\":[null,true,{\"k\":\"\\u00e9\"}]}");
  pass();
  EXPECT_EQ(a->texts(), (std::vector<std::string>{
                            "{\"type\":\"ping\",\"t\":5.25e1, \"n\":[null,true,{\"k\":\"\\u00e9\"}]}"}));
}

// Every plain answer closes the connection: requests pipelined behind the first one are
// never answered, whatever they ask for.
TEST_F(GuardTest, PipelinedPlainRequestsGetOneAnswer) {
  std::string requests;
  for (int i = 0; i < 50; ++i) requests += i % 2 ? "GET /logo.png HTTP/1.1\r\n\r\n" : "GET /icon.png HTTP/1.1\r\n\r\n";
  std::string got = http(requests, 20);
  size_t answers = 0;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
  EXPECT_EQ(answers, 1u);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Type: image/png", 0), 0u);
  EXPECT_EQ(s.connCountForTest(), 0u) << "closed after the answer";
}

}  // namespace
