// The panel's drawing primitives: dark panels, captions, tinted symbols, buttons, one-line
// texts, feature tiles and level rings, all in design points on the painter's transform.
#pragma once

#include "PanelIcons.h"
#include "PanelStyle.h"

#include <QPainter>

#include <functional>

namespace panel {

// Draws what `shape` draws under a soft glow of the colour: the shape's coverage is
// rendered on an ARGB layer, blurred by `radius` design points, tinted and put under it.
// Qt's painter has no shadow of its own.
void withGlow(QPainter& p, const QColor& colour, double radius, const QRectF& bounds,
              const std::function<void(QPainter&)>& shape);

// The ring's fill fraction for a level in dB: -60 and below empty, 0 full.
double ringFraction(double levelDb);
// The ring and the hold readouts turn peak red from this hold on.
constexpr double kPeakHoldDb = -0.1;

class PanelDraw {
 public:
  PanelDraw(QPainter& p, SymbolCache& symbols) : p_(p), symbols_(symbols) {}

  QPainter& painter() { return p_; }
  Attr attr(double px, Weight w, const QColor& c, double spacing = 0, Face face = Face::Text) {
    return makeAttr(p_.device(), px, w, c, spacing, face);
  }

  void drawPanel(const QRectF& r);
  void drawCaps(const QString& text, QPointF at, const QColor& colour);
  void drawSymbol(const QString& name, const QRectF& r, const QColor& colour);
  void drawButton(const QRectF& r, const QString& label, bool filled, const QColor& tint,
                  int dot = 0);
  void drawLine(const QString& text, const QRectF& r, const QFont& font, const QColor& colour,
                bool center);
  void drawTile(const QRectF& r, const QString& symbol, const QString& label, unsigned tint,
                bool lit);
  // lv and hold: the channel's smoothed level and peak hold in dB.
  void drawRing(double lv, double hold, QPointF centre, double radius, unsigned tint);

 private:
  QPainter& p_;
  SymbolCache& symbols_;
};

// The text shortened in the middle with "…" so that it fits the width.
QString elideMiddle(const QString& text, const QFont& font, const QPaintDevice* device,
                    double width);

}  // namespace panel
