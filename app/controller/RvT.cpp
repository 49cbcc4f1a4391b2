/*
 * Looks a text up in kRows and returns the chosen language's column, carrying over the values that
 * stand at the key's placeholders. RvT asks lang() for the language, returns at once for English,
 * then tries the cache and falls back to RvTUncached, which tries whole keys before the patterns
 * built by tables(). A text that matches no row comes back unchanged. The language index lives in
 * atomics, the tables are constant once built, and the cache has its own mutex.
 */
#include "RvT.h"

#include "AppPaths.h"

#include <QCache>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace rvi18n {

namespace {

std::mutex fileMutex;
std::string languageFileOverride;

std::atomic<int> cachedIndex{-1};
std::atomic<bool> tablesBuilt{false};
std::atomic<double> cachedAt{0.0};

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string languageFilePath() {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (!languageFileOverride.empty()) return languageFileOverride;
    return rv::AppPaths::process().languageFile().string();
}

struct Tables {
    std::unordered_map<std::string, std::size_t> exact;
    std::vector<std::pair<QRegularExpression, std::size_t>> patterns;
};

// Built once, on the first call; concurrent callers wait for it. Patterns keep the row order,
// which decides when two would match. "Live · %d listener" becomes in effect "^Live · (.+?)
// listener$", and the end anchor keeps it from taking "Live · 3 listeners".
const Tables& tables() {
    static const Tables t = [] {
        Tables out;
        for (std::size_t i = 0; i < kRowCount; ++i) {
            const std::string key = kRows[i][0];
            out.exact.emplace(key, i);
            if (key.find('%') == std::string::npos) continue;
            // Literal stretches escaped; each placeholder (% [.0-9]* letter) a lazy group.
            QString expr = "^";
            const QString k = QString::fromUtf8(key);
            qsizetype pos = 0;
            while (pos < k.size()) {
                qsizetype pc = k.indexOf('%', pos);
                if (pc < 0) {
                    expr += QRegularExpression::escape(k.mid(pos));
                    break;
                }
                expr += QRegularExpression::escape(k.mid(pos, pc - pos));
                qsizetype j = pc + 1;
                while (j < k.size() && QString(".0123456789").contains(k[j])) ++j;
                if (j < k.size()) ++j;  // the conversion letter (or '@')
                expr += "(.+?)";
                pos = j;
            }
            expr += "$";
            QRegularExpression re(expr, QRegularExpression::DotMatchesEverythingOption);
            if (re.isValid()) out.patterns.emplace_back(std::move(re), i);
        }
        tablesBuilt.store(true);
        return out;
    }();
    return t;
}

}  // namespace

int indexOfCode(const std::string& code) {
    std::string c = trim(code);
    for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // "fr-CA" is cut to "fr" and gives 2, while "pt_BR" becomes "pt", matches nothing and gives 0.
    if (c.size() > 2) c = c.substr(0, 2);
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (c == kCodes[i]) return static_cast<int>(i);
    return 0;
}

std::string systemLanguage(const std::function<const char*(const char*)>& getenv) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = getenv(name);
        if (!v || !*v) continue;
        std::string s = v;
        // LANGUAGE is a list ("de:en"); the first entry is the preferred one.
        if (auto colon = s.find(':'); colon != std::string::npos) s = s.substr(0, colon);
        // A list such as ":de" has an empty first entry, so the next variable is tried.
        if (s.empty()) continue;
        if (s == "C" || s.rfind("C.", 0) == 0 || s == "POSIX") return "en";
        return s;
    }
    return "en";
}

bool tablesBuiltForTesting() { return tablesBuilt.load(); }

void setLanguageFileForTesting(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        languageFileOverride = path;
    }
    // A negative index makes the next lang() read again instead of waiting out the 2 s.
    cachedIndex.store(-1);
}

int lang() {
    const double now = nowSeconds();
    const int cached = cachedIndex.load();
    if (cached >= 0 && now - cachedAt.load() < 2.0) return cached;
    // Stamped before the file is read: while one thread reads, others that find a valid index go
    // on with the old one instead of reading too.
    cachedAt.store(now);
    std::string code;
    {
        std::ifstream in(languageFilePath(), std::ios::binary);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            code = trim(ss.str());
        }
    }
    // A missing or blank file falls back to the system's language; a file naming an unknown
    // language does not, and gives English.
    if (code.empty()) code = systemLanguage([](const char* n) { return std::getenv(n); });
    const int index = indexOfCode(code);
    cachedIndex.store(index);
    return index;
}

}  // namespace rvi18n

QString RvTUncached(const QString& text, int language) {
    const auto& t = rvi18n::tables();
    auto column = [&](std::size_t row) {
        const int col = (language >= 1 && language <= 4) ? language : 0;
        return QString::fromUtf8(rvi18n::kRows[row][col]);
    };
    if (auto it = t.exact.find(text.toStdString()); it != t.exact.end()) return column(it->second);

    bool hasDigit = false;
    for (QChar c : text)
        if (c >= '0' && c <= '9') { hasDigit = true; break; }
    // Long prose without numbers is never a filled-in pattern; skip the costly matching.
    if (!hasDigit && text.size() > 120 && text.toUcs4().size() > 120) return text;

    // The first matching row wins. For German, "Sent file: mix.wav" captures "mix.wav" and gives
    // "Datei gesendet: mix.wav".
    for (const auto& [re, row] : t.patterns) {
        QRegularExpressionMatch m = re.match(text);
        if (!m.hasMatch()) continue;
        const QString tr = column(row);
        QString out;
        int group = 1;
        qsizetype pos = 0;
        while (pos < tr.size()) {
            qsizetype pc = tr.indexOf('%', pos);
            if (pc < 0) {
                out += tr.mid(pos);
                break;
            }
            out += tr.mid(pos, pc - pos);
            qsizetype j = pc + 1;
            while (j < tr.size() && QString(".0123456789").contains(tr[j])) ++j;
            if (j < tr.size()) ++j;
            // Captures go in by position: "Outputs 3–4" fills "Ausgänge %d–%d" with 3, then 4, so
            // a column cannot reorder its values. A placeholder beyond the last capture is left
            // out.
            if (group <= m.lastCapturedIndex()) out += m.captured(group);
            ++group;
            pos = j;
        }
        return out;
    }
    return text;
}

namespace {

// The panel passes every drawn text through RvT, changing ones too (the song position, level
// readouts), so the cache is bounded: the least recently used entries make way for new ones.
struct TranslationCache {
    std::mutex mutex;
    int language = -1;
    // Entries are inserted at the default cost of 1, so the limit counts texts.
    QCache<QString, QString> texts{4096};
};

TranslationCache& translationCache() {
    static TranslationCache c;
    return c;
}

}  // namespace

std::size_t rvi18n::cacheSizeForTesting() {
    auto& c = translationCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return static_cast<std::size_t>(c.texts.size());
}

QString RvT(const QString& text) {
    if (text.isEmpty()) return text;
    const int language = rvi18n::lang();
    if (language == 0) return text;

    auto& c = translationCache();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.language != language) {
            c.texts.clear();
            c.language = language;
        }
        // The copy is made under the lock, because an insert from another thread may delete the
        // cached string.
        if (const QString* hit = c.texts.object(text)) return *hit;
    }
    QString result = RvTUncached(text, language);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        // The lock was released during the translation, so another thread may have switched the
        // language; a text in the old one must not enter the cleared cache. The cache owns the new
        // string. Texts without a row are kept too, which spares them another run through the
        // patterns.
        if (c.language == language) c.texts.insert(text, new QString(result));
    }
    return result;
}

QString RvT(const char* text) { return RvT(QString::fromUtf8(text)); }
