// The main window that holds the studio panel. At launch the app waits briefly for a DAW
// plug-in and opens the window only when none comes; reopening the app shows it again
// unless the producer works in the plug-in's panel; closing it without a plug-in stops
// picture sharing. The panel keeps its proportions: it is drawn at one uniform scale,
// centred, between 0.6 and 2 times its design size.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <string>

class QAbstractButton;
class QMenu;
class QWidget;
class StreamServer;
class VideoWindow;
class ViewState;
namespace rv {
class MainQueue;
class Settings;
}

class MainWindow {
public:
    static constexpr QSize kDesignSize{620, 516};
    static constexpr int kDecideTries = 15;
    static constexpr int kDecideStepMs = 100;
    static constexpr int kMenuStrip = 30;  // the strip that holds the status menu's button

    struct Deps {
        StreamServer* server = nullptr;  // the count of connected plug-ins
        ViewState* view = nullptr;
        VideoWindow* video = nullptr;
        rv::MainQueue* queue = nullptr;    // the window decision's steps; empty: the main queue
        std::function<double()> uptime;    // seconds; empty: the steady clock
        double launchedAt = 0;             // uptime when launch began
        std::function<bool()> pluginPresent;  // the session watch saw a plug-in
        // Makes the studio panel for the window (first show); may give none, in which case
        // the panel's place stays empty.
        std::function<QWidget*()> createPanel;
        bool testInstance = false;
        rv::Settings* settings = nullptr;  // the window's frame ("RuvoStreamMain")
        std::function<void(const std::string&)> log;  // empty: RvLog
    };

    explicit MainWindow(Deps deps);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The launch's decision (sent with 0): none while a plug-in connects within 1.5 s.
    void decideWindow(int tries);
    void showWindow();
    // The app was opened again while running. Always false (nothing more to do).
    bool applicationShouldHandleReopen();
    // Puts the studio panel into the window (replacing none).
    void setPanel(QWidget* panel);
    // Where the desktop has no tray, the window carries the status menu on a button in a strip
    // above the panel; the button pops the same menu up.
    void setStatusMenu(QMenu* menu, const QIcon& icon);
    // The menu's button, once the window exists and carries the menu.
    QAbstractButton* menuButton() const;

    bool startedForPlugin() const { return startedForPlugin_; }
    void setStartedForPlugin(bool on) { startedForPlugin_ = on; }
    bool visible() const;
    QWidget* window() const;
    // Where the panel lies in the window: its design size at the largest scale that fits.
    QWidget* panelPlace() const;
    static QRect letterbox(QSize area);

private:
    class Host;
    void windowWillClose();
    void addMenuButton(bool grow);
    double uptime() const;

    Deps deps_;
    std::unique_ptr<Host> window_;
    bool startedForPlugin_ = false;
    QPointer<QMenu> statusMenu_;
    QIcon statusIcon_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
