// One row of a menu as data: the status menu is computed as rows from a snapshot of the
// app's state, so tests read the rows without a tray, and a renderer turns them into a QMenu.
#pragma once

#include <QString>

#include <string>
#include <vector>

struct MenuRow {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    // The controller member the row stands for ("_talkItem"), or a filler's name; tests and
    // the renderer find rows by it.
    std::string name;
    QString text;          // shown as is: "&" is escaped when rendered
    std::string action;    // the controller step a click runs; "" none
    QString data;          // the represented object handed to the step
    int tag = 0;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    int indent = 0;
    bool submenu = false;  // a container row; its rows follow in `rows`
    std::vector<MenuRow> rows;

    static MenuRow separator() {
        MenuRow r;
        r.kind = Kind::Separator;
        return r;
    }
    static MenuRow item(std::string name, QString text, std::string action = {}) {
        MenuRow r;
        r.name = std::move(name);
        r.text = std::move(text);
        r.action = std::move(action);
        return r;
    }
    static MenuRow header(QString text, int indent = 0) {
        MenuRow r;
        r.text = std::move(text);
        r.enabled = false;
        r.indent = indent;
        return r;
    }
    static MenuRow container(std::string name, QString text, std::vector<MenuRow> rows = {}) {
        MenuRow r;
        r.name = std::move(name);
        r.text = std::move(text);
        r.submenu = true;
        r.rows = std::move(rows);
        return r;
    }
};

// Fills a printf-style pattern already translated: each %d, %s, %@, %ld, %zu, %02ld takes the
// next argument in order (zero-padded to two places for %02ld).
QString fillPattern(QString pattern, const std::vector<QString>& args);

// The row of that name at any depth, or nullptr.
const MenuRow* findRow(const std::vector<MenuRow>& rows, const std::string& name);
