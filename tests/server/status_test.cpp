// The status model: list blobs, chat lines, cameras, the chat file line, and slots
// bound while another thread calls them.
#include "StreamStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Mic = StreamStatus::Mic;

// The first line of a blob is the current id. Each later line is an id, a tab and a name, and it
// counts only if a newline ends it.
struct BlobCase {
  const char* name;
  std::string blob;
  std::string current;
  std::vector<Mic> list;
};

TEST(StatusBlobs, ParseDevices) {
  const BlobCase cases[] = {
      {"no newline", "x\tX", "", {}},
      {"only newline", "\n", "", {}},
      {"unterminated last line dropped", "x\na\tA\nb\tB", "x", {{"a", "A"}}},
      {"line without tab skipped", "cur\nnotab\nb\tB\n", "cur", {{"b", "B"}}},
      {"name keeps further tabs", "\na\tB\tC\n", "", {{"a", "B\tC"}}},
      {"empty id and name", "c\n\t\n", "c", {{"", ""}}},
  };
  for (const auto& c : cases) {
    // Each case gets new outputs, so a value left by one case cannot satisfy the next.
    std::vector<Mic> list;
    std::string current;
    StreamStatus::parseDevices(c.blob, list, current);
    EXPECT_EQ(current, c.current) << c.name;
    EXPECT_EQ(list, c.list) << c.name;
  }
}

// All four setters read the same blob format. The people blob opens with a bare newline, so its
// current id is empty and both lines after it are entries. Emptying the mic blob must clear the
// mic list and its current id while the outputs keep their one entry.
TEST(StatusBlobs, SettersReplaceTheirListsOnly) {
  StreamStatus s;
  s.setMicBlob("dev|in=1\ndev|in=1\tMic 1\ndev|in=2\tMic 2\n");
  s.setOutBlob("out|out=1\nout|out=1\tSpeakers\n");
  s.setRefBlob("app:com.x\napp:com.x\tPlayer  \xC2\xB7  playing\nfake\tTone\n");
  s.setPeopleBlob("\n5:0\tAnn\n7:1\tGuest\n");
  EXPECT_EQ(s.micCurrent(), "dev|in=1");
  EXPECT_EQ(s.mics().size(), 2u);
  EXPECT_EQ(s.outCurrent(), "out|out=1");
  EXPECT_EQ(s.outs(), (std::vector<Mic>{{"out|out=1", "Speakers"}}));
  EXPECT_EQ(s.refCurrent(), "app:com.x");
  EXPECT_EQ(s.refs().size(), 2u);
  EXPECT_EQ(s.people(), (std::vector<Mic>{{"5:0", "Ann"}, {"7:1", "Guest"}}));
  s.setMicBlob("");
  EXPECT_TRUE(s.mics().empty());
  EXPECT_EQ(s.micCurrent(), "");
  EXPECT_EQ(s.outs().size(), 1u);
}

TEST(StatusChat, KeepsTheLastHundredAndCountsEveryLine) {
  StreamStatus s;
  // One line more than the 100 that are kept: "1" drops out and "2" becomes the front. The version
  // counts additions, not kept lines, so it reads 101.
  for (int i = 1; i <= 101; ++i) s.addChatLine(i % 2 == 0, "n", std::to_string(i));
  auto lines = s.chatLines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front().text, "2");
  EXPECT_EQ(lines.back().text, "101");
  EXPECT_EQ(s.chatVersion.load(), 101u);
}

TEST(StatusCams, InsertReplaceEraseAndVersion) {
  StreamStatus s;
  s.setCam(9, "ghost", "");  // unknown listener, nothing to erase
  EXPECT_EQ(s.cameraVersion.load(), 1u);
  EXPECT_TRUE(s.cameras().empty());
  s.setCam(4, "Ann", "\xFF\xD8jpeg");
  ASSERT_EQ(s.cameras().count(4), 1u);
  // A camera's version is the shared counter after its own call, not a count per camera. The ghost
  // call made it 1, so Ann's first picture carries 2, the replacement 3, and the erase moves the
  // counter to 4.
  EXPECT_EQ(s.cameras().at(4).version, 2);
  s.setCam(4, "Ann B", "\xFF\xD8two");
  EXPECT_EQ(s.cameras().at(4).name, "Ann B");
  EXPECT_EQ(s.cameras().at(4).version, 3);
  s.setCam(4, "Ann B", "");
  EXPECT_TRUE(s.cameras().empty());
  EXPECT_EQ(s.cameraVersion.load(), 4u);
}

TEST(StatusFileLine, RoundTripAndRejects) {
  std::string line = StreamStatus::fileLine(12, "/a/b.wav", "b.wav");
  // The literals are split because a hex escape takes every hex digit that follows: "\x1FFILE"
  // would read the F of FILE as part of the escape.
  EXPECT_EQ(line, "\x1F" "FILE\x1F" "12\x1F/a/b.wav\x1F" "b.wav");
  uint64_t size = 0;
  std::string path, name;
  ASSERT_TRUE(StreamStatus::parseFileLine(line, size, path, name));
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(path, "/a/b.wav");
  EXPECT_EQ(name, "b.wav");

  const std::string rejects[] = {
      line.substr(0, line.rfind('\x1F')),  // cut before its last separator
      "FILE\x1F" "12\x1Fp\x1Fn",             // no leading separator
      "\x1F" "FILE",
      "hello",
  };
  for (const auto& r : rejects) EXPECT_FALSE(StreamStatus::parseFileLine(r, size, path, name)) << r;

  ASSERT_TRUE(StreamStatus::parseFileLine("\x1F" "FILE\x1Fx9\x1Fp\x1Fn", size, path, name));
  EXPECT_EQ(size, 0u);  // no leading digits
}

TEST(StatusSlots, EmptySlotAnswersDefault) {
  // An unbound slot tests false but may still be called, and then returns an empty value of its
  // result type.
  StreamStatus s;
  EXPECT_FALSE(s.refList);
  EXPECT_EQ(s.refList(), "");
  s.refList = [] { return std::string("x\n"); };
  EXPECT_TRUE(s.refList);
  EXPECT_EQ(s.refList(), "x\n");
  s.refList = nullptr;
  EXPECT_FALSE(s.refList);
  s.signOut = std::function<void()>();  // an empty function leaves the slot empty
  EXPECT_FALSE(s.signOut);
}

// Rebinding a slot while another thread calls it: each call sees a whole callable.
TEST(StatusSlots, RebindWhileCalled) {
  StreamStatus s;
  // The caller thread holds references to these locals, so it must be joined before they go out of
  // scope.
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop.load()) {
      s.muteListener(1, true);
      s.chooseViewMode(2);
    }
  });
  for (int i = 0; i < 200000 && calls.load() < 500; ++i) {
    // Copied into each lambda, so every bound callable has state of its own to read. It is never
    // negative here, so an intact callable always passes the check.
    int tag = i;
    s.muteListener = [&calls, tag](int32_t id, bool muted) {
      if (id == 1 && muted && tag >= 0) calls.fetch_add(1);
    };
    using Fn = Slot<void(int32_t)>::Fn;
    // Odd rounds unbind the slot and even rounds bind it, so the caller also meets the change
    // between empty and bound.
    s.chooseViewMode = (i % 2) ? Fn() : Fn([&calls](int32_t) { calls.fetch_add(1); });
  }
  // The caller loops until it sees this flag, so it must be set before the join. Leaving the test
  // earlier would destroy a joinable std::thread, which ends the whole program.
  stop.store(true);
  caller.join();
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
