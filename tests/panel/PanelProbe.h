// Pixel probes shared by the panel tests.
#pragma once

#include <QColor>
#include <QImage>

#include <functional>

namespace probe {

inline QColor at(const QImage& img, double x, double y) { return img.pixelColor(int(x), int(y)); }

inline bool near(const QColor& a, const QColor& b, int tol = 6) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}

// First x in [x0, x1) on row y where the predicate holds; -1 when none.
inline int firstInRow(const QImage& img, int y, int x0, int x1,
                      const std::function<bool(const QColor&)>& pred) {
  for (int x = x0; x < x1; ++x)
    if (pred(img.pixelColor(x, y))) return x;
  return -1;
}

inline int countWhere(const QImage& img, const QRect& r,
                      const std::function<bool(const QColor&)>& pred) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (pred(img.pixelColor(x, y))) ++n;
  return n;
}

inline bool tealish(const QColor& c) { return c.green() > 150 && c.red() < 120 && c.blue() > 130; }
inline bool reddish(const QColor& c) { return c.red() > 180 && c.green() < 130; }

}  // namespace probe
