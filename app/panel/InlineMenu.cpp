/*
 * Keeps an open menu as two parallel lists, rows_ and indents_, and does its layout, hit testing
 * and painting from them. open flattens the items and fixes rect_; hoverAt and choose both find
 * their row through rowAt. draw walks the same rows with the same heights, so a change to a row
 * height or to kPad must hold in all three places. An empty rows_ means closed.
 */
#include "InlineMenu.h"

#include "PanelStyle.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "PanelDraw.h"

namespace panel {

namespace {
double rowHeight(const MenuItem& m) {
  return m.separator ? InlineMenu::kSeparatorHeight : InlineMenu::kItemHeight;
}
}  // namespace

void InlineMenu::open(const std::vector<MenuItem>& menu, QPointF p, const QRectF& b,
                      const std::function<double(const QString&)>& textWidth) {
  rows_.clear();
  indents_.clear();
  for (const MenuItem& m : menu) {
    rows_.push_back(m);
    indents_.push_back(0);
    for (const MenuItem& sub : m.submenu) {
      rows_.push_back(sub);
      indents_.push_back(1);
    }
  }
  double w = 120, h = 2 * kPad;
  for (size_t i = 0; i < rows_.size(); ++i) {
    h += rowHeight(rows_[i]);
    // 44 is the 30 points before the title in draw (4 + 26) plus 14 after it; an indent shifts the
    // title by 14 there as well.
    if (!rows_[i].separator)
      w = std::max(w, textWidth(rows_[i].title) + 44 + 14 * indents_[i]);
  }
  w = std::ceil(w);
  double x = p.x();
  if (x + w > b.right() - kMargin) x = b.right() - kMargin - w;
  x = std::max(x, kMargin);
  double y = p.y() + 4;
  // Without room below, the menu goes above the click. With p.y 90, a bottom of 100 and one item,
  // h is 30 and 94 + 30 passes 94, so y becomes 56.
  if (y + h > b.bottom() - kMargin) y = std::max(p.y() - 4 - h, kMargin);
  rect_ = QRectF(x, y, w, h);
  hover_ = -1;
}

void InlineMenu::close() {
  rows_.clear();
  indents_.clear();
  hover_ = -1;
}

int InlineMenu::rowAt(QPointF p) const {
  if (rows_.empty() || !rect_.contains(p)) return -1;
  double y = rect_.top() + kPad;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const double h = rowHeight(rows_[i]);
    // Half-open ranges give a point on a shared edge to the lower row only.
    if (p.y() >= y && p.y() < y + h) return rows_[i].separator ? -1 : int(i);
    y += h;
  }
  return -1;
}

std::optional<MenuItem> InlineMenu::choose(QPointF p) {
  const int r = rowAt(p);
  std::optional<MenuItem> picked;
  // Copied out before close empties rows_. A click on an inactive row or outside still closes the
  // menu.
  if (r >= 0 && rows_[size_t(r)].active()) picked = rows_[size_t(r)];
  close();
  return picked;
}

bool InlineMenu::hoverAt(QPointF p) {
  const int r = rowAt(p);
  if (r == hover_) return false;
  hover_ = r;
  return true;
}

void InlineMenu::draw(QPainter& p) const {
  if (rows_.empty()) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(rect_, 7, 7);
  const QColor fill = QColor::fromRgbF(0.16f, 0.16f, 0.16f);
  withGlow(p, rgb(0, 0, 0, 0.6), 10, rect_, [&](QPainter& q) { q.fillPath(shape, fill); });
  QPainterPath edge;
  edge.addRoundedRect(rect_.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
  p.setPen(QPen(rgb(255, 255, 255, 0.12), 1));
  p.drawPath(edge);
  const double x = rect_.left() + 4;
  double y = rect_.top() + kPad;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const MenuItem& m = rows_[i];
    if (m.separator) {
      p.fillRect(QRectF(x + 4, y + 4, rect_.width() - 16, 1), rgb(255, 255, 255, 0.12));
      y += kSeparatorHeight;
      continue;
    }
    // rowAt also reports disabled rows and submenu titles, so hover_ alone is not enough for a
    // highlight.
    if (int(i) == hover_ && m.active()) {
      QPainterPath hl;
      hl.addRoundedRect(QRectF(x, y, rect_.width() - 8, kItemHeight), 4, 4);
      p.fillPath(hl, QColor::fromRgbF(0.22f, 0.91f, 0.82f, 0.25f));
    }
    const double white = m.active() ? 0.95 : 0.55;
    const Attr a = makeAttr(p.device(), 12, Weight::Regular, QColor::fromRgbF(white, white, white));
    if (m.checked) drawPlainAt(p, QStringLiteral("✓"), QPointF(x + 8, y + 3), a);
    drawPlainAt(p, m.title, QPointF(x + 26 + 14 * indents_[i], y + 3), a);
    y += kItemHeight;
  }
  p.restore();
}

}  // namespace panel
