/*
 * Fills a pattern's placeholders in one pass from left to right, and finds rows by searching depth
 * first.
 */
#include "MenuRow.h"

#include <QRegularExpression>

QString fillPattern(QString pattern, const std::vector<QString>& args) {
    static const QRegularExpression token(QStringLiteral("%(02ld|ld|zu|d|s|@)"));
    QString out;
    size_t next = 0;
    qsizetype at = 0;
    auto it = token.globalMatch(pattern);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += pattern.mid(at, m.capturedStart() - at);
        // A missing argument counts as empty. "%d:%02ld" with 3 and 7 gives "3:07".
        QString value = next < args.size() ? args[next] : QString();
        ++next;
        if (m.captured(1) == QLatin1String("02ld")) value = value.rightJustified(2, QLatin1Char('0'));
        out += value;
        at = m.capturedEnd();
    }
    out += pattern.mid(at);
    return out;
}

const MenuRow* findRow(const std::vector<MenuRow>& rows, const std::string& name) {
    // The result points into rows, so it lasts only while that vector is unchanged.
    for (const MenuRow& r : rows) {
        if (r.name == name) return &r;
        if (const MenuRow* inner = findRow(r.rows, name)) return inner;
    }
    return nullptr;
}
