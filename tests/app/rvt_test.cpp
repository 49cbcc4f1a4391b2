/*
 * Checks the translation table and the lookup that uses it. The table tests walk its rows, whose
 * column 0 is the English key and whose columns 1 to 4 are German, French, Spanish and Hindi. The
 * lookup tests either pass a language number to RvTUncached or choose the language by file or
 * environment and go through RvT with its cache. That choice is shared by the whole process, so
 * helper objects set it for one scope and undo it at the end.
 */
#include "RvT.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Placeholders of a text in order (%@, %d, %s, %.1f ...).
std::vector<std::string> placeholders(const std::string& s) {
    // After a % the scan skips digits and dots and takes one more character: in "%.1f Mbit/s" it
    // passes ".1" and yields "%.1f". A % with nothing after it yields no placeholder.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        std::size_t j = i + 1;
        while (j < s.size() && std::string(".0123456789").find(s[j]) != std::string::npos) ++j;
        if (j < s.size()) out.push_back(s.substr(i, j - i + 1));
        i = j;
    }
    return out;
}

// The text with its placeholders filled in order by the given values.
std::string fill(const std::string& s, const std::vector<std::string>& values) {
    // Uses the same scan as placeholders(), so both agree on where a placeholder ends. "Outputs
    // %d–%d" with 7 and Zq9 becomes "Outputs 7–Zq9"; placeholders beyond the last value become
    // empty.
    std::string out;
    std::size_t v = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        std::size_t j = i + 1;
        while (j < s.size() && std::string(".0123456789").find(s[j]) != std::string::npos) ++j;
        out += v < values.size() ? values[v] : "";
        ++v;
        i = j;
    }
    return out;
}

// Compares the whole key exactly and returns nothing if no row has it.
std::optional<std::size_t> rowOf(const std::string& key) {
    for (std::size_t i = 0; i < rvi18n::kRowCount; ++i)
        if (key == rvi18n::kRows[i][0]) return i;
    return std::nullopt;
}

TEST(RvTable, EveryRowHasFiveTextsWithTheSamePlaceholders) {
    std::set<std::string> keys;
    for (std::size_t i = 0; i < rvi18n::kRowCount; ++i) {
        const auto& row = rvi18n::kRows[i];
        const std::string key = row[0];
        // insert() reports false for a key already seen, and a second row with that key fails
        // here.
        EXPECT_TRUE(keys.insert(key).second) << "duplicate key: " << key;
        for (int c = 0; c < 5; ++c) {
            // An ASSERT, because the checks below would read through the null pointer.
            ASSERT_NE(row[c], nullptr) << key;
            EXPECT_STRNE(row[c], "") << key << " column " << c;
            // Values are filled in by position, so a translation must keep the kinds and the order
            // of the key's placeholders.
            EXPECT_EQ(placeholders(row[c]), placeholders(key)) << key << " column " << c;
        }
    }
}

TEST(RvTable, HoldsEveryPlaceholderTextTheAppShows) {
    const char* keys[] = {
        "Share Screen: %@", "Outputs %d–%d", "Input %d", "Mic:  %@  ▾", "Voices:  %@  ▾",
        "Stream from:  %@  ▾", "LIVE  ·  %d", "Sent file: %@", "Sent you a file: %@",
        "RuvoStream needs %@ permission",
        "After switching RuvoStream on under %@, click Relaunch. Your online share will resume by itself.",
        "%@ (B) is playing, but you're on A, so you can't hear it. Press B to listen.", "%d LISTENER",
        "%d LISTENERS", "%@ is silent because it is your B reference in RuvoStream, and A is on.",
        "Live · %d listener", "Live · %d listeners", "Session History… · %@", "Chat… (%d new)",
        "Stream From: %@", "Reference (B): %@", "A/B: Playing the Reference (B) · %@", "Entire Screen: %@",
        "Share Screen · on (%d watching)", "Copy address  %@",
        "Finish signing in in your browser, then come back. Code: %@",
        "Slow upload (%.1f Mbit/s): share the music only, or the DAW window without the camera",
        "Upload %.1f Mbit/s: fine for music; with video, share the DAW window rather than the whole screen",
        "The invite is copied. Paste it to your client:\n\n%@", "Cancel the meeting with %@?",
        "Meeting with %@: only its link can join now", "Someone joined · %d listening", "Live · %d listener%s",
        "Stream from:  %s  ▾"};
    // Pins the length of the list: adding or dropping a text means changing this number too.
    EXPECT_EQ(std::size(keys), 34u);
    for (const char* key : keys) EXPECT_TRUE(rowOf(key)) << "no row for: " << key;
}

// Each placeholder row, filled in, is translated through its own row in every language: no
// earlier, looser pattern (say "Input %d" before "Input %d (mono)") takes it first.
TEST(RvTable, EveryFilledPlaceholderTextFindsItsOwnRow) {
    for (std::size_t i = 0; i < rvi18n::kRowCount; ++i) {
        const auto& row = rvi18n::kRows[i];
        const std::string key = row[0];
        // Rows without placeholders are not patterns and have nothing to fill.
        if (placeholders(key).empty()) continue;
        // Three different values, so a swapped pair would show. The digit in the first one matters
        // as well: long texts without any digit skip the patterns.
        const std::vector<std::string> values{"7", "Zq9", "42"};
        // Starts at 1 because column 0 is the English key itself.
        for (int lang = 1; lang < 5; ++lang)
            EXPECT_EQ(RvTUncached(QString::fromStdString(fill(key, values)), lang).toStdString(), fill(row[lang], values))
                << key << " language " << lang;
    }
}

// Makes a language file with the given content and points the lookup at it for one scope.
// Afterwards the lookup is pointed at a path that does not exist, so the next test starts without
// a file.
struct LangFile {
    std::string path;
    explicit LangFile(const std::string& content) {
        char tmpl[] = "/tmp/rvt-lang-XXXXXX";
        int fd = mkstemp(tmpl);
        // mkstemp is needed only for a unique name; the content is written through a stream of its
        // own.
        close(fd);
        path = tmpl;
        // The stream closes at the end of this statement, so the content is complete before the
        // lookup hears of the file.
        std::ofstream(path) << content;
        rvi18n::setLanguageFileForTesting(path);
    }
    ~LangFile() {
        std::remove(path.c_str());
        rvi18n::setLanguageFileForTesting("/nonexistent/rvt-language");
    }
};

// Sets environment variables for one scope and puts the old values back.
struct Env {
    // An empty optional means the variable was not set, which differs from being set to an empty
    // text.
    std::map<std::string, std::optional<std::string>> saved;
    explicit Env(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied before setenv runs, since the pointer from getenv may not
            // survive the change.
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    ~Env() {
        for (const auto& [name, value] : saved) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
};

// Upper case, spaces and line ends around the code do not matter. A language without a column,
// such as pt-BR, gives English (0).
TEST(RvT, LanguageFileChoosesTheLanguage) {
    const std::map<std::string, int> cases{{"DE\n", 1}, {"  fr ", 2}, {"es", 3}, {"hi\n", 4}, {"pt-BR", 0}, {"en", 0}};
    for (const auto& [content, index] : cases) {
        LangFile f(content);
        EXPECT_EQ(rvi18n::lang(), index) << content;
    }
}

TEST(RvT, WithoutAFileTheSystemLanguageCounts) {
    // LANGUAGE comes before the others and is unset here, so LC_ALL decides. It wins over the
    // German LANG and gives French, column 2.
    Env env({{"LANGUAGE", std::nullopt}, {"LC_ALL", "fr_CA.UTF-8"}, {"LC_MESSAGES", std::nullopt}, {"LANG", "de_DE.UTF-8"}});
    rvi18n::setLanguageFileForTesting("/nonexistent/rvt-language");
    EXPECT_EQ(rvi18n::lang(), 2);
    EXPECT_EQ(RvT("Listener"), QString::fromUtf8("Auditeur"));
}

TEST(RvT, SystemLanguageFromTheEnvironmentInOrder) {
    struct Case { std::map<std::string, std::string> env; std::string want; };
    // The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and the first entry of "de:en" is taken. C
    // and POSIX mean English and end the search: LC_ALL=POSIX wins although LANG is German.
    const std::vector<Case> cases{
        {{{"LANGUAGE", "de:en"}, {"LANG", "fr_FR.UTF-8"}}, "de"},
        {{{"LC_ALL", "fr_CA.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, "fr_CA.UTF-8"},
        {{{"LC_MESSAGES", "es_ES.UTF-8"}, {"LANG", "de_DE"}}, "es_ES.UTF-8"},
        {{{"LANG", "C.UTF-8"}}, "en"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "en"},
        {{}, "en"},
    };
    for (const auto& c : cases) {
        // Takes the place of getenv, so the real environment stays untouched. The returned
        // pointers lead into c.env, which outlives the call.
        auto get = [&](const char* n) -> const char* {
            auto it = c.env.find(n);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(rvi18n::systemLanguage(get), c.want);
    }
    // Only the language part counts; region and encoding are ignored.
    EXPECT_EQ(rvi18n::indexOfCode("fr_CA.UTF-8"), 2);
    EXPECT_EQ(rvi18n::indexOfCode("pt_BR"), 0);
}

// The key must be in the table, because the result of rowOf is used unchecked.
QString row(const char* key, int lang) { return QString::fromUtf8(rvi18n::kRows[*rowOf(key)][lang]); }

TEST(RvT, PatternsFillPlaceholdersInOrder) {
    // The German row's own placeholders get 3 and 4, in that order.
    EXPECT_EQ(RvTUncached("Outputs 3–4", 1), row("Outputs %d–%d", 1).replace("%d–%d", "3–4"));
    for (int lang = 1; lang < 5; ++lang) {
        // Singular and plural are separate rows, and each text must find its own.
        EXPECT_EQ(RvTUncached("Live · 3 listeners", lang), row("Live · %d listeners", lang).replace("%d", "3")) << lang;
        EXPECT_EQ(RvTUncached("Live · 1 listener", lang), row("Live · %d listener", lang).replace("%d", "1")) << lang;
        // A file name is copied as it stands, even with pattern characters in it.
        EXPECT_EQ(RvTUncached("Sent file: a;b%d (1).wav", lang), row("Sent file: %@", lang).replace("%@", "a;b%d (1).wav"));
    }
    // A text that no row fits comes back unchanged.
    EXPECT_EQ(RvTUncached("No such row", 4), QString("No such row"));
}

TEST(RvT, LongTextsWithoutDigitsSkipThePatterns) {
    // 130 characters that the "Sent file: %@" pattern would match: they come back as they are.
    const QString longText = "Sent file: " + QString(119, 'x');
    // "Sent file: " has 11 characters, and 119 more make 130.
    ASSERT_EQ(longText.size(), 130);
    EXPECT_EQ(RvTUncached(longText, 1), longText);
    // With a digit the same length is matched.
    const QString withDigit = "Sent file: 1" + QString(118, 'x');
    // 12 characters plus 118 make 130 again, so the digit is what makes the difference.
    EXPECT_NE(RvTUncached(withDigit, 1), withDigit);
}

// The same "Listener" is asked for in five languages within one process, so an answer cached for
// one language must not be returned for the next.
TEST(RvT, EveryLanguageThroughTheCache) {
    const char* codes[] = {"en", "de", "fr", "es", "hi"};
    for (int lang = 0; lang < 5; ++lang) {
        LangFile f(codes[lang]);
        EXPECT_EQ(RvT("Listener"), row("Listener", lang)) << lang;
        EXPECT_EQ(RvT("Chat… (5 new)"), row("Chat… (%d new)", lang).replace("%d", "5")) << lang;
        EXPECT_EQ(RvT(QString::fromUtf8("Upload 4.5 Mbit/s: fine for music; with video, share the DAW window rather than the whole screen")),
                  row("Upload %.1f Mbit/s: fine for music; with video, share the DAW window rather than the whole screen", lang)
                      .replace("%.1f", "4.5"))
            << lang;
    }
}

TEST(RvT, TheCacheStaysBoundedUnderEverChangingTexts) {
    // A panel showing a running song position passes a new text every second, for hours.
    LangFile f("de");
    // 6000 different texts are more than the limit of 4096 checked below, so the cache cannot keep
    // them all. Each answer must still be right along the way.
    for (int i = 0; i < 6000; ++i) {
        const QString text = QString("Live · %1 listeners").arg(i);
        ASSERT_EQ(RvT(text), row("Live · %d listeners", 1).replace("%d", QString::number(i)));
    }
    EXPECT_LE(rvi18n::cacheSizeForTesting(), 4096u);
    // An ordinary text is still translated after the cache has been overrun.
    EXPECT_EQ(RvT("Listener"), row("Listener", 1));
}

TEST(RvT, EnglishBuildsNeitherTable) {
    // A fresh process, so that no earlier test has built the tables.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, which reports through its exit code: 0 if both texts came
    // back unchanged and no table was built.
    EXPECT_EXIT(
        {
            LangFile f("en");
            const bool same = RvT("Listener") == QString("Listener") && RvT("Live · 3 listeners") == QString("Live · 3 listeners");
            std::exit(same && !rvi18n::tablesBuiltForTesting() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The counterpart in this process: one German lookup builds the tables, which shows that the
    // flag checked above does change.
    LangFile g("de");
    EXPECT_EQ(RvT("Listener"), row("Listener", 1));
    EXPECT_TRUE(rvi18n::tablesBuiltForTesting());
}

}  // namespace
