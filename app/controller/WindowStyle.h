// Small helpers the app's own windows share: fonts sized in pixels as the designs give them,
// the dark palette, and frames that are remembered between runs.
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QRect>
#include <QString>
#include <QTimer>

#include <optional>
#include <string>

class QWidget;
namespace rv {
class Settings;
}

namespace windowstyle {

// The application font at a pixel size (the designs' points are pixels at scale 1).
QFont uiFont(double pixels, QFont::Weight weight = QFont::Normal);

// A dark window: the background colour, light text.
void makeDark(QWidget* window, const QColor& background);

// A frame as saved: "x y width height" (top-left based, the window's client area).
QString frameText(const QRect& frame);
// The frame in text, when it is well formed and at least partly on a connected screen.
std::optional<QRect> frameFromText(const QString& text);

// Keeps a top-level window's frame under a settings key: restore() applies the saved frame
// once, after that every move and resize of the shown window is saved.
class FrameAutosave : public QObject {
public:
    FrameAutosave(QWidget* window, rv::Settings* settings, std::string key);
    // True when a saved frame was applied.
    bool restore();
    // Stops saving (the snapshot moves its window off screen).
    void clear() { key_.clear(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void save();

    QWidget* window_;
    rv::Settings* settings_;
    std::string key_;
    QTimer settle_;  // a drag moves the window many times: save once it rests
};

}  // namespace windowstyle
