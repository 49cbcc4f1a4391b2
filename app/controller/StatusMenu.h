// The status menu: its rows in their final order, titled and ticked from a snapshot of the
// app's state taken when the menu opens, and the QMenu that shows them. The controller fills
// the snapshot; everything here is computed from it, so tests drive every state without a
// tray.
#pragma once

#include "MenuRow.h"

#include <QMenu>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct MenuScreen {
    QString name;      // "" when the screen has none
    uint32_t number = 0;
};

// What the status menu shows, read by the controller when the menu opens.
struct MenuState {
    int listeners = 0;
    int plugins = 0;
    bool sourceRuns = false;
    std::string localLink;
    int unread = 0;
    bool chimeOn = true;
    std::optional<double> sessionSeconds;  // listeners present since a session start
    bool micOn = false;
    bool micLive = false;
    bool passwordSet = false;
    bool signingIn = false;
    std::string email;  // "" when not signed in
    QString sourceTitle;
    std::vector<MenuRow> sourceRows;
    int abFlags = 0;
    std::string refName;
    bool abClient = false;
    bool abPause = true;
    std::vector<MenuRow> peopleRows;
    std::vector<MenuRow> micRows;
    std::vector<MenuRow> outRows;
    int viewState = 0;
    std::vector<MenuScreen> screens;
    uint32_t shareDisplay = 0;
    int screenViewers = 0;
    bool shareLinkHeld = false;
    bool shareChildRuns = false;
    bool startMicMuted = false;
    bool languageRow = false;  // the language submenu is offered
};

// "m:ss" below an hour, else "h:mm:ss"; negative counts as 0.
QString menuDuration(double seconds);

// The whole menu, top to bottom. Rows filled by others carry their name and no rows:
// "_refItem" (the A/B reference rows), "meetings" (the meeting rows, inside "_meetItem"),
// "language" (the language rows).
std::vector<MenuRow> statusRows(const MenuState& s);

// The language submenu: "Same as This Mac" (code "") and the five languages under their own
// names, each choosing its code; the one the app was launched with is ticked.
std::vector<MenuRow> languageRows(const QString& launchedWith);

// Turns rows into a QMenu. A click runs onAction(row); a named filler fills that row's
// submenu (or, for "meetings", adds its rows in place) before the row's own rows.
struct MenuRenderer {
    std::function<void(const MenuRow&)> onAction;
    std::map<std::string, std::function<void(QMenu*)>> fillers;

    void render(QMenu* menu, const std::vector<MenuRow>& rows) const;

private:
    void add(QMenu* menu, const std::vector<MenuRow>& rows) const;
};

// The status menu itself: rebuilt when it opens and, while closed, every 2 seconds and on
// request, since some tray hosts never announce the opening.
class StatusMenu : public QObject {
public:
    explicit StatusMenu(std::function<MenuState()> state, MenuRenderer renderer, QObject* parent = nullptr);
    QMenu* menu() { return &_menu; }
    void refresh();
    const std::vector<MenuRow>& rows() const { return _rows; }

private:
    std::function<MenuState()> _state;
    MenuRenderer _renderer;
    QMenu _menu;
    QTimer _timer;
    std::vector<MenuRow> _rows;
};
