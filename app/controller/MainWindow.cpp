#include "MainWindow.h"

#include "Dispatch.h"
#include "RvLog.h"
#include "StreamServer.h"
#include "VideoWindow.h"
#include "ViewState.h"
#include "WindowStyle.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QRect>
#include <QScreen>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <cmath>

namespace {

const QColor kBackground(14, 14, 16);

QSize scaled(QSize size, double factor) {
    return QSize(static_cast<int>(std::lround(size.width() * factor)),
                 static_cast<int>(std::lround(size.height() * factor)));
}

}  // namespace

// The window: the panel (or its empty place) letterboxed inside; closing only hides it.
class MainWindow::Host : public QWidget {
public:
    Host() {
        // Until the panel comes, its place is shown a shade lighter than the bars around it.
        place_ = new QWidget(this);
        place_->setObjectName(QStringLiteral("panelPlace"));
        windowstyle::makeDark(place_, QColor(24, 24, 28));
    }
    std::function<void()> onClose;
    QWidget* place() const { return place_; }
    QWidget* panel = nullptr;

    QToolButton* menuButton = nullptr;

    void arrange() {
        // The status menu's strip, when there is one, lies above the panel's area.
        const int strip = menuButton ? MainWindow::kMenuStrip : 0;
        const QRect box = MainWindow::letterbox(size() - QSize(0, strip)).translated(0, strip);
        place_->setGeometry(box);
        if (panel) panel->setGeometry(box);
        if (menuButton) menuButton->setGeometry(width() - strip - 2, 2, strip - 4, strip - 4);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        arrange();
    }
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        hide();
        if (onClose) onClose();
    }

private:
    QWidget* place_ = nullptr;
};

MainWindow::MainWindow(Deps deps) : deps_(std::move(deps)) {}

MainWindow::~MainWindow() { *alive_ = false; }

double MainWindow::uptime() const {
    if (deps_.uptime) return deps_.uptime();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QRect MainWindow::letterbox(QSize area) {
    const double scale = std::min(area.width() / double(kDesignSize.width()),
                                  area.height() / double(kDesignSize.height()));
    const QSize size = scaled(kDesignSize, scale);
    return QRect(QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size);
}

void MainWindow::decideWindow(int tries) {
    if (deps_.server && deps_.server->pluginCount() > 0) {
        startedForPlugin_ = true;
        return;
    }
    if (tries >= kDecideTries) {
        showWindow();
        return;
    }
    rv::MainQueue& queue = deps_.queue ? *deps_.queue : rv::MainQueue::main();
    std::weak_ptr<bool> alive = alive_;
    queue.after(std::chrono::milliseconds(kDecideStepMs), [this, alive, tries] {
        if (auto life = alive.lock(); life && *life) decideWindow(tries + 1);
    });
}

void MainWindow::showWindow() {
    if (!window_) {
        window_ = std::make_unique<Host>();
        window_->setWindowTitle(QStringLiteral("RuvoStream"));
        windowstyle::makeDark(window_.get(), kBackground);
        // The panel's proportions hold at any size: the window keeps between 0.6 and 2 times
        // the design size, and the panel is scaled uniformly inside it. The status menu's
        // strip adds to those limits rather than taking from them.
        const QSize strip(0, statusMenu_ ? kMenuStrip : 0);
        window_->setMinimumSize(scaled(kDesignSize, 0.6) + strip);
        window_->setMaximumSize(scaled(kDesignSize, 2.0) + strip);
        window_->resize(kDesignSize + strip);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(0, 0), kDesignSize + strip);
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
        (new windowstyle::FrameAutosave(window_.get(), deps_.settings, "RuvoStreamMain"))->restore();
        window_->onClose = [this] { windowWillClose(); };
        if (deps_.createPanel) setPanel(deps_.createPanel());
        addMenuButton(false);
        window_->arrange();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void MainWindow::setPanel(QWidget* panel) {
    if (!window_ || !panel || window_->panel) return;
    panel->setParent(window_.get());
    window_->panel = panel;
    window_->arrange();
    panel->show();
}

void MainWindow::setStatusMenu(QMenu* menu, const QIcon& icon) {
    statusMenu_ = menu;
    statusIcon_ = icon;
    addMenuButton(true);
}

void MainWindow::addMenuButton(bool grow) {
    if (!window_ || !statusMenu_ || window_->menuButton) return;
    auto* button = new QToolButton(window_.get());
    button->setObjectName(QStringLiteral("statusMenuButton"));
    button->setIcon(statusIcon_);
    button->setIconSize(QSize(kMenuStrip - 10, kMenuStrip - 10));
    button->setAutoRaise(true);
    button->setToolTip(QStringLiteral("RuvoStream"));
    // Popped up rather than run: no nested event loop while the menu is open.
    QObject::connect(button, &QToolButton::clicked, button, [this, button] {
        if (statusMenu_) statusMenu_->popup(button->mapToGlobal(QPoint(button->width(), button->height())));
    });
    window_->menuButton = button;
    if (grow) {
        // The window was made without the strip: it grows by it, the panel's area stays.
        window_->setMinimumSize(scaled(kDesignSize, 0.6) + QSize(0, kMenuStrip));
        window_->setMaximumSize(scaled(kDesignSize, 2.0) + QSize(0, kMenuStrip));
        window_->resize(window_->size() + QSize(0, kMenuStrip));
    }
    button->show();
    window_->arrange();
}

QAbstractButton* MainWindow::menuButton() const { return window_ ? window_->menuButton : nullptr; }

bool MainWindow::applicationShouldHandleReopen() {
    const double t = uptime() - deps_.launchedAt;
    if (t < 2) return false;  // the open that started the app is still arriving
    if (startedForPlugin_ && t < 8) return false;  // the plug-in's panel may open it again
    if (deps_.server && deps_.server->pluginCount() > 0) return false;
    if (deps_.pluginPresent && deps_.pluginPresent()) return false;
    showWindow();
    return false;
}

void MainWindow::windowWillClose() {
    if (deps_.server && deps_.server->pluginCount() > 0) return;
    // Without a plug-in nobody is left to see what is shared: stop it.
    if (deps_.view) deps_.view->applyViewState(0, false);
    if (deps_.video) {
        deps_.video->hideWindow();
        deps_.video->syncVideoWindow();
    }
    const std::string line = "session: app window closed, camera and screen sharing off";
    if (deps_.log) deps_.log(line);
    else RvLog(line);
}

bool MainWindow::visible() const { return window_ && window_->isVisible(); }

QWidget* MainWindow::window() const { return window_.get(); }

QWidget* MainWindow::panelPlace() const { return window_ ? window_->place() : nullptr; }
