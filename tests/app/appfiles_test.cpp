/*
 * Checks where the app puts its files and how its settings survive on disk. AppPaths is given a
 * made-up environment, so its paths are compared as plain values and no such directories are
 * needed. Settings works on real files in a temporary directory, and a second object on the same
 * file shows what was really saved.
 */
#include "AppPaths.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/rv-appfiles-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Keeps only the permission bits. For a missing file st stays zero, so the result is 0 and the
// comparison fails.
mode_t modeOf(const fs::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(AppPaths, NormalInstanceFollowsXdgAndTestInstanceStaysInTemp) {
    rv::PathEnv env;
    env.home = "/home/p";
    env.xdgDataHome = "/data";
    env.tmpDir = "/scratch";
    env.programPath = "/opt/rv/bin/RuvoStream";
    rv::AppPaths normal(env);
    EXPECT_EQ(normal.supportDir(), fs::path("/data/RuvoStream"));
    EXPECT_EQ(normal.settingsFile(), fs::path("/home/p/.config/RuvoStream/settings.json"));
    EXPECT_EQ(normal.outboxDir(), fs::path("/home/p/.cache/RuvoStream/outbox"));
    EXPECT_EQ(normal.receiveDirs(),
              (std::vector<fs::path>{"/home/p/Downloads/RuvoStream", "/home/p/Music/RuvoStream"}));
    EXPECT_EQ(normal.resourceDir(), fs::path("/opt/rv/bin"));

    // Home and data directories stay set, yet a test instance must put these paths under tmpDir.
    env.testInstance = true;
    env.portOffset = "100";
    rv::AppPaths test(env);
    // rfind from position 0 returns 0 only if the path starts with the text.
    for (const fs::path& p : {test.supportDir(), test.settingsFile(), test.outboxDir()})
        EXPECT_EQ(p.string().rfind("/scratch/RuvoStream-test-", 0), 0u) << p;
}

TEST(Settings, FileIsPrivateAndValuesAreTyped) {
    TempDir dir;
    const fs::path file = dir.path / "cfg" / "settings.json";
    {
        rv::Settings s(file);
        EXPECT_TRUE(s.set("SessionPassword", "secret"));
        EXPECT_TRUE(s.set("TalkbackOn", true));
        EXPECT_TRUE(s.set("shareDisplay", 2));
        EXPECT_TRUE(s.set("Scale", 1.5));
    }
    EXPECT_EQ(modeOf(file), 0600u);
    // The cfg directory did not exist before, so Settings made it, open to its owner only.
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    rv::Settings s(file);
    EXPECT_EQ(s.stringOr("SessionPassword", ""), "secret");
    EXPECT_TRUE(s.boolOr("TalkbackOn", false));
    EXPECT_EQ(s.intOr("shareDisplay", 0), 2);
    EXPECT_DOUBLE_EQ(s.realOr("Scale", 1.0), 1.5);
    // A value of another type counts as missing.
    EXPECT_FALSE(s.boolean("SessionPassword"));
    EXPECT_FALSE(s.string("shareDisplay"));
    EXPECT_TRUE(s.remove("SessionPassword"));
    // Read through a fresh object, so the removal must have reached the file.
    EXPECT_FALSE(rv::Settings(file).has("SessionPassword"));
}

TEST(Settings, DamagedFileIsIgnoredAndReplaced) {
    TempDir dir;
    const fs::path file = dir.path / "settings.json";
    // The temporary stream closes at the end of this statement, so the damaged text is on disk
    // before Settings opens it.
    std::ofstream(file) << "{not json";
    rv::Settings s(file);
    EXPECT_FALSE(s.has("x"));
    EXPECT_TRUE(s.set("x", true));
    EXPECT_TRUE(rv::Settings(file).boolOr("x", false));
}

}  // namespace
