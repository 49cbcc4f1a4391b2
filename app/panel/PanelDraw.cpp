/*
 * Paints panels, buttons, tiles and level rings through one borrowed painter. Filled buttons and
 * ring arcs go through withGlow, which renders the shape off screen, blurs its coverage with
 * boxPass, draws the tinted result and then the shape itself. Tiles are composed from drawSymbol
 * and drawLine. Methods that set hints, pens or brushes on the painter here do so between save and
 * restore, so callers find its state as they left it.
 */
#include "PanelDraw.h"

#include "RvT.h"

#include <QFontMetricsF>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace panel {

namespace {

// One pass of a box blur over the alpha bytes, along rows (stride 4 bytes) or columns.
void boxPass(std::vector<uint8_t>& a, int w, int h, int r, bool rows) {
  if (r <= 0) return;
  const int n = rows ? w : h;
  const int lines = rows ? h : w;
  std::vector<uint8_t> line(n);
  const int div = 2 * r + 1;
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> uint8_t& { return rows ? a[size_t(l) * w + i] : a[size_t(i) * w + l]; };
    // The line is copied because the results overwrite it in place while the window still needs
    // the old values.
    for (int i = 0; i < n; ++i) line[i] = at(i);
    int sum = 0;
    for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < n) ? line[i] : 0;
    for (int i = 0; i < n; ++i) {
      at(i) = uint8_t(sum / div);
      const int out = i - r, in = i + r + 1;
      if (out >= 0) sum -= line[out];
      if (in < n) sum += line[in];
    }
  }
}

}  // namespace

// shape is normally called twice, on the layer's painter and on p, so it must be repeatable. The
// layer's painter takes only render hints and transform from p; pen and brush must be set inside
// shape.
void withGlow(QPainter& p, const QColor& colour, double radius, const QRectF& bounds,
              const std::function<void(QPainter&)>& shape) {
  const QTransform t = p.combinedTransform();
  // The determinant is an area factor, so its root is the length factor: a uniform scale of 2
  // gives 4 and then 2.
  const double scale = std::sqrt(std::abs(t.determinant()));
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const double blurPx = radius * scale * dpr;
  // The margin of two radii leaves room for the blur to fade out before the layer's edge.
  const QRect dev = t.mapRect(bounds).adjusted(-radius * scale * 2, -radius * scale * 2,
                                               radius * scale * 2, radius * scale * 2)
                        .toAlignedRect();
  const int w = int(std::ceil(dev.width() * dpr)), h = int(std::ceil(dev.height() * dpr));
  // An oversized layer or a fully transparent colour skips the glow; the shape is still drawn at
  // the end.
  if (w > 0 && h > 0 && w * h < 16 * 1024 * 1024 && colour.alpha() > 0) {
    QImage layer(w, h, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
      // This painter must end before the pixels are read. Points pass through t first, then the
      // shift to the layer's origin, then the pixel ratio.
      QPainter lp(&layer);
      lp.setRenderHints(p.renderHints());
      lp.scale(dpr, dpr);
      lp.translate(-dev.topLeft());
      lp.setTransform(t, true);
      shape(lp);
    }
    // A platform shadow of blur radius r looks like a Gaussian of sigma r / 2; three box
    // passes of width sqrt(4 sigma^2 + 1) come close to it.
    const double sigma = blurPx / 2;
    // For blurPx 10, sigma is 5 and (sqrt(101) - 1) / 2 is 4.52, rounded to 5: a window of 11
    // pixels.
    const int box = std::max(0, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    std::vector<uint8_t> alpha(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      const QRgb* row = reinterpret_cast<const QRgb*>(layer.constScanLine(y));
      for (int x = 0; x < w; ++x) alpha[size_t(y) * w + x] = uint8_t(qAlpha(row[x]));
    }
    for (int i = 0; i < 3; ++i) {
      boxPass(alpha, w, h, box, true);
      boxPass(alpha, w, h, box, false);
    }
    const QColor c = colour.toRgb();
    for (int y = 0; y < h; ++y) {
      QRgb* row = reinterpret_cast<QRgb*>(layer.scanLine(y));
      for (int x = 0; x < w; ++x) {
        // A blurred coverage of 128 with a colour alpha of 0.45 gives 58. The shape's own colours
        // are replaced; only its opacity counts.
        const double a = alpha[size_t(y) * w + x] / 255.0 * c.alphaF();
        row[x] = qPremultiply(qRgba(c.red(), c.green(), c.blue(), int(std::lround(a * 255))));
      }
    }
    layer.setDevicePixelRatio(dpr);
    p.save();
    // The layer already contains t, so applying it again would move and scale the glow twice.
    p.resetTransform();
    p.drawImage(dev.topLeft(), layer);
    p.restore();
  }
  shape(p);
}

double ringFraction(double levelDb) { return std::clamp((levelDb + 60.0) / 60.0, 0.0, 1.0); }

QString elideMiddle(const QString& text, const QFont& font, const QPaintDevice* device,
                    double width) {
  QFontMetricsF fm = device ? QFontMetricsF(font, device) : QFontMetricsF(font);
  if (fm.horizontalAdvance(text) <= width) return text;
  return fm.elidedText(text, Qt::ElideMiddle, width);
}

void PanelDraw::drawPanel(const QRectF& r) {
  QPainterPath path;
  // The half-point inset keeps the 1-point stroke, which straddles its path, inside r.
  path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
  p_.save();
  p_.setRenderHint(QPainter::Antialiasing);
  p_.fillPath(path, colour::panelFill);
  p_.strokePath(path, QPen(colour::panelEdge, 1));
  p_.restore();
}

void PanelDraw::drawCaps(const QString& text, QPointF at, const QColor& colour) {
  rvDrawAtPoint(p_, text, at, attr(9, Weight::Semibold, colour, 1.6));
}

void PanelDraw::drawSymbol(const QString& name, const QRectF& r, const QColor& colour) {
  const QImage img = symbols_.tinted(name, colour);
  if (img.isNull()) return;
  const QSizeF size = img.deviceIndependentSize();
  const double scale = std::min(r.height() / size.height(), r.width() / size.width());
  const QSizeF fitted = size * scale;
  const QRectF target(r.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
  p_.save();
  p_.setRenderHint(QPainter::SmoothPixmapTransform);
  p_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p_.drawImage(target, img);
  p_.restore();
}

void PanelDraw::drawButton(const QRectF& r, const QString& label, bool filled,
                           const QColor& tintColour, int /*dot*/) {
  QPainterPath path;
  path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  p_.save();
  p_.setRenderHint(QPainter::Antialiasing);
  QColor labelColour = tintColour;
  if (!filled) {
    p_.fillPath(path, colour::panelFill);
    p_.strokePath(path, QPen(colour::buttonEdge, 1));
  } else {
    withGlow(p_, withAlpha(tintColour, 0.45), 10, r,
             [&](QPainter& q) { q.fillPath(path, tintColour); });
    labelColour = colour::background;
  }
  p_.restore();
  const Attr a = attr(11, Weight::Semibold, labelColour, 0.1);
  const QSizeF s = rvSizeWithAttributes(label, a);
  rvDrawAtPoint(p_, label,
                QPointF(r.x() + (r.width() - s.width()) / 2, r.y() + (r.height() - s.height()) / 2),
                a);
}

void PanelDraw::drawLine(const QString& text, const QRectF& r, const QFont& font,
                         const QColor& colour, bool center) {
  QFont f = font;
  // Spacing is set before measuring, and the text is translated before it is shortened, so the
  // width check applies to what is drawn.
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
  const Attr a{f, colour, p_.device()};
  const QString shown = elideMiddle(RvT(text), f, p_.device(), r.width());
  drawPlainIn(p_, shown, r, a, center);
}

void PanelDraw::drawTile(const QRectF& r, const QString& symbol, const QString& label,
                         unsigned tintRgb, bool lit) {
  QPainterPath path;
  path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
  const QColor t = tint(tintRgb);
  QColor content = colour::midText;
  p_.save();
  p_.setRenderHint(QPainter::Antialiasing);
  if (!lit) {
    p_.fillPath(path, colour::panelFill);
    p_.strokePath(path, QPen(colour::panelEdge, 1));
  } else {
    p_.fillPath(path, colour::panelFill);
    p_.fillPath(path, withAlpha(t, 0.09));
    p_.strokePath(path, QPen(t, 1));
    content = t;
  }
  p_.restore();
  // A block of 62 points is centred with its offset rounded down: a height of 91 gives 14, not
  // 14.5.
  const double top = r.y() + std::floor((r.height() - 62) / 2);
  drawSymbol(symbol, QRectF(r.center().x() - 11, top + 11, 22, 20), content);
  drawLine(label, QRectF(r.x() + 3, top + 40, r.width() - 6, 14),
           makeFont(p_.device(), 10, Weight::Medium), content, true);
}

void PanelDraw::drawRing(double lv, double hold, QPointF c, double radius, unsigned tintRgb) {
  const QRectF box(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  p_.save();
  p_.setRenderHint(QPainter::Antialiasing);
  p_.setBrush(Qt::NoBrush);
  p_.setPen(QPen(colour::ringTrack, 2));
  p_.drawEllipse(box);
  const double f = ringFraction(lv);
  // Below 0.004, about 0.24 dB above -60, the arc is left out, as its round caps would still show
  // as a dot.
  if (f >= 0.004) {
    // lv sets the arc's length but hold its colour, so a held peak keeps a falling ring red.
    const QColor col = hold >= kPeakHoldDb ? colour::peakRed : tint(tintRgb);
    QPainterPath arc;
    // From the top, clockwise on screen: Qt's angles run counter-clockwise.
    arc.arcMoveTo(box, 90);
    // A level of -30 dB gives f = 0.5 and a sweep of -180 degrees, the right half of the ring.
    arc.arcTo(box, 90, -f * 360);
    QPen pen(col, 2);
    pen.setCapStyle(Qt::RoundCap);
    withGlow(p_, withAlpha(col, 0.9), 6, box.adjusted(-2, -2, 2, 2), [&](QPainter& q) {
      q.setBrush(Qt::NoBrush);
      q.setPen(pen);
      q.drawPath(arc);
    });
  }
  p_.restore();
}

}  // namespace panel
