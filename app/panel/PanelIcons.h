// The panel's own symbol set: each symbol is a filled path on a 20 x 20 point box, tinted
// when drawn. Tinted bitmaps are cached per symbol and colour.
#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QPainterPath>
#include <QString>

namespace panel {

// The symbol's outline (filled with the winding rule) and its point size; false for a
// name the set does not hold.
bool symbolPath(const QString& name, QPainterPath* path, QSizeF* pointSize);

class SymbolCache {
 public:
  static constexpr int kLimit = 64;

  // The symbol tinted in the colour, made on a miss: a bitmap of twice the point size,
  // device pixel ratio 2. A null image for an unknown name.
  QImage tinted(const QString& name, const QColor& colour);

  static QString key(const QString& name, const QColor& colour);
  int size() const { return int(images_.size()); }
  void clear() { images_.clear(); }
  // Bitmaps made since creation (misses), for checking that hits do not render again.
  int made() const { return made_; }

 private:
  QHash<QString, QImage> images_;
  int made_ = 0;
};

}  // namespace panel
