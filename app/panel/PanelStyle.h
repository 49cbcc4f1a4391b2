// The panel's palette, fonts and text helpers. Every size is in design points (the panel's
// 620 x 516 canvas); the painter's transform scales them to the window.
#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;
class QPaintDevice;

namespace panel {

inline QColor rgb(int r, int g, int b, double a = 1.0) {
  QColor c(r, g, b);
  c.setAlphaF(a);
  return c;
}
inline QColor tint(unsigned rrggbb, double a = 1.0) {
  return rgb((rrggbb >> 16) & 0xFF, (rrggbb >> 8) & 0xFF, rrggbb & 0xFF, a);
}
inline QColor withAlpha(QColor c, double a) {
  c.setAlphaF(a);
  return c;
}

namespace colour {
inline const QColor background = rgb(7, 9, 13);
inline const QColor panelFill = rgb(11, 16, 23);
inline const QColor panelEdge = rgb(23, 32, 43);
inline const QColor rule = rgb(20, 27, 37);
inline const QColor buttonEdge = rgb(38, 50, 65);
inline const QColor tick = rgb(28, 38, 51);
inline const QColor ringTrack = rgb(18, 25, 35);
inline const QColor dimText = rgb(95, 115, 136);
inline const QColor midText = rgb(143, 163, 184);
inline const QColor brightText = rgb(220, 231, 242);
inline const QColor whiteText = rgb(242, 247, 251);
inline const QColor teal = rgb(56, 232, 208);
inline const QColor violet = rgb(139, 124, 255);
inline const QColor peakRed = rgb(255, 77, 94);
inline const QColor linkText = rgb(185, 201, 217);
}  // namespace colour

constexpr unsigned kTeal = 0x38E8D0;
constexpr unsigned kViolet = 0x8B7CFF;
constexpr unsigned kPeakRed = 0xFF4D5E;

enum class Face { Text, Digits, Mono };
enum class Weight { Regular, Medium, Semibold, Bold };

// A font of `px` design points for the device the painter draws on. Qt sizes fonts in
// points of the device's logical DPI, so px x 72 / dpi gives px units on the canvas.
QFont makeFont(const QPaintDevice* device, double px, Weight weight, double spacing = 0,
               Face face = Face::Text);

// Text attributes: font, colour and letter spacing (the spacing lives in the font).
struct Attr {
  QFont font;
  QColor color;
  const QPaintDevice* device = nullptr;  // the metrics' DPI
};
Attr makeAttr(const QPaintDevice* device, double px, Weight weight, const QColor& color,
              double spacing = 0, Face face = Face::Text);

// Plain text: drawn as it stands. The point is the top left of the line box.
void drawPlainAt(QPainter& p, const QString& text, QPointF at, const Attr& attr);
QSizeF plainSize(const QString& text, const Attr& attr);
QFontMetricsF metrics(const Attr& attr);
// Centred horizontally (or left-aligned) in the rectangle, from its top.
void drawPlainIn(QPainter& p, const QString& text, const QRectF& r, const Attr& attr,
                 bool center);

// The same through RvT: the translation is drawn or measured.
void rvDrawAtPoint(QPainter& p, const QString& text, QPointF at, const Attr& attr);
void rvDrawInRect(QPainter& p, const QString& text, const QRectF& r, const Attr& attr,
                  bool center);
QSizeF rvSizeWithAttributes(const QString& text, const Attr& attr);

}  // namespace panel
