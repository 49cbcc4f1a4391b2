/*
 * Empties the given menu and refills it from the struct's fields, comparing each app's "app:"
 * reference with refApp to place the tick and with aSource to mark A. Clicks go out through choose
 * and toggleRefLocal; the fields are not changed here, so a new state shows only at the next fill.
 */
#include "RefMenu.h"

#include "RvT.h"

#include <QAction>
#include <QMenu>

void RefMenu::fill(QMenu* menu) const {
    menu->clear();
    auto row = [menu](const QString& title, bool ticked) {
        QAction* a = menu->addAction(title);
        a->setCheckable(true);
        a->setChecked(ticked);
        return a;
    };
    QAction* none = row(RvT("None"), refApp.empty());
    // choose is copied into the closure, so a click does not depend on this RefMenu still
    // existing. Calling an empty function would throw, so it must be set, whereas isDaw may be
    // left empty.
    QObject::connect(none, &QAction::triggered, menu, [choose = choose] { choose(""); });
    menu->addSeparator();
    bool matched = false;
    for (const App& app : apps) {
        if (pluginPresent && isDaw && isDaw(app.bundle)) continue;
        const std::string reference = "app:" + app.bundle;
        QString title = QString::fromStdString(app.name);
        if (app.playing) title += QStringLiteral("  ·  playing");
        if (reference == aSource) title += QStringLiteral("  ·  ") + RvT("now A");
        // A player without remote control still works as B; the producer starts and stops it.
        if (!app.hasPlayer && !(isDaw && isDaw(app.bundle)))
            title += QStringLiteral("  ·  ") + RvT("not paused or played by A/B");
        QAction* a = row(title, reference == refApp);
        matched = matched || reference == refApp;
        QObject::connect(a, &QAction::triggered, menu, [choose = choose, reference] { choose(reference); });
    }
    // No listed app matched the chosen one, so a ticked but disabled row keeps the choice visible.
    if (!refApp.empty() && !matched) {
        QAction* waiting = row(QString::fromStdString(refName) + QStringLiteral("  ·  ") + RvT("waiting for it to open"), true);
        waiting->setEnabled(false);
    }
    menu->addSeparator();
    QAction* local = row(RvT("Always Play the Reference on This Mac"), refAlwaysLocal);
    QObject::connect(local, &QAction::triggered, menu, [toggle = toggleRefLocal] { toggle(); });
    QAction* note = menu->addAction(refAlwaysLocal ? RvT("You hear it whether A or B is on")
                                                   : RvT("You hear it only while B is on"));
    note->setEnabled(false);
}
