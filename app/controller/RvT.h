// The interface language: every text the app and its panel show passes through RvT, which
// returns it in the chosen language (English, German, French, Spanish or Hindi).
#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <string>

namespace rvi18n {

constexpr std::array<const char*, 5> kCodes{"en", "de", "fr", "es", "hi"};

// One row: the English key, then German, French, Spanish and Hindi.
using Row = std::array<const char*, 5>;
extern const Row kRows[];
extern const std::size_t kRowCount;

// The current language index 0..4: the language file, else the system's first preferred
// language; recomputed at most every 2 s.
int lang();

// The index of a language code ("de", "DE\n", "fr-CA", "pt_BR" ...): its first two
// letters lowercased among kCodes, else 0.
int indexOfCode(const std::string& code);

// The system's first preferred language from LANGUAGE, LC_ALL, LC_MESSAGES, LANG in that
// order ("C" and "POSIX" mean English); "en" when none is set.
std::string systemLanguage(const std::function<const char*(const char*)>& getenv);

// Tests: read the language from this file instead of the app's, and forget the cached index.
void setLanguageFileForTesting(const std::string& path);
// Tests: whether the exact and pattern tables have been built (English never builds them).
bool tablesBuiltForTesting();
// Tests: the number of texts in RvT's translation cache.
std::size_t cacheSizeForTesting();

}  // namespace rvi18n

// The text in the current language; callable from any thread.
QString RvT(const QString& text);
QString RvT(const char* text);
// The translation into the given language index, without the cache.
QString RvTUncached(const QString& text, int language);
