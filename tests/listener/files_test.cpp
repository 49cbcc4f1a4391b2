// File exchange over socket pairs: uploads into real folders, offers and downloads.
#include "Fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Runs the server on socket pairs with a temporary folder on disk as its receive target, and
// checks both directions of file exchange. An upload joins, announces name and size, waits for the
// ready answer and then sends its bytes, which sit in a part file until the count is reached. A
// shared file becomes an offer with an id, and that id is what a plain HTTP request downloads.
// Nothing moves on the server until a test calls pass(), and time moves only when a test raises
// now.
class FilesTest : public ServerFixture {
 protected:
  fs::path dir;
  void SetUp() override {
    ServerFixture::SetUp();
    // mkdtemp writes the final name over the X's, so this has to be a writable array, and dir is
    // copied from it only after the call succeeds.
    char tmpl[] = "/tmp/rv_files_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Neither folder exists yet. The tests look for saved files in the second one, so the server
    // has to get past the first entry, whose parent is missing too, and create the other.
    s.setReceiveFolders({(dir / "missing" / "deeper").string(), (dir / "in").string()});
  }
  void TearDown() override {
    // The base fixture is taken down first, so the folder is deleted only after it has finished.
    ServerFixture::TearDown();
    fs::remove_all(dir);
  }
  // Announces a file and stores the first reply in *answer, or an empty string if none came after
  // one pass. texts() hands out each message once, so later calls on the returned Peer start after
  // this reply. The name goes into the JSON unescaped and must hold no quote or backslash. No file
  // bytes are sent here.
  std::unique_ptr<Peer> upload(const std::string& name, uint64_t size, std::string* answer) {
    auto p = join("/ws3/up");
    p->text("{\"type\":\"file\",\"name\":\"" + name + "\",\"size\":" + std::to_string(size) +
            ",\"who\":\"Ann\"}");
    pass();
    auto t = p->texts();
    *answer = t.empty() ? "" : t[0];
    return p;
  }
  // A file that cannot be opened reads as an empty string, so compare the result with non-empty
  // data.
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir / "in")) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to allow an exact comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FilesTest, UploadsAreSavedUnderFreeNames) {
  std::vector<std::string> received;
  s.events().onFileReceived = [&](std::string who, std::string name, std::string path) {
    received.push_back(who + "|" + name + "|" + path);
  };
  std::string data(300000, '\0');
  // 7 is odd, so the bytes run through all 256 values, zero and those above 127 included, before
  // the pattern repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  for (int round = 0; round < 3; ++round) {
    std::string answer;
    // The folder part of the name must not take effect: the file is expected in the receive folder
    // as mix.wav.
    auto p = upload("../mix.wav", data.size(), &answer);
    ASSERT_EQ(answer, "{\"type\":\"file\",\"ready\":true}");
    // 300000 bytes make six chunks of 49152 and a last one of 5088. The single progress message
    // comes after the sixth, at 6 * 49152 = 294912.
    for (size_t at = 0; at < data.size(); at += 49152) p->binary(data.substr(at, 49152));
    pass(3);
    auto t = p->texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], "{\"type\":\"file\",\"got\":294912}");
    EXPECT_EQ(t[1], "{\"type\":\"file\",\"done\":true}");
    EXPECT_TRUE(p->closed);
  }
  // Later rounds get a number before the extension instead of overwriting. A space sorts before a
  // dot, so mix.wav comes last.
  EXPECT_EQ(names(), (std::vector<std::string>{"mix 2.wav", "mix 3.wav", "mix.wav"}));
  EXPECT_EQ(readFile(dir / "in" / "mix 2.wav"), data);
  struct stat st;
  ASSERT_EQ(::stat((dir / "in" / "mix.wav").c_str(), &st), 0);
  // 0111 covers the execute bits of owner, group and others.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "never executable";
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], "Ann|mix.wav|" + (dir / "in" / "mix.wav").string());
  size_t size = 0;
  std::string path, name;
  // The last chat line belongs to the third upload. It shows the name as sent, without its folder
  // part, and not the number added on disk.
  ASSERT_TRUE(StreamStatus::parseFileLine(s.chatLines().back().text, size, path, name));
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(name, "mix.wav");
}

TEST_F(FilesTest, RefusalsAndFailures) {
  // The limit is inclusive: 200 * 1024 * 1024 = 209715200 is accepted and one byte more is
  // refused. x.PKG shows that the extension check ignores case.
  struct Case {
    const char* name;
    uint64_t size;
    const char* answer;
  } cases[] = {
      {"big.wav", 209715201, "{\"type\":\"file\",\"error\":\"That file is larger than 200 MB.\"}"},
      {"x.PKG", 10, "{\"type\":\"file\",\"error\":\"Apps, installers and scripts cannot be sent.\"}"},
      {"x.sh", 10, "{\"type\":\"file\",\"error\":\"Apps, installers and scripts cannot be sent.\"}"},
      {"ok.WAV", 10, "{\"type\":\"file\",\"ready\":true}"},
      {"exact.wav", 209715200, "{\"type\":\"file\",\"ready\":true}"},
  };
  for (const auto& c : cases) {
    std::string answer;
    // Only the announcement is sent, so each answer rests on the name and the announced size
    // alone.
    auto p = upload(c.name, c.size, &answer);
    EXPECT_EQ(answer, c.answer) << c.name;
  }
  // More bytes than announced: refused, and no part file stays behind.
  std::string answer;
  auto p = upload("short.wav", 4, &answer);
  // Five bytes against four announced, in a single frame.
  p->binary("12345");
  pass();
  EXPECT_EQ(p->texts(), (std::vector<std::string>{"{\"type\":\"file\",\"error\":\"The transfer failed.\"}"}));
  EXPECT_FALSE(fs::exists(dir / "in" / "short.wav.part"));
}

TEST_F(FilesTest, ThreeAtOnceThenRoom) {
  std::string answer;
  auto a = upload("a.wav", 10, &answer);
  auto b = upload("b.wav", 10, &answer);
  auto c = upload("c.wav", 10, &answer);
  auto d = upload("d.wav", 10, &answer);
  // answer is overwritten by each call, so this is the reply to the fourth upload while three are
  // still open.
  EXPECT_EQ(answer,
            "{\"type\":\"file\",\"error\":\"The studio is receiving other files. Try again in a moment.\"}");
  // These ten bytes complete the first upload, which frees its place for e.wav.
  a->binary("0123456789");
  pass();
  auto e = upload("e.wav", 10, &answer);
  EXPECT_EQ(answer, "{\"type\":\"file\",\"ready\":true}");
  // A page that goes away leaves no part file.
  ::close(b->fd);
  // The number is cleared because the system may give it to the next descriptor that is opened.
  b->fd = -1;
  pass(2);
  EXPECT_FALSE(fs::exists(dir / "in" / "b.wav.part"));
  // Only the part file of the closed connection goes; the upload still waiting for bytes keeps its
  // own.
  EXPECT_TRUE(fs::exists(dir / "in" / "c.wav.part"));
}

TEST_F(FilesTest, RequestRightBehindTheUpgradeIsRead) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Peer p;
  p.fd = fds[1];
  s.adoptForTest(fds[0], false);
  // The upgrade request, the announcement and the data go out in one send, so the server may read
  // frames together with the HTTP head and must keep them for the upload.
  p.send("GET /ws3/up HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
         Peer::masked(1, "{\"type\":\"file\",\"name\":\"a.wav\",\"size\":2}") + Peer::masked(2, "xy"));
  pass(2);
  p.drain();
  // Cuts off the HTTP answer with its four-byte blank line, so that texts() starts at the first
  // WebSocket frame.
  p.buffer.erase(0, p.buffer.find("\r\n\r\n") + 4);
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"{\"type\":\"file\",\"ready\":true}",
                                                 "{\"type\":\"file\",\"done\":true}"}));
}

TEST_F(FilesTest, DoneSurvivesInputBehindIt) {
  std::string answer;
  auto p = upload("late.wav", 3, &answer);
  // The first frame completes the three bytes. The frames behind it must neither turn the result
  // into an error nor add to the saved file.
  p->send(Peer::masked(2, "abc") + Peer::masked(2, "more") + Peer::masked(1, "{}"));
  pass(2);
  EXPECT_EQ(p->texts(), (std::vector<std::string>{"{\"type\":\"file\",\"done\":true}"}));
  EXPECT_EQ(readFile(dir / "in" / "late.wav"), "abc");
}

TEST_F(FilesTest, OffersAndDownloads) {
  auto a = listener();
  // The name holds one accented letter, stored as two UTF-8 bytes. The stream on the next line is
  // a temporary, closed at the end of its statement, so the content is written before the file is
  // shared.
  fs::path file = dir / "caf\xC3\xA9.wav";
  { std::ofstream(file, std::ios::binary) << std::string(100000, 'q'); }
  fs::path empty = dir / "empty.wav";
  { std::ofstream(empty, std::ios::binary); }
  // A FIFO without a writer would block a plain open for reading, which would stall the server
  // loop.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  s.shareFile(file.string());
  s.shareFile(empty.string());
  s.shareFile((dir / "pipe.wav").string());
  pass();
  auto t = a->texts();
  ASSERT_EQ(t.size(), 1u) << "only the readable, non-empty file is offered";
  // The searched text is six characters long, and the id after it has 32.
  std::string id = t[0].substr(t[0].find("\"id\":\"") + 6, 32);
  EXPECT_EQ(t[0], "{\"type\":\"chat\",\"from\":\"studio\",\"text\":\"caf\xC3\xA9.wav\",\"file\":{\"id\":\"" +
                      id + "\",\"size\":100000}}");
  auto lines = s.chatLines();
  ASSERT_GE(lines.size(), 3u);
  // Files that cannot be offered are reported in the studio's own chat, in the order they were
  // shared.
  EXPECT_EQ(lines[lines.size() - 2].text, "empty.wav is empty.");
  EXPECT_EQ(lines.back().text, "Could not read pipe.wav.");

  std::string got = http("GET /file/" + id + "/any.wav HTTP/1.1\r\n\r\n", 10);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The name comes from the shared file, not from the any.wav in the request. Each of the two
  // bytes of the accented letter becomes an underscore in the plain form and a percent code in the
  // UTF-8 form.
  EXPECT_NE(got.find("filename=\"caf__.wav\"; filename*=UTF-8''caf%C3%A9.wav"), std::string::npos);
  EXPECT_EQ(got.substr(end + 4), std::string(100000, 'q'));

  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(http("GET /file/0123 HTTP/1.1\r\n\r\n"), notFound);
  { std::ofstream(file, std::ios::binary | std::ios::app) << "grown"; }
  // The file now has 100005 bytes instead of the 100000 offered, so its id no longer serves it.
  EXPECT_EQ(http("GET /file/" + id + " HTTP/1.1\r\n\r\n"), notFound);
  // The offered path turned into a FIFO: answered at once, never blocking the loop.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(http("GET /file/" + id + " HTTP/1.1\r\n\r\n"), notFound);
  s.accountState.store(0);
  EXPECT_EQ(http("GET /file/" + id + " HTTP/1.1\r\n\r\n"), notFound);
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is in every count, so only
// differences between two counts mean anything.
int openDescriptors() {
  return int(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST_F(FilesTest, StalledUploadIsClosedAndItsPartFileRemoved) {
  std::string answer;
  auto p = upload("slow.wav", 1000, &answer);
  ASSERT_EQ(answer, "{\"type\":\"file\",\"ready\":true}");
  now += 20000;
  p->binary(std::string(100, 'b'));  // bytes restart the wait
  pass();
  // This is more than one full wait after the announcement but 1 ms short of one after the last
  // bytes, so staying open proves that the bytes restarted the wait.
  now += StreamServer::kUploadStallMs - 1;
  pass();
  EXPECT_NE(conn(*p), nullptr);
  EXPECT_TRUE(fs::exists(dir / "in" / "slow.wav.part"));
  now += 1;
  pass();
  EXPECT_EQ(conn(*p), nullptr) << "no bytes for 30 s";
  EXPECT_FALSE(fs::exists(dir / "in" / "slow.wav.part"));
  // One that never sends its request is closed the same way.
  auto idle = join("/ws3/up");
  now += StreamServer::kUploadStallMs;
  pass();
  EXPECT_EQ(conn(*idle), nullptr);
}

// Requests behind a download, in the same write or later ones, are not read: one file
// goes out whole, and no descriptor is left open.
TEST_F(FilesTest, PipelinedDownloadRequestsServeOneFile) {
  fs::path file = dir / "big.wav";
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13);
  { std::ofstream(file, std::ios::binary) << data; }
  s.shareFile(file.string());
  pass();
  ASSERT_EQ(s.sharedFiles().size(), 1u);
  std::string request = "GET /file/" + s.sharedFiles()[0].id + " HTTP/1.1\r\n\r\n";
  // Taken before the socket pair exists, so the pair and the open file account for the three extra
  // descriptors allowed below.
  int before = openDescriptors();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Peer p;
  p.fd = fds[1];
  s.adoptForTest(fds[0], false);
  std::string many;
  for (int i = 0; i < 20; ++i) many += request;
  p.send(many);
  int most = 0;
  // Stops at 200 passes, so a connection that never closes fails the assertion below instead of
  // hanging the test.
  for (int i = 0; i < 200 && !p.closed; ++i) {
    pass();
    most = std::max(most, openDescriptors());
    p.send(request);  // more requests while the file is on its way
    p.drain();
  }
  ASSERT_TRUE(p.closed);
  size_t end = p.buffer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // Comparing everything after the head also catches a second answer appended to the first.
  EXPECT_EQ(p.buffer.substr(end + 4), data);
  EXPECT_LE(most, before + 3) << "the socket pair and one file";
  ::close(p.fd);
  p.fd = -1;
  // With the test's end closed as well, an equal count means the server has released its end and
  // the file.
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FilesTest, AtMost16WaitingOffersAnd200SharedFiles) {
  fs::path file = dir / "take.wav";
  { std::ofstream(file, std::ios::binary) << "abc"; }
  // No pass runs between the calls, so the offers pile up and the last four are dropped. Sharing
  // the same path again makes a separate entry with its own id.
  for (int i = 0; i < 20; ++i) s.shareFile(file.string());
  pass();
  EXPECT_EQ(s.sharedFiles().size(), 16u) << "more than 16 waiting offers are dropped";
  std::string oldest = s.sharedFiles().front().id;
  std::string second = s.sharedFiles()[1].id;
  // The comma runs a pass after each share, so the waiting queue never fills. 16 + 185 = 201
  // entries, one above the limit.
  for (int i = 0; i < 185; ++i) s.shareFile(file.string()), pass();
  ASSERT_EQ(s.sharedFiles().size(), 200u);
  EXPECT_EQ(s.sharedFiles().front().id, second) << "the 201st pushes out the oldest";
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(http("GET /file/" + oldest + " HTTP/1.1\r\n\r\n"), notFound);
  std::string kept = http("GET /file/" + second + " HTTP/1.1\r\n\r\n", 10);
  EXPECT_EQ(kept.rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
