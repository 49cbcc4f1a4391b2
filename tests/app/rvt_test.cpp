#include "RvT.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// Placeholders of a text in order (%@, %d, %s, %.1f ...).
std::vector<std::string> placeholders(const std::string& s) {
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

TEST(RvTable, EveryRowHasFiveTextsWithTheSamePlaceholders) {
    std::set<std::string> keys;
    for (std::size_t i = 0; i < rvi18n::kRowCount; ++i) {
        const auto& row = rvi18n::kRows[i];
        const std::string key = row[0];
        EXPECT_TRUE(keys.insert(key).second) << "duplicate key: " << key;
        for (int c = 0; c < 5; ++c) {
            ASSERT_NE(row[c], nullptr) << key;
            EXPECT_STRNE(row[c], "") << key << " column " << c;
            EXPECT_EQ(placeholders(row[c]), placeholders(key)) << key << " column " << c;
        }
    }
}

struct LangFile {
    std::string path;
    explicit LangFile(const std::string& content) {
        char tmpl[] = "/tmp/rvt-lang-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
        std::ofstream(path) << content;
        rvi18n::setLanguageFileForTesting(path);
    }
    ~LangFile() {
        std::remove(path.c_str());
        rvi18n::setLanguageFileForTesting("/nonexistent/rvt-language");
    }
};

TEST(RvT, LanguageFileChoosesTheLanguage) {
    const std::map<std::string, int> cases{{"DE\n", 1}, {"  fr ", 2}, {"es", 3}, {"hi\n", 4}, {"pt-BR", 0}, {"en", 0}};
    for (const auto& [content, index] : cases) {
        LangFile f(content);
        EXPECT_EQ(rvi18n::lang(), index) << content;
    }
}

TEST(RvT, SystemLanguageFromTheEnvironmentInOrder) {
    struct Case { std::map<std::string, std::string> env; std::string want; };
    const std::vector<Case> cases{
        {{{"LANGUAGE", "de:en"}, {"LANG", "fr_FR.UTF-8"}}, "de"},
        {{{"LC_ALL", "fr_CA.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, "fr_CA.UTF-8"},
        {{{"LC_MESSAGES", "es_ES.UTF-8"}, {"LANG", "de_DE"}}, "es_ES.UTF-8"},
        {{{"LANG", "C.UTF-8"}}, "en"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "en"},
        {{}, "en"},
    };
    for (const auto& c : cases) {
        auto get = [&](const char* n) -> const char* {
            auto it = c.env.find(n);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(rvi18n::systemLanguage(get), c.want);
    }
    EXPECT_EQ(rvi18n::indexOfCode("fr_CA.UTF-8"), 2);
}

TEST(RvT, PatternsFillPlaceholdersInOrder) {
    EXPECT_EQ(RvTUncached("Outputs 3–4", 1), QString::fromUtf8("Ausgänge 3–4"));
    EXPECT_EQ(RvTUncached("Live · 3 listeners", 3), QString::fromUtf8("En directo · 3 oyentes"));
    EXPECT_EQ(RvTUncached("Live · 1 listener", 3), QString::fromUtf8("En directo · 1 oyente"));
    EXPECT_EQ(RvTUncached("Sent file: a;b%d.wav", 2), QString::fromUtf8("Fichier envoyé : a;b%d.wav"));
    const QString longText(130, 'x');
    EXPECT_EQ(RvTUncached(longText, 1), longText);
    EXPECT_EQ(RvTUncached("No such row", 4), QString("No such row"));
}

TEST(RvT, EnglishReturnsTextsUnchanged) {
    LangFile f("en");
    EXPECT_EQ(RvT("Listener"), QString("Listener"));
    LangFile g("de");
    EXPECT_EQ(RvT("Listener"), QString::fromUtf8("Zuhörer"));
}

}  // namespace
