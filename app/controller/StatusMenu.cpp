/*
 * Builds the status menu in two stages: statusRows turns a MenuState into plain MenuRow values,
 * and MenuRenderer turns those into QActions and submenus. StatusMenu joins them, asking its state
 * callback for a new snapshot on each refresh and replacing the whole menu. A click hands a copy
 * of its row to onAction, so a row's action, tag and data must carry what the handler needs. Row
 * names matter too, since fillers are looked up by them.
 */
#include "StatusMenu.h"

#include "RvT.h"

#include <QAction>

#include <cmath>

namespace {

MenuRow ticked(MenuRow r, bool on) {
    r.checked = on;
    return r;
}

QString num(long long n) { return QString::number(n); }

}  // namespace

QString menuDuration(double seconds) {
    // Written as a negated test so that NaN also becomes 0, which a plain "seconds < 0" would let
    // through.
    if (!(seconds > 0)) seconds = 0;
    const long long whole = static_cast<long long>(std::trunc(seconds));
    if (whole < 3600) return fillPattern(QStringLiteral("%ld:%02ld"), {num(whole / 60), num(whole % 60)});
    // The fraction is dropped, not rounded: 3725.9 gives 3725, so 1 hour, 3725 / 60 % 60 = 2
    // minutes and 5 seconds, shown as "1:02:05".
    return fillPattern(QStringLiteral("%ld:%02ld:%02ld"), {num(whole / 3600), num(whole / 60 % 60), num(whole % 60)});
}

std::vector<MenuRow> statusRows(const MenuState& s) {
    using R = MenuRow;
    std::vector<R> rows;

    // The session at a glance.
    QString status;
    // The first match wins: a listener outranks a connected plugin, which outranks a running
    // source. With 2 listeners and 1 plugin the line reads "Live · 2 listeners".
    if (s.listeners > 0) {
        status = fillPattern(RvT("Live · %d listener%s"), {num(s.listeners), s.listeners == 1 ? QString() : QStringLiteral("s")});
    } else if (s.plugins > 0) {
        status = RvT("Plugin connected · waiting for your iPhone");
    } else if (s.sourceRuns) {
        status = RvT("Ready · waiting for listeners");
    } else {
        status = RvT("Waiting for the RuvoStream plugin");
    }
    R statusLine = R::item("_statusLine", status);
    statusLine.enabled = false;
    std::string link = s.localLink;
    if (link.rfind("http://", 0) == 0) link.erase(0, 7);
    R urlLine = R::item("_urlLine", fillPattern(RvT("Copy address  %@"), {QString::fromStdString(link)}), "copyURL");

    // Streaming online.
    R share = R::item("_shareItem", s.shareLinkHeld    ? RvT("Stop Streaming")
                                    : s.shareChildRuns ? RvT("Starting… (click to cancel)")
                                                       : RvT("Start Streaming"),
                      "toggleShare");
    R copyShare = R::item("_copyShareItem", RvT("Copy Listener Link"), "copyShareURL");
    // The row stays in the list even when hidden, so the order of rows is the same in every state.
    copyShare.visible = s.shareLinkHeld;

    // Microphone, camera and screen.
    R talk = R::item("_talkItem", !s.micOn     ? RvT("My Mic: Off (click to talk)")
                                  : s.micLive ? RvT("My Mic: On")
                                              : RvT("My Mic: On · waits while music plays"),
                     "toggleTalk");
    talk.checked = s.micOn;
    // The low two bits of viewState hold what is shared: 1 the DAW window, 2 an entire screen,
    // anything else nothing. Bit 4 is the camera and is independent, so 6 means camera on and an
    // entire screen shared.
    const bool sharing = (s.viewState & 3) == 1 || (s.viewState & 3) == 2;
    R cam = R::item("_camShareItem", (s.viewState & 4) ? RvT("My Camera: On") : RvT("My Camera: Off (click to turn on)"),
                    "chooseScreen");
    // The three "chooseScreen" rows differ by tag: 3 the camera, 1 the DAW window, 2 an entire
    // screen. The handler branches on these numbers, so change both together.
    cam.tag = 3;
    cam.checked = (s.viewState & 4) != 0;
    std::vector<R> screenRows;
    R stop = R::item("stopSharing", sharing ? RvT("Stop Sharing") : RvT("Not Sharing"), "stopScreenShare");
    // The sharing rows tick like a radio group, with this one standing for "nothing shared".
    stop.checked = !sharing;
    screenRows.push_back(stop);
    screenRows.push_back(R::separator());
    R daw = R::item("dawWindow", RvT("DAW Window"), "chooseScreen");
    daw.tag = 1;
    daw.checked = (s.viewState & 3) == 1;
    screenRows.push_back(daw);
    for (const MenuScreen& sc : s.screens) {
        R row = R::item("entireScreen",
                        s.screens.size() == 1 ? RvT("Entire Screen")
                                              : fillPattern(RvT("Entire Screen: %@"), {sc.name.isEmpty() ? RvT("Display") : sc.name}),
                        "chooseScreen");
        row.tag = 2;
        // The display number travels as text in the row's data and is parsed back when the row is
        // chosen.
        row.data = QString::number(sc.number);
        // With a single screen the tick ignores the stored display number, so a number left from a
        // screen since unplugged can't leave the shared screen unticked.
        row.checked = (s.viewState & 3) == 2 && (s.screens.size() == 1 || sc.number == s.shareDisplay);
        screenRows.push_back(row);
    }
    R screen = R::container("_screenItem", !sharing                ? RvT("Share Screen")
                                           : s.screenViewers == 0 ? RvT("Share Screen · on")
                                                                  : fillPattern(RvT("Share Screen · on (%d watching)"), {num(s.screenViewers)}),
                            screenRows);

    // A/B against a reference player app.
    const bool refConnected = (s.abFlags & 2) != 0;
    // Bit 1 says the reference side is playing and bit 2 that a reference is connected. The title
    // tests the connection first, so flags of 1 alone still ask for a reference, though the row is
    // ticked.
    const bool sideB = (s.abFlags & 1) != 0;
    const QString refName = QString::fromStdString(s.refName);
    R ab = R::item("_abItem", !refConnected ? RvT("A/B: choose a Reference (B) first")
                              : sideB       ? fillPattern(RvT("A/B: Playing the Reference (B) · %@"), {refName})
                                            : RvT("A/B: Playing Your Mix (A)"),
                   "toggleAB");
    ab.enabled = refConnected;
    ab.checked = sideB;
    // The reference rows are filled by the A/B control ("_refItem" filler).
    R ref = R::container("_refItem", refName.isEmpty() ? RvT("Reference (B)") : RvT("Reference (B): ") + refName);
    R abMenu = R::container("abMenu", QStringLiteral("A/B"),
                            {ab, ref, ticked(R::item("_abClientItem", RvT("Listeners Can Switch A/B"), "toggleABClient"), s.abClient),
                             ticked(R::item("_abPauseItem", RvT("Pause the Other Side When Switching"), "toggleABPause"), s.abPause)});

    // Listeners.
    R chat = R::item("_chatItem", s.unread != 0 ? fillPattern(RvT("Chat… (%d new)"), {num(s.unread)}) : RvT("Chat…"), "showChat");
    std::vector<R> people = s.peopleRows;
    R listeners = R::container("listenersMenu", RvT("Listeners"),
                               {chat, R::item("_videoItem", RvT("Video Window…"), "showVideo"),
                                R::container("_muteItem", RvT("Mute a Listener"), people)});

    // Meetings and the session.
    R pw = R::item("_pwItem", s.passwordSet ? RvT("Session Password: On…") : RvT("Session Password…"), "sessionPassword");
    pw.checked = s.passwordSet;
    R hist = R::item("_histItem",
                     s.sessionSeconds ? fillPattern(RvT("Session History… · %@"), {menuDuration(*s.sessionSeconds)})
                                      : RvT("Session History…"),
                     "showHistory");
    R meet = R::container("_meetItem", RvT("Meetings & Session"),
                          {R::container("meetings", QString()), R::separator(), pw, hist,
                           ticked(R::item("_chimeItem", RvT("Sound When Someone Joins"), "toggleChime"), s.chimeOn)});

    // Settings.
    std::vector<R> settings{R::container("_sourceItem", RvT("Stream From: ") + s.sourceTitle, s.sourceRows),
                            R::container("_micItem", RvT("Which Microphone"), s.micRows),
                            R::container("_outItem", RvT("Listener Voices Play On"), s.outRows), R::separator(),
                            ticked(R::item("_mutedJoinItem", RvT("Mute My Mic When Listeners Join"), "toggleMutedJoin"),
                                   s.startMicMuted)};
    if (s.languageRow) {
        settings.push_back(R::separator());
        settings.push_back(R::container("language", QStringLiteral("🌐 ") + RvT("Language")));
    }
    R settingsMenu = R::container("settingsMenu", RvT("Settings"), settings);

    // The account.
    R acct = R::item("_acctItem", s.signingIn         ? RvT("Signing in…")
                                  : !s.email.empty() ? QString::fromStdString(s.email)
                                                     : RvT("Not signed in"));
    // The account line only informs. Signing in takes precedence over an email in its title, while
    // the row below goes by the email alone.
    acct.enabled = false;
    R acctAction = R::item("_acctAction", s.email.empty() ? RvT("Sign In…") : RvT("Sign Out"), "accountAction");

    rows = {R::item("showWindow", RvT("Open RuvoStream"), "showWindow"),
            R::separator(),
            statusLine,
            urlLine,
            R::separator(),
            share,
            copyShare,
            R::separator(),
            talk,
            cam,
            screen,
            abMenu,
            R::separator(),
            listeners,
            meet,
            settingsMenu,
            R::separator(),
            acct,
            acctAction,
            R::item("openAccountPage", RvT("Manage Account…"), "openAccountPage"),
            R::separator(),
            R::item("openHelp", RvT("Help…"), "openHelp"),
            R::item("quit", RvT("Quit RuvoStream"), "quit")};
    return rows;
}

// Language names are deliberately not passed through RvT, so each stays readable to its own
// speakers whatever language the menu is in.
std::vector<MenuRow> languageRows(const QString& launchedWith) {
    static const std::pair<const char*, const char*> kLanguages[] = {
        {"en", "English"}, {"de", "Deutsch"}, {"fr", "Français"}, {"es", "Español"}, {"hi", "हिन्दी"}};
    std::vector<MenuRow> rows;
    auto add = [&](const QString& text, const QString& code) {
        MenuRow r = MenuRow::item("chooseLanguage", text, "chooseLanguage");
        r.data = code;
        // An empty launchedWith equals the empty code of the first row, so "same as the system" is
        // ticked when no language was given. A code outside the list ticks nothing.
        r.checked = code == launchedWith;
        rows.push_back(r);
    };
    add(RvT("Same as This Mac"), QString());
    for (const auto& [code, name] : kLanguages) add(QString::fromUtf8(name), QString::fromLatin1(code));
    return rows;
}

void MenuRenderer::render(QMenu* menu, const std::vector<MenuRow>& rows) const {
    // Everything is rebuilt from nothing, so QAction pointers taken from an earlier render must
    // not be kept.
    menu->clear();
    add(menu, rows);
}

// Adds the rows in order and calls itself for submenus, so nesting may go to any depth. Unlike
// render it doesn't clear, which lets it append below what a filler has added.
void MenuRenderer::add(QMenu* menu, const std::vector<MenuRow>& rows) const {
    for (const MenuRow& r : rows) {
        if (r.kind == MenuRow::Kind::Separator) {
            menu->addSeparator();
            continue;
        }
        auto filler = fillers.find(r.name);
        if (r.name == "meetings") {
            if (filler != fillers.end()) filler->second(menu);
            // Leaves before the general handling, so this row's own text, rows, tick and
            // visibility have no effect, and without a filler it adds nothing.
            continue;
        }
        QString text = QString(r.indent * 4, QLatin1Char(' ')) + r.text;
        // Qt reads a single "&" in a menu text as the mark of a shortcut letter. Doubling it makes
        // "Meetings & Session" show its ampersand.
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* a = nullptr;
        if (r.submenu) {
            QMenu* sub = menu->addMenu(text);
            if (filler != fillers.end()) filler->second(sub);
            add(sub, r.rows);
            a = sub->menuAction();
            a->setEnabled(r.enabled);
        } else {
            a = menu->addAction(text);
            // A row without an action is a header or a note.
            a->setEnabled(r.enabled && !r.action.empty());
            if (!r.action.empty() && onAction) {
                // The row and the callback are copied into the connection because the click comes
                // long after this loop, when the vector passed in may have been replaced by a
                // refresh.
                const MenuRow copy = r;
                const auto act = onAction;
                QObject::connect(a, &QAction::triggered, menu, [act, copy] { act(copy); });
            }
        }
        if (r.name == "quit") a->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
        // Only a ticked row is made checkable, so the others show no empty box. Qt flips the tick
        // on a click, but the next refresh sets it from the state again.
        a->setCheckable(r.checked);
        a->setChecked(r.checked);
        a->setVisible(r.visible);
    }
}

StatusMenu::StatusMenu(std::function<MenuState()> state, MenuRenderer renderer, QObject* parent)
    : QObject(parent), _state(std::move(state)), _renderer(std::move(renderer)) {
    // aboutToShow comes before the menu is drawn, so the rows the user sees are built from a
    // snapshot taken at that moment.
    QObject::connect(&_menu, &QMenu::aboutToShow, this, [this] { refresh(); });
    _timer.setInterval(2000);
    QObject::connect(&_timer, &QTimer::timeout, this, [this] {
        // Rebuilding an open menu would remove the rows under the pointer, so the timer skips it.
        // A direct call to refresh has no such check.
        if (!_menu.isVisible()) refresh();
    });
    _timer.start();
}

void StatusMenu::refresh() {
    // The rows are stored as well as rendered, so rows() describes the last build. It is empty
    // until the first refresh.
    _rows = statusRows(_state());
    _renderer.render(&_menu, _rows);
}
