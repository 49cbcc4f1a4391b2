/*
 * Builds the symbols as vector paths and serves them as tinted images. The shapes are laid out for
 * a 20 x 20 box with y growing downwards; stroked turns open lines into outlines, so that lines
 * and areas can be united, cut and filled alike. tinted looks in the cache first and on a miss
 * goes through symbolPath, which picks the shape by name, then renders, colours and stores the
 * image.
 */
#include "PanelIcons.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QTransform>

#include <cmath>

namespace panel {

namespace {

constexpr double kStroke = 1.6;

QPainterPath stroked(const QPainterPath& centre, double width = kStroke) {
  QPainterPathStroker s;
  s.setWidth(width);
  s.setCapStyle(Qt::RoundCap);
  s.setJoinStyle(Qt::RoundJoin);
  return s.createStroke(centre);
}

QPainterPath micShape() {
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(7, 1.8, 6, 10.4), 3, 3);
  QPainterPath stand;
  stand.moveTo(4.6, 9);
  // The arc runs from the left end through the bottom, as positive angles turn counter-clockwise,
  // and reaches y 14.4, where the stem begins.
  stand.arcTo(QRectF(4.6, 3.6, 10.8, 10.8), 180, 180);
  stand.moveTo(10, 14.4);
  stand.lineTo(10, 17.6);
  stand.moveTo(6.8, 17.6);
  stand.lineTo(13.2, 17.6);
  return capsule.united(stroked(stand));
}

// The cut band is 4 wide and the slash 1.6, so 1.2 stays clear on each side.
QPainterPath slashed(const QPainterPath& shape) {
  QPainterPath line;
  line.moveTo(3, 2.6);
  line.lineTo(17, 17.4);
  // A gap on both sides of the slash keeps it readable over the shape.
  return shape.subtracted(stroked(line, kStroke + 2.4)).united(stroked(line));
}

QPainterPath videoShape() {
  QPainterPath body;
  body.addRoundedRect(QRectF(1.5, 5, 11.5, 10), 2.5, 2.5);
  QPainterPath lens;
  lens.moveTo(13.8, 8.8);
  lens.lineTo(18.5, 6);
  lens.lineTo(18.5, 14);
  lens.lineTo(13.8, 11.2);
  lens.closeSubpath();
  return body.united(lens);
}

QPainterPath rectanglesShape() {
  QPainterPath front;
  front.addRoundedRect(QRectF(2, 7.5, 11.5, 8.5), 1.8, 1.8);
  QPainterPath back;
  back.addRoundedRect(QRectF(6.5, 3.5, 11.5, 8.5), 1.8, 1.8);
  QPainterPath frontArea = front;
  // The front's whole area is taken from the back's outline, so the hidden corner does not show
  // through.
  QPainterPath backLine = stroked(back).subtracted(frontArea);
  return stroked(front).united(backLine);
}

QPainterPath paperclipShape() {
  QPainterPath p;
  p.moveTo(12.6, 6.2);
  p.lineTo(12.6, 13.2);
  // The arcs here start exactly where the path stands; from another point arcTo would add a
  // joining line.
  p.arcTo(QRectF(6.6, 10.2, 6, 6), 0, -180);
  p.lineTo(6.6, 4.8);
  p.arcTo(QRectF(6.6, 1.2, 8, 7.2), 180, -180);
  p.lineTo(14.6, 13.6);
  QPainterPath inner;
  inner.moveTo(10.6, 6.6);
  inner.lineTo(10.6, 13.4);
  QPainterPath joined = p;
  // addPath keeps the wires as open lines; a union would treat them as closed areas.
  joined.addPath(inner);
  // Bottom hook of the inner wire.
  QPainterPath hook;
  hook.moveTo(10.6, 13.4);
  hook.arcTo(QRectF(8.6, 12.2, 2, 2.4), 0, -180);
  joined.addPath(hook);
  QTransform t;
  t.translate(10, 10);
  t.rotate(40);
  // The last call acts first: the clip's middle moves to the origin, turns by 40 degrees and lands
  // on the box's centre.
  t.translate(-10.6, -9.4);
  return t.map(stroked(joined));
}

QPainterPath personShape(QPointF head, double r, QRectF body) {
  QPainterPath p;
  p.addEllipse(head, r, r);
  QPainterPath torso;
  torso.moveTo(body.left(), body.bottom());
  // The ellipse is twice the body's height, so its upper half alone fills the body: with a top of
  // 11.8 and a height of 6.2 its centre lies at 18, the bottom edge.
  torso.arcTo(QRectF(body.left(), body.top(), body.width(), body.height() * 2), 180, -180);
  torso.closeSubpath();
  return p.united(torso);
}

QPainterPath peopleShape() {
  QPainterPath front = personShape(QPointF(7.5, 7), 3.2, QRectF(1.5, 11.8, 12, 6.2));
  QPainterPath back = personShape(QPointF(13.6, 6.2), 2.6, QRectF(10.6, 10.6, 8.6, 5.6));
  // The person behind is cut around the one in front.
  return front.united(back.subtracted(stroked(front, 2.4).united(front)));
}

// A portrait rectangle open on its right with an arrow leaving it: the pop-out chat.
QPainterPath popOutShape() {
  QPainterPath frame;
  frame.moveTo(11, 3);
  frame.lineTo(5, 3);
  frame.quadTo(3.5, 3, 3.5, 4.5);
  frame.lineTo(3.5, 15.5);
  frame.quadTo(3.5, 17, 5, 17);
  frame.lineTo(11, 17);
  QPainterPath arrow;
  arrow.moveTo(8, 10);
  arrow.lineTo(17, 10);
  arrow.moveTo(14, 7);
  arrow.lineTo(17, 10);
  arrow.lineTo(14, 13);
  return stroked(frame).united(stroked(arrow));
}

// Three faders: the session's mix (side A).
QPainterPath slidersShape() {
  QPainterPath p;
  // These are the knobs' centre heights; y grows downwards, so the middle one, at 6, stands
  // highest.
  const double knob[3] = {12, 6, 10};
  for (int i = 0; i < 3; ++i) {
    const double x = 5 + 5 * i;
    QPainterPath track;
    track.moveTo(x, 2.5);
    track.lineTo(x, 17.5);
    p = p.united(stroked(track, 1.3));
    QPainterPath k;
    k.addRoundedRect(QRectF(x - 2.2, knob[i] - 1.6, 4.4, 3.2), 1.2, 1.2);
    p = p.united(k);
  }
  return p;
}

// A quaver: the reference track (side B).
QPainterPath noteShape() {
  QPainterPath head;
  head.addEllipse(QRectF(4, 12.4, 6.4, 5));
  QPainterPath stem;
  stem.moveTo(9.6, 15);
  stem.lineTo(9.6, 2.8);
  stem.quadTo(12, 5.8, 15.6, 7);
  return head.united(stroked(stem, 1.7));
}

}  // namespace

// Either pointer may be null. An unknown name returns false and leaves both targets untouched.
bool symbolPath(const QString& name, QPainterPath* path, QSizeF* pointSize) {
  QPainterPath p;
  if (name == QLatin1String("mic")) p = micShape();
  else if (name == QLatin1String("mic.slash")) p = slashed(micShape());
  else if (name == QLatin1String("video")) p = videoShape();
  else if (name == QLatin1String("rectangle.on.rectangle")) p = rectanglesShape();
  else if (name == QLatin1String("paperclip")) p = paperclipShape();
  else if (name == QLatin1String("person.2")) p = peopleShape();
  else if (name == QLatin1String("rectangle.portrait.and.arrow.right")) p = popOutShape();
  else if (name == QLatin1String("slider.vertical.3")) p = slidersShape();
  else if (name == QLatin1String("music.note")) p = noteShape();
  else return false;
  // Odd-even filling would leave holes where parts of an outline overlap.
  p.setFillRule(Qt::WindingFill);
  if (path) *path = p;
  if (pointSize) *pointSize = QSizeF(20, 20);
  return true;
}

// Three decimals keep 8-bit colours apart, as their steps are about 0.004. An opaque red mic gives
// mic|1.000|0.000|0.000|1.000.
QString SymbolCache::key(const QString& name, const QColor& colour) {
  const QColor c = colour.toRgb();
  return QString::asprintf("%s|%.3f|%.3f|%.3f|%.3f", name.toUtf8().constData(), c.redF(),
                           c.greenF(), c.blueF(), c.alphaF());
}

QImage SymbolCache::tinted(const QString& name, const QColor& colour) {
  const QString k = key(name, colour);
  auto it = images_.constFind(k);
  if (it != images_.constEnd()) return *it;
  QPainterPath path;
  QSizeF size;
  if (!symbolPath(name, &path, &size)) return {};
  QImage img(int(std::ceil(size.width() * 2)), int(std::ceil(size.height() * 2)),
             QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(2, 2);
    p.fillPath(path, Qt::black);
    // Only the symbol's own pixels take the colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The fill covers img.rect(), which is in pixels, so the scale of 2 has to go first.
    p.resetTransform();
    p.fillRect(img.rect(), colour);
  }
  // Set only after painting: a painter opened on an image with this ratio would scale by 2 once
  // more.
  img.setDevicePixelRatio(2);
  ++made_;
  // A full cache is emptied as a whole. Images already handed out stay valid, since QImage shares
  // its data by reference count.
  if (images_.size() >= kLimit) images_.clear();
  images_.insert(k, img);
  return img;
}

}  // namespace panel
