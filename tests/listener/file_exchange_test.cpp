// File exchange on its own: offers, downloads and uploads against real folders.
#include "FileExchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Gives each test a temporary folder of its own. Files to offer lie directly in it, and uploads
// arrive in its "in" subfolder, so the two never mix in received().
class FileExchangeTest : public ::testing::Test {
 protected:
  fs::path dir;
  FileExchange files;
  // Transfers kept here are closed by TearDown even when an ASSERT leaves the test early.
  std::vector<FileExchange::Transfer> transfers;

  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/rv_file_exchange_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    files.setReceiveFolders({(dir / "in").string()});
  }
  void TearDown() override {
    for (auto& t : transfers) FileExchange::close(t);
    fs::remove_all(dir);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is handed to offer().
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The name goes in without JSON escaping, so pass names without quotes or backslashes.
  static std::string head(const std::string& name, uint64_t size) {
    return "{\"type\":\"file\",\"name\":\"" + name + "\",\"size\":" + std::to_string(size) + ",\"who\":\"Ann\"}";
  }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    // SetUp does not create the folder, so a missing one counts as nothing received.
    if (!fs::exists(dir / "in")) return out;
    for (auto& e : fs::directory_iterator(dir / "in")) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting lets tests compare whole lists. A space sorts before
    // a dot, which puts "take 2.wav" ahead of "take.wav".
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The pipe is there because a plain blocking open for reading would wait for a writer and hang the
// test, so it has to be refused without that.
TEST_F(FileExchangeTest, OffersNeedANonEmptyRegularFile) {
  ::mkfifo((dir / "pipe").c_str(), 0600);
  write("empty.txt", "");
  const struct {
    std::string path;
    std::string why;
  } refused[] = {
      {(dir / "nowhere.wav").string(), "Could not read nowhere.wav."},
      {(dir / "pipe").string(), "Could not read pipe."},
      {(dir / "empty.txt").string(), "empty.txt is empty."},
  };
  for (const auto& c : refused) {
    std::string why;
    EXPECT_EQ(files.offer(c.path, why), nullptr) << c.path;
    EXPECT_EQ(why, c.why);
  }
  EXPECT_TRUE(files.shared().empty());

  std::string why;
  const FileExchange::SharedFile* f = files.offer(write("take:1.wav", "abc").string(), why);
  ASSERT_NE(f, nullptr);
  // The colon becomes a dash in the offered name, while the file on disk keeps its own.
  EXPECT_EQ(f->name, "take-1.wav");
  EXPECT_EQ(f->size, 3u);
  EXPECT_EQ(f->id.size(), 32u);
  EXPECT_EQ(files.shared().size(), 1u);
}

// A download sends exactly the offered bytes; a file that changed size before it starts
// is not sent, and one that shrinks while it is sent ends incomplete.
TEST_F(FileExchangeTest, DownloadsSendTheOfferedBytesOrEndIncomplete) {
  std::string bytes(150000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 13);
  std::string why;
  std::string id = files.offer(write("a.bin", bytes).string(), why)->id;
  transfers.resize(3);

  std::string head;
  EXPECT_FALSE(files.startDownload(transfers[0], "0123", head)) << "unknown id";
  ASSERT_TRUE(files.startDownload(transfers[0], id, head));
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u);
  std::string out;
  // continueDownload appends to out and returns true while more is to come. The call that ends the
  // transfer returns false even if it appended bytes, so only this flag tells a full download from
  // a broken one.
  bool complete = false;
  int pieces = 0;
  while (files.continueDownload(transfers[0], out, 65536, complete)) ++pieces;
  EXPECT_TRUE(complete);
  EXPECT_EQ(pieces, 2) << "65536 + 65536, then the last 18928 ends it";
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(transfers[0].downloading());

  ASSERT_TRUE(files.startDownload(transfers[1], id, head));
  // The flag is still true from the first download, so the check below also proves that this one
  // cleared it.
  out.clear();
  ASSERT_TRUE(files.continueDownload(transfers[1], out, 65536, complete));
  // 65536 bytes have gone out already, so the shortened file has just 4464 left to give of the
  // 150000 promised.
  ASSERT_EQ(::truncate((dir / "a.bin").c_str(), 70000), 0);
  while (files.continueDownload(transfers[1], out, 65536, complete)) {
  }
  EXPECT_FALSE(complete) << "the promised length was not reached";
  EXPECT_EQ(out.size(), 70000u);

  EXPECT_FALSE(files.startDownload(transfers[2], id, head)) << "no longer the offered size";
}

TEST_F(FileExchangeTest, UploadTextRefusesOrOpensAPartFile) {
  const struct {
    const char* name;
    std::string json;
    // The number of uploads already open: with 2 another may start, with 3 it is refused.
    int open;
    std::string answer;
    // In these cases close goes with an answer for the sender, while drop goes with none; an
    // accepted upload sets neither.
    bool close, drop;
  } cases[] = {
      {"no name", "{\"size\":5}", 0, "", false, true},
      {"no size", "{\"name\":\"a.wav\"}", 0, "", false, true},
      {"empty", head("a.wav", 0), 0, "", false, true},
      {"too large", head("a.wav", 209715201), 0, "{\"type\":\"file\",\"error\":\"That file is larger than 200 MB.\"}",
       true, false},
      {"blocked", head("run.sh", 5), 0,
       "{\"type\":\"file\",\"error\":\"Apps, installers and scripts cannot be sent.\"}", true, false},
      {"busy", head("a.wav", 5), 3,
       "{\"type\":\"file\",\"error\":\"The studio is receiving other files. Try again in a moment.\"}", true, false},
      {"ready", head("a.wav", 5), 2, "{\"type\":\"file\",\"ready\":true}", false, false},
  };
  for (const auto& c : cases) {
    FileExchange::Transfer t;
    FileExchange::Reply r = files.uploadText(t, c.json, c.open);
    EXPECT_EQ(r.json, c.answer) << c.name;
    EXPECT_EQ(r.close, c.close) << c.name;
    EXPECT_EQ(r.drop, c.drop) << c.name;
    EXPECT_EQ(t.uploading(), !c.close && !c.drop) << c.name;
    if (t.uploading()) {
      // The part file exists as soon as the upload is accepted, before any data.
      EXPECT_EQ(received(), std::vector<std::string>{"a.wav.part"});
      EXPECT_EQ(t.uploadSender, "Ann");
      // The repeated request also ends the upload in progress, so the transfer must not be used as
      // open afterwards.
      EXPECT_TRUE(files.uploadText(t, c.json, 0).drop) << "a second file on one connection";
      EXPECT_FALSE(t.uploading());
      EXPECT_TRUE(received().empty()) << "the part file goes";
    }
  }
}

// Data fills the part file with progress every 256 KiB; the whole file moves to a free
// name, also when another writer took the chosen one meanwhile; too much data fails.
TEST_F(FileExchangeTest, UploadDataCompletesUnderAFreeNameOrFails) {
  const std::string chunk(65536, 'x');
  FileExchange::Transfer t;
  // Six chunks make 393216 bytes. The fourth reaches 262144 exactly and the next step, 524288,
  // lies past the end, so one progress message is expected.
  ASSERT_FALSE(files.uploadText(t, head("mix.wav", 6 * chunk.size()), 0).drop);
  std::vector<std::string> progress;
  FileExchange::Reply r;
  for (int i = 0; i < 6; ++i) {
    r = files.uploadData(t, chunk);
    if (!r.saved && !r.json.empty()) progress.push_back(r.json);
  }
  EXPECT_EQ(progress, std::vector<std::string>{"{\"type\":\"file\",\"got\":262144}"});
  EXPECT_TRUE(r.saved);
  EXPECT_TRUE(r.close);
  EXPECT_EQ(r.json, "{\"type\":\"file\",\"done\":true}");
  EXPECT_EQ(received(), std::vector<std::string>{"mix.wav"});

  FileExchange::Transfer second;
  ASSERT_FALSE(files.uploadText(second, head("take.wav", 3), 0).drop);
  // The name was free when the upload opened, so the final name has to be settled again at the end
  // or this file would be overwritten.
  std::ofstream(dir / "in" / "take.wav") << "theirs";  // taken while the upload runs
  r = files.uploadData(second, "abc");
  ASSERT_TRUE(r.saved);
  EXPECT_EQ(second.uploadFinal, (dir / "in" / "take 2.wav").string());
  EXPECT_EQ(received(), (std::vector<std::string>{"mix.wav", "take 2.wav", "take.wav"}));

  FileExchange::Transfer third;
  ASSERT_FALSE(files.uploadText(third, head("long.wav", 3), 0).drop);
  // Four bytes against a promised three: the upload fails as a whole and is not cut to size.
  r = files.uploadData(third, "abcd");
  EXPECT_EQ(r.json, "{\"type\":\"file\",\"error\":\"The transfer failed.\"}");
  EXPECT_TRUE(r.close);
  EXPECT_FALSE(third.uploading());
  EXPECT_EQ(received().size(), 3u) << "its part file went";
  EXPECT_TRUE(files.uploadData(third, "a").drop) << "data without an open upload";
}

}  // namespace
