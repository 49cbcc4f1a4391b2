// Shared test helpers: a Qt application on the offscreen platform, a language file for RvT,
// and the German text of a table row, so a test states its expectations in English.
#pragma once

#include "MenuRow.h"
#include "RvT.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

inline QApplication& menuTestApp() {
    static int argc = 1;
    static char name[] = "menu_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct MenuLanguage {
    std::string path;
    explicit MenuLanguage(const std::string& code) {
        char name[] = "/tmp/rv-menu-lang-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path = name;
        std::ofstream(path) << code;
        rvi18n::setLanguageFileForTesting(path);
    }
    ~MenuLanguage() {
        std::remove(path.c_str());
        rvi18n::setLanguageFileForTesting("/nonexistent/rv-menu-language");
    }
};

// The text in language column `lang` (0 English, 1 German) per the table; English when the
// table has no row (the report lists such texts).
inline QString inLanguage(const char* english, int lang) {
    for (std::size_t i = 0; i < rvi18n::kRowCount; ++i) {
        if (std::strcmp(rvi18n::kRows[i][0], english) == 0) return QString::fromUtf8(rvi18n::kRows[i][lang]);
    }
    return QString::fromUtf8(english);
}
