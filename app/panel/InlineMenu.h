// The panel's own menus, drawn inside the view: a menu of items (with one level of
// submenus) is flattened into rows, placed at the click, tracked under the pointer and
// closed by the next click.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <vector>

class QPainter;

namespace panel {

struct MenuItem {
  QString title;
  bool separator = false;
  bool enabled = true;
  bool checked = false;
  int tag = 0;
  QVariant represented;
  std::function<void(const MenuItem&)> action;
  std::vector<MenuItem> submenu;

  static MenuItem separatorItem() {
    MenuItem m;
    m.separator = true;
    return m;
  }
  // Enabled, with an action and no submenu: the only rows a click can choose.
  bool active() const { return !separator && enabled && action && submenu.empty(); }
};

class InlineMenu {
 public:
  static constexpr double kItemHeight = 22, kSeparatorHeight = 9, kPad = 4, kMargin = 6;

  // Opens the menu below (or above) the point p, inside bounds, replacing any open one.
  // textWidth measures a title in the menu's 12-point font.
  void open(const std::vector<MenuItem>& menu, QPointF p, const QRectF& bounds,
            const std::function<double(const QString&)>& textWidth);
  void close();
  bool isOpen() const { return !rows_.empty(); }

  // The row under the point, -1 outside the menu, past the last row or on a separator.
  int rowAt(QPointF p) const;
  // The click: closes the menu and hands back the item to act on when the row is active.
  std::optional<MenuItem> choose(QPointF p);
  // True when the highlighted row changed.
  bool hoverAt(QPointF p);

  void draw(QPainter& p) const;

  const QRectF& rect() const { return rect_; }
  int hover() const { return hover_; }
  int rowCount() const { return int(rows_.size()); }
  const MenuItem& row(int i) const { return rows_[size_t(i)]; }
  int indent(int i) const { return indents_[size_t(i)]; }

 private:
  std::vector<MenuItem> rows_;
  std::vector<int> indents_;
  QRectF rect_;
  int hover_ = -1;
};

}  // namespace panel
