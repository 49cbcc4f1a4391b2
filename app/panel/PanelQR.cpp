#include "PanelQR.h"

#include <QPainter>
#include <QPainterPath>

#include <qrencode.h>

#include <cmath>
#include <memory>

#ifndef RV_WEB_BASE
#define RV_WEB_BASE "https://ruvostream.com"
#endif

namespace panel {

std::string webBase() { return RV_WEB_BASE; }

std::string qrPayload(const std::string& link, const std::string& base) {
  static const std::string kHttp = "http://";
  if (link.compare(0, kHttp.size(), kHttp) == 0) return base + "/local/" + link.substr(kHttp.size());
  return link;
}

QrMatrix encodeQr(const std::string& payload) {
  QrMatrix out;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(int(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()),
                        0, QR_ECLEVEL_M),
      QRcode_free);
  if (!code || code->width < 1 || code->width > 200) return out;
  const int n = code->width;
  out.modules.resize(size_t(n) * n);
  // Bit 0 of each byte is the module's colour; the other bits describe its role.
  for (size_t i = 0; i < out.modules.size(); ++i) out.modules[i] = code->data[i] & 1;
  out.n = n;
  return out;
}

QRect paintQr(QPainter& p, const QrMatrix& qr, QPointF centre, double side, double backing,
              const QColor& colour) {
  if (qr.n <= 0) return {};
  const QTransform t = p.combinedTransform();
  const double scale = std::sqrt(std::abs(t.determinant()));
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // A fraction of a pixel per module blurs the module edges, and readers then fail
  // (a 33-module code in 40 pixels does not decode): whole pixels, the nearest size to
  // the design's, at least one, and never so large that less than two modules of the
  // light backing stay around the code.
  const double backingPx = backing * scale * dpr;
  int cell = std::max(1, int(std::lround(side * scale * dpr / qr.n)));
  while (cell > 1 && cell * (qr.n + 4) > backingPx) --cell;
  const int px = cell * qr.n;
  const QPointF c = t.map(centre) * dpr;
  const int x0 = int(std::lround(c.x() - px / 2.0)), y0 = int(std::lround(c.y() - px / 2.0));
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  for (int j = 0; j < qr.n; ++j)
    for (int k = 0; k < qr.n; ++k)
      if (qr.dark(j, k)) path.addRect(x0 + k * cell, y0 + j * cell, cell, cell);
  p.save();
  p.resetTransform();
  p.scale(1 / dpr, 1 / dpr);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillPath(path, colour);
  p.restore();
  return QRect(x0, y0, px, px);
}

}  // namespace panel
