/*
 * Builds the panel's fonts and draws or measures single lines of text in design points. The
 * functions prefixed rv translate through RvT and then hand over to the plain ones, so a text must
 * be measured and drawn with the same family, or the size will not fit what appears.
 */
#include "PanelStyle.h"

#include "RvT.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>

namespace panel {

namespace {

QFont::Weight qtWeight(Weight w) {
  switch (w) {
    case Weight::Regular: return QFont::Normal;
    case Weight::Medium: return QFont::Medium;
    case Weight::Semibold: return QFont::DemiBold;
    case Weight::Bold: return QFont::Bold;
  }
  return QFont::Normal;
}

}  // namespace

QFontMetricsF metrics(const Attr& attr) {
  // The metrics need the DPI of the device painted on; with another DPI the measured size could
  // differ from the drawn one.
  return attr.device ? QFontMetricsF(attr.font, attr.device) : QFontMetricsF(attr.font);
}

QFont makeFont(const QPaintDevice* device, double px, Weight weight, double spacing, Face face) {
  QFont f;
  switch (face) {
    case Face::Text:
      f.setFamilies({QStringLiteral("Inter"), QStringLiteral("DejaVu Sans")});
      f.setWeight(qtWeight(weight));
      break;
    case Face::Digits:
      // DejaVu Sans has tabular digits but only two weights: medium and up take bold
      // from semibold on, so a readout never jitters while its value changes.
      f.setFamilies({QStringLiteral("DejaVu Sans")});
      // The comparison relies on Weight being declared from light to heavy.
      f.setWeight(weight >= Weight::Semibold ? QFont::Bold : QFont::Normal);
      break;
    case Face::Mono:
      f.setFamilies({QStringLiteral("DejaVu Sans Mono")});
      f.setWeight(weight >= Weight::Semibold ? QFont::Bold : QFont::Normal);
      break;
  }
  const int dpi = device && device->logicalDpiY() > 0 ? device->logicalDpiY() : 96;
  // At 96 dpi, 13 px becomes 9.75 pt. A null device, or one that reports no DPI, counts as 96.
  f.setPointSizeF(px * 72.0 / dpi);
  f.setHintingPreference(QFont::PreferNoHinting);
  if (spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  f.setKerning(true);
  return f;
}

Attr makeAttr(const QPaintDevice* device, double px, Weight weight, const QColor& color,
              double spacing, Face face) {
  return Attr{makeFont(device, px, weight, spacing, face), color, device};
}

void drawPlainAt(QPainter& p, const QString& text, QPointF at, const Attr& attr) {
  if (text.isEmpty()) return;
  QFontMetricsF fm = metrics(attr);
  p.save();
  p.setFont(attr.font);
  p.setPen(attr.color);
  // drawText takes the baseline, so the ascent is added to the top of the line box.
  p.drawText(QPointF(at.x(), at.y() + fm.ascent()), text);
  p.restore();
}

QSizeF plainSize(const QString& text, const Attr& attr) {
  QFontMetricsF fm = metrics(attr);
  return QSizeF(fm.horizontalAdvance(text), fm.height());
}

void drawPlainIn(QPainter& p, const QString& text, const QRectF& r, const Attr& attr,
                 bool center) {
  const QSizeF s = plainSize(text, attr);
  // Only the left, top and width of the rectangle count. Text is neither clipped nor shortened:
  // centred text wider than `r` sticks out equally on both sides.
  const double x = center ? r.x() + (r.width() - s.width()) / 2 : r.x();
  drawPlainAt(p, text, QPointF(x, r.y()), attr);
}

void rvDrawAtPoint(QPainter& p, const QString& text, QPointF at, const Attr& attr) {
  drawPlainAt(p, RvT(text), at, attr);
}

void rvDrawInRect(QPainter& p, const QString& text, const QRectF& r, const Attr& attr,
                  bool center) {
  drawPlainIn(p, RvT(text), r, attr, center);
}

QSizeF rvSizeWithAttributes(const QString& text, const Attr& attr) {
  return plainSize(RvT(text), attr);
}

}  // namespace panel
