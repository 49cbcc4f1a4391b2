/*
 * Gives the app's windows their font and palette, and remembers their frames as text in the
 * settings. FrameAutosave watches its window's events: a move or resize restarts a short timer,
 * and save() writes the frame when that runs out. restore() reads the text back through
 * frameFromText(), which refuses a frame that is malformed, empty or on no connected screen.
 */
#include "WindowStyle.h"

#include "Settings.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStringList>
#include <QWidget>

namespace windowstyle {

QFont uiFont(double pixels, QFont::Weight weight) {
    QFont font = QApplication::font();
    // Rounds to the nearest pixel, 12.5 to 13, and keeps at least 1 because Qt accepts only sizes
    // above zero.
    font.setPixelSize(std::max(1, static_cast<int>(pixels + 0.5)));
    font.setWeight(weight);
    return font;
}

void makeDark(QWidget* window, const QColor& background) {
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::WindowText, QColor(244, 240, 232));
    palette.setColor(QPalette::Text, QColor(244, 240, 232));
    palette.setColor(QPalette::Button, QColor(44, 44, 48));
    palette.setColor(QPalette::ButtonText, QColor(244, 240, 232));
    palette.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

QString frameText(const QRect& frame) {
    return QStringLiteral("%1 %2 %3 %4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
}

std::optional<QRect> frameFromText(const QString& text) {
    // Repeated spaces are tolerated, but exactly four whole numbers must remain.
    const QStringList parts = text.split(' ', Qt::SkipEmptyParts);
    if (parts.size() != 4) return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    const QRect frame(v[0], v[1], v[2], v[3]);
    if (frame.width() <= 0 || frame.height() <= 0) return std::nullopt;
    // A frame left on a screen that is gone would open the window where nobody sees it.
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->availableGeometry().intersects(frame)) return frame;
    return std::nullopt;
}

FrameAutosave::FrameAutosave(QWidget* window, rv::Settings* settings, std::string key)
    : QObject(window), window_(window), settings_(settings), key_(std::move(key)) {
    settle_.setSingleShot(true);
    settle_.setInterval(300);
    connect(&settle_, &QTimer::timeout, this, [this] { save(); });
    // The window is also this object's parent, so it deletes the autosave along with itself.
    window->installEventFilter(this);
}

void FrameAutosave::save() {
    // Checked again here because the window may have been hidden or the key cleared during the 300
    // ms wait.
    if (!settings_ || key_.empty() || !window_->isVisible()) return;
    const std::string text = frameText(window_->geometry()).toStdString();
    if (settings_->stringOr(key_, "") != text) settings_->set(key_, text);
}

bool FrameAutosave::restore() {
    if (!settings_ || key_.empty()) return false;
    const auto saved = settings_->string(key_);
    if (!saved) return false;
    const auto frame = frameFromText(QString::fromStdString(*saved));
    if (!frame) return false;
    window_->setGeometry(*frame);
    return true;
}

bool FrameAutosave::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && settings_ && !key_.empty() && window_->isVisible() &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        // Starting a running timer begins the 300 ms again, so a steady drag leads to one save
        // after its last event.
        settle_.start();
    }
    // The event is only observed: the base class returns false, so the window still receives it.
    return QObject::eventFilter(watched, event);
}

}  // namespace windowstyle
