/*
 * Checks the log from single lines up to many threads writing at once. Most tests use a fixture
 * that gives each one its own temporary folder and a logger whose clocks stand still until the
 * test moves them, so the one-minute repeat rule is tested without waiting. Messages go in through
 * log or RvLog, and the file is then read back and compared line by line. The time zone and path
 * tests change environment variables of the whole process, so each test that depends on such a
 * variable sets or clears it first.
 */
#include "RvLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the lines without their newlines. A file that cannot be opened gives an empty list, so a
// missing log shows up as a failed comparison.
std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The message part of a line: everything after "yyyy-MM-dd HH:mm:ss  ".
std::string messageOf(const std::string& line) { return line.size() > 21 ? line.substr(21) : ""; }

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/rvlog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The two folders above the file do not exist yet; the logger has to create them. The path
        // is also the one RvLog derives when XDG_STATE_HOME points at the state folder.
        file_ = dir_ / "state" / "RuvoStream" / "RuvoStream.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Both clocks read offset_ at the time of each call, so changing it moves an existing logger
    // forward. The lambdas hold a pointer to the fixture, so the logger must not outlive it. At
    // offset 0 the wall clock is 2023-11-14 22:13:20 UTC.
    RvLogger makeLogger() {
        RvLogger::Clock clock;
        clock.monotonic = [this] { return std::chrono::steady_clock::time_point{} + offset_; };
        clock.wall = [this] { return std::chrono::system_clock::time_point{1700000000s} + offset_; };
        return RvLogger(file_.string(), clock);
    }

    // Replaces the log with one long line of exactly this many bytes, newline included. The count
    // must be at least 1, since 0 would wrap around in the subtraction.
    void prefill(std::size_t bytes) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_) << std::string(bytes - 1, 'x') << '\n';
    }

    fs::path dir_;
    fs::path file_;
    std::chrono::seconds offset_{0};
};

// The time is counted from the start of the test, not from the step before.
struct Step {
    int atSeconds;
    std::string message;
};

struct RepeatCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> written;
};

// GoogleTest finds this by its name and argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class RepeatRule : public LogFixture, public ::testing::WithParamInterface<RepeatCase> {};

// Moves the clock to each step before logging it, then compares the whole file, so a missing,
// extra or reordered line fails.
TEST_P(RepeatRule, WritesEachMessageAtMostOncePerMinute) {
    RvLogger logger = makeLogger();
    for (const Step& s : GetParam().steps) {
        offset_ = std::chrono::seconds(s.atSeconds);
        logger.log(s.message);
    }
    std::vector<std::string> got;
    for (const auto& line : readLines(file_)) got.push_back(messageOf(line));
    EXPECT_EQ(got, GetParam().written);
}

// The minute runs from the last written line, not from the last attempt. With "A/B: B" at 0, 40
// and 61 s, the second is dropped and the third is written; had the drop restarted the minute,
// only 21 s would have passed. The case names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Log, RepeatRule,
    ::testing::Values(
        RepeatCase{"RepeatWithin59s", {{0, "source: lost"}, {59, "source: lost"}}, {"source: lost"}},
        RepeatCase{"RepeatAt60s", {{0, "source: lost"}, {60, "source: lost"}}, {"source: lost", "source: lost"}},
        RepeatCase{"RepeatAfter61s", {{0, "source: lost"}, {61, "source: lost"}}, {"source: lost", "source: lost"}},
        RepeatCase{"DropDoesNotRestartTheMinute",
                   {{0, "A/B: B"}, {40, "A/B: B"}, {61, "A/B: B"}},
                   {"A/B: B", "A/B: B"}},
        RepeatCase{"DifferingMessagesBothWritten",
                   {{0, "upload: 10 Mbit/s"}, {1, "upload: 11 Mbit/s"}, {2, "upload: 10 Mbit/s"}},
                   {"upload: 10 Mbit/s", "upload: 11 Mbit/s"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFixture, RecentMapIsEmptiedOnlyWhenItHoldsMoreThan200) {
    RvLogger logger = makeLogger();
    // The clock stands still here, so every message stays within its minute and only emptying the
    // map can let one through again.
    for (int i = 0; i < 201; ++i) logger.log("m" + std::to_string(i));
    logger.log("m0");  // 201 entries: still remembered, dropped
    EXPECT_EQ(readLines(file_).size(), 201u);

    logger.log("m201");  // the insert that finds 201 entries empties the map first
    logger.log("m0");    // so m0 is written again within its minute
    auto lines = readLines(file_);
    // 201 first messages, then m201 and the second m0, make 203 lines.
    ASSERT_EQ(lines.size(), 203u);
    EXPECT_EQ(messageOf(lines.back()), "m0");
}

TEST_F(LogFixture, FileOverLimitIsStartedAnewAtTheLimitAppended) {
    struct Case {
        std::size_t before;
        bool replaced;
    };
    // 200000 bytes is still within the limit and is appended to; one byte more starts the file
    // anew. The size is judged before the new line is added.
    for (Case c : {Case{200000, false}, Case{200001, true}}) {
        SCOPED_TRACE(c.before);
        prefill(c.before);
        // A new logger for each round: one kept from the first round would drop the second "share:
        // live" as a repeat.
        RvLogger logger = makeLogger();
        logger.log("share: live");
        std::string line = RvLogLine(std::chrono::system_clock::time_point{1700000000s}, "share: live");
        if (c.replaced) {
            // The size of this one line alone proves that the old content is gone.
            EXPECT_EQ(fs::file_size(file_), line.size());
            EXPECT_EQ(readLines(file_).back(), line.substr(0, line.size() - 1));
        } else {
            EXPECT_EQ(fs::file_size(file_), c.before + line.size());
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator{}), 1)
            << "no temporary file left behind";
    }
}

TEST_F(LogFixture, CreatesTheFolderAndStampsLocalTime) {
    // In a POSIX zone string the sign is reversed, so -2 lies ahead of UTC: 22:13:20 becomes
    // 00:13:20 on the next day. tzset makes the C library take up the change.
    setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
    tzset();
    RvLogger logger = makeLogger();
    logger.log("session: started");
    EXPECT_EQ(readLines(file_), std::vector<std::string>{"2023-11-15 00:13:20  session: started"});
}

// The returned line includes its newline. An empty message still leaves the two separating spaces,
// and bytes outside ASCII pass through unchanged. XYZ+5 is five hours behind UTC, so 22:13:20
// becomes 17:13:20.
TEST(LogLine, FormatsLocalDateTimeTwoSpacesAndMessage) {
    struct Case {
        const char* tz;
        std::int64_t epoch;
        const char* message;
        const char* line;
    };
    const Case cases[] = {
        {"UTC0", 1700000000, "source: restarted", "2023-11-14 22:13:20  source: restarted\n"},
        {"XYZ+5", 1700000000, "A/B: side B", "2023-11-14 17:13:20  A/B: side B\n"},
        {"UTC0", 946684799, "", "1999-12-31 23:59:59  \n"},
        {"UTC0", 0, "screen: 60 \xc3\xa9", "1970-01-01 00:00:00  screen: 60 \xc3\xa9\n"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(RvLogLine(std::chrono::system_clock::time_point{std::chrono::seconds(c.epoch)}, c.message),
                  c.line);
    }
}

TEST_F(LogFixture, UnwritableFileLosesTheMessageAndStillMutesIt) {
    // The log's folder is a plain file: every write fails.
    fs::create_directories(file_.parent_path().parent_path());
    std::ofstream(file_.parent_path()) << "in the way";
    RvLogger logger = makeLogger();
    logger.log("relay: down");

    // With the obstacle gone a write could succeed, so the file still missing at 30 s shows that
    // the failed attempt counted as the start of the minute.
    fs::remove(file_.parent_path());
    offset_ = 30s;
    logger.log("relay: down");  // still within its minute: not tried again
    EXPECT_FALSE(fs::exists(file_));
    offset_ = 61s;
    logger.log("relay: down");
    EXPECT_EQ(readLines(file_).size(), 1u);
}

// XDG_STATE_HOME counts only when it is an absolute path; unset, empty or relative values fall
// back to .local/state under HOME. With neither variable usable the path is empty.
TEST(LogPath, FollowsXdgStateHome) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        const char* path;
    };
    const Case cases[] = {
        {"/var/st", "/home/u", "/var/st/RuvoStream/RuvoStream.log"},
        {nullptr, "/home/u", "/home/u/.local/state/RuvoStream/RuvoStream.log"},
        {"", "/home/u", "/home/u/.local/state/RuvoStream/RuvoStream.log"},
        {"relative/st", "/home/u", "/home/u/.local/state/RuvoStream/RuvoStream.log"},
        {nullptr, nullptr, ""},
    };
    // A port offset would send the log to a test folder and hide the rule under test.
    unsetenv("RUVOSTREAM_PORT_OFFSET");
    for (const Case& c : cases) {
        c.xdg ? setenv("XDG_STATE_HOME", c.xdg, 1) : unsetenv("XDG_STATE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(RvLogDefaultPath(), c.path);
    }
}

TEST_F(LogFixture, RvLogWritesToTheStateFolder) {
    unsetenv("RUVOSTREAM_PORT_OFFSET");
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    // RvLog takes no path or clock, so this runs on real time: the two calls come well within a
    // minute and must leave one line.
    RvLog("talkback: mic on");
    RvLog("talkback: mic on");
    auto lines = readLines(file_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "talkback: mic on");
}

TEST_F(LogFixture, LinesFromManyThreadsNeverInterleave) {
    RvLogger logger(file_.string());
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The logger is shared by reference and outlives them, as all are joined before the test
        // ends.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kEach; ++i) logger.log("video: thread " + std::to_string(t) + " step " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::string> messages;
    for (const auto& line : readLines(file_)) {
        // The date and time fill the first 19 characters, so the two spaces must follow at once;
        // text from another line mixed in would shift them.
        ASSERT_EQ(line.substr(19, 2), "  ") << line;
        messages.insert(messageOf(line));
    }
    // All 8 * 200 = 1600 messages differ, so the repeat rule drops none, and a lost or damaged
    // line shows as a wrong count.
    EXPECT_EQ(messages.size(), std::size_t(kThreads * kEach));
}

}  // namespace

// A test instance keeps its log in its own folder, out of the producer's state folder.
TEST(LogPath, ATestInstanceLogsIntoItsOwnFolder) {
    // The offset takes precedence over XDG_STATE_HOME, which is set here to prove it. The user id
    // and the offset are both part of the folder name, so instances that differ in either keep
    // separate logs.
    setenv("RUVOSTREAM_PORT_OFFSET", "480", 1);
    setenv("TMPDIR", "/tmp/rvlog-t", 1);
    setenv("XDG_STATE_HOME", "/var/st", 1);
    EXPECT_EQ(RvLogDefaultPath(), "/tmp/rvlog-t/RuvoStream-test-" + std::to_string(getuid()) + "-480/RuvoStream.log");
    unsetenv("RUVOSTREAM_PORT_OFFSET");
}
