// Every meetings test runs in English with the local zone fixed to London, whatever the
// machine says, so texts and wall-clock times are the same everywhere.
#pragma once

#include "RvT.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace rvtest {

inline bool fixEnvironment() {
    setenv("TZ", "Europe/London", 1);
    tzset();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string lang = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/rv-meetings-lang-en";
    std::ofstream(lang) << "en";
    rvi18n::setLanguageFileForTesting(lang);
    return true;
}
// Set once gtest's main runs: at static initialisation RvT's own globals may not exist yet.
class FixedEnvironment : public ::testing::Environment {
public:
    void SetUp() override { fixEnvironment(); }
};
inline ::testing::Environment* const kFixedEnvironment = ::testing::AddGlobalTestEnvironment(new FixedEnvironment);

inline QTimeZone zone(const char* id) { return QTimeZone(QByteArray(id)); }
inline QTimeZone london() { return zone("Europe/London"); }

// Seconds since 1970 of a UTC date and time.
inline std::int64_t utc(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc()).toSecsSinceEpoch();
}

}  // namespace rvtest
