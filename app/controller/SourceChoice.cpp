/*
 * Turns a source snapshot into the rows of the source menu and into a short title for the current
 * choice. A device with more than two channels offers pairs whose data is the uid, a tab and the
 * pair's first channel; splitDeviceChoice() takes that form apart again. sourceRows() and
 * sourceTitle() need the two parts separately, as they compare current with the bare uid. Channels
 * count from 1.
 */
#include "SourceChoice.h"

#include "RvT.h"

#include <cstdlib>

DeviceChoice splitDeviceChoice(const std::string& source) {
    DeviceChoice c{source, 1};
    const size_t tab = source.rfind('\t');
    if (tab != std::string::npos) {
        c.uid = source.substr(0, tab);
        // Text that is not a number reads as 0 and is lifted to 1: a uid, a tab and "3" give
        // channel 3, with "abc" instead channel 1.
        c.channel = std::max(1, std::atoi(source.c_str() + tab + 1));
    }
    return c;
}

namespace {

QString utf8OrFallback(const std::string& s, const char* fallback) {
    const QString q = QString::fromUtf8(s);
    // fromUtf8 replaces invalid bytes, so a name that does not come back byte for byte was not
    // valid UTF-8 and gives way to the translated fallback.
    if (s.empty() || q.toUtf8().toStdString() != s) return RvT(fallback);
    return q;
}

}  // namespace

std::vector<MenuRow> sourceRows(const SourceSnapshot& catalog, const std::string& current, int channel, bool hearLocally) {
    using R = MenuRow;
    std::vector<R> rows;
    R plugin = R::item("plugin", RvT("The RuvoStream plugin (Logic, Ableton and other DAWs)"), "chooseSource");
    plugin.checked = current.empty();
    rows.push_back(plugin);
    rows.push_back(R::separator());
    rows.push_back(R::header(RvT("An audio device (an interface's inputs, or a virtual device's outputs):")));
    for (const CatalogDevice& d : catalog.inputs) {
        R row = R::item("device", utf8OrFallback(d.name, "Device"), "chooseSource");
        row.indent = 1;
        row.data = QString::fromStdString(d.uid);
        row.checked = d.uid == current;
        const size_t count = d.channels.size();
        // With one or two channels the row itself is the choice, and its data without a tab means
        // channel 1. Beyond that the action moves to the rows of the submenu.
        if (count > 2) {
            row.action.clear();
            row.submenu = true;
            const QString word = d.isVirtual ? RvT("Output") : RvT("Input");
            // Five channels give the pairs 1–2 and 3–4, then 5 as mono.
            for (size_t n = 1; n <= count; n += 2) {
                QString title = n == count ? fillPattern(QStringLiteral("%@ %zu (mono)"), {word, QString::number(n)})
                                           : fillPattern(QStringLiteral("%@s %zu–%zu"), {word, QString::number(n), QString::number(n + 1)});
                const std::string& first = d.channels[n - 1];
                if (!first.empty()) {
                    std::string second = n < count ? d.channels[n] : std::string();
                    std::string joiner = " / ";
                    // "L" and "R" show as "L / R"; when the second name is empty or the same, the
                    // first stands alone.
                    if (second.empty() || second == first) second.clear(), joiner.clear();
                    title += QString::fromStdString("  ·  " + first + joiner + second);
                }
                R pair = R::item("channels", title, "chooseSource");
                pair.data = QString::fromStdString(d.uid) + QLatin1Char('\t') + QString::number(n);
                // channel must be the first of a pair: 3 ticks 3–4, while 4 would tick nothing.
                pair.checked = d.uid == current && static_cast<int>(n) == channel;
                row.rows.push_back(pair);
            }
        }
        rows.push_back(row);
    }
    rows.push_back(R::separator());
    rows.push_back(R::header(RvT("An app's sound (no routing needed):")));
    bool matched = false;
    for (const CatalogApp& a : catalog.apps) {
        R row = R::item("app", QString::fromStdString(a.name + (a.playing ? "  ·  playing" : "")), "chooseSource");
        row.indent = 1;
        row.data = QString::fromStdString("app:" + a.bundle);
        row.checked = "app:" + a.bundle == current;
        matched = matched || row.checked;
        rows.push_back(row);
    }
    const bool app = current.rfind("app:", 0) == 0;
    // The chosen app is not in the catalog, so appName() can give only its identity here.
    if (app && !matched) {
        R waiting = R::item("waiting", fillPattern(RvT("%s  ·  waiting for it to open"), {QString::fromStdString(catalog.appName(current))}));
        waiting.checked = true;
        waiting.indent = 1;
        rows.push_back(waiting);
    }
    if (app) {
        R hear = R::item("hearLocally", RvT("Also Play It on This Mac"), "toggleHearLocally");
        hear.checked = hearLocally;
        hear.indent = 1;
        rows.push_back(hear);
    }
    // With no apps the section would stay empty, unless a chosen app already has its waiting row.
    if (catalog.apps.empty() && !app) rows.push_back(R::header(RvT("Open your DAW and play something"), 1));
    return rows;
}

QString sourceTitle(const SourceSnapshot& catalog, const std::string& current, int channel) {
    if (current.empty()) return RvT("Plugin");
    QString name;
    if (current.rfind("app:", 0) == 0) name = QString::fromStdString(catalog.appName(current));
    size_t channels = 0;
    for (const CatalogDevice& d : catalog.inputs) {
        if (d.uid == current) {
            name = QString::fromStdString(d.name);
            channels = d.channels.size();
        }
    }
    // A device that is not in the snapshot has no name to show.
    if (name.isEmpty()) return RvT("Audio Device");
    // Eight channels with channel 3 chosen add " 3–4"; with one or two channels the name says
    // enough.
    if (channels > 2) name += fillPattern(QStringLiteral(" %d–%d"), {QString::number(channel), QString::number(channel + 1)});
    return name;
}
