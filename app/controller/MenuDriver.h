// A test instance's switch (RUVOSTREAM_TESTMENU): commands on standard input work the status
// menu and the prompts the way a producer would, through the window's menu button and the
// dialogs on screen, and every answer is one line on standard output.
//   menu            opens the menu with its button, prints "menu-row <path>" for each row
//                   ("[x] " before a ticked row, "(off) " before a disabled one; " > " between
//                   the levels of a submenu), then "menu-end", and closes it again
//   choose <path>   opens the menu the same way and clicks the row at that path (as printed,
//                   without the marks): "menu-chose <path>", or "menu-missing <path>"
//   prompt          the prompt on screen: "prompt-title", "prompt-text" (one per line),
//                   "prompt-button" lines and "prompt-end"; "prompt-none" when none shows
//   answer <text>   clicks that button of the prompt on screen: "prompt-answered <text>"
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QAbstractButton;
class QMenu;
class QMessageBox;
class QSocketNotifier;

class MenuDriver {
public:
    struct Hooks {
        std::function<QAbstractButton*()> button;  // the menu's button, on a shown window
        std::function<QMenu*()> menu;
        std::function<QMessageBox*()> prompt;      // the prompt on screen, or nullptr
        std::function<void(const QString&)> print; // one line of the answer
    };

    explicit MenuDriver(Hooks hooks);
    ~MenuDriver();
    // Reads commands from this descriptor (standard input in the app).
    void listen(int fd);
    void command(const QString& line);

    // The rows of a menu as printed by "menu", without closing it.
    static QStringList rows(QMenu* menu);

private:
    QMenu* open();
    void readInput();

    Hooks hooks_;
    int fd_ = -1;
    QByteArray pending_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
