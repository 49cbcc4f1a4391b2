// The QR code that leads a phone on the same network to the local listener link.
#pragma once

#include <QColor>
#include <QRect>
#include <QRectF>

#include <cstdint>
#include <string>
#include <vector>

class QPainter;

namespace panel {

// The base address of the web service's listener pages (a setting of the build).
std::string webBase();

// A local link "http://<address>:<port>" becomes <base>/local/<address>:<port>; any other
// text is encoded unchanged.
std::string qrPayload(const std::string& link, const std::string& base = webBase());

struct QrMatrix {
  std::vector<uint8_t> modules;  // n x n, row by row from the top; 1 = dark
  int n = 0;                     // 0: no code
  bool dark(int row, int col) const { return modules[size_t(row) * n + col] != 0; }
};

// Level M, the symbol without its margin. n stays 0 when the encoder fails or the symbol
// would be wider than 200 modules.
QrMatrix encodeQr(const std::string& payload);

// Paints the dark modules in `colour` centred on `centre` (design points) on a light
// backing `backing` points wide. Each module is a whole number of device pixels so that
// edges stay sharp at every scale: the code is about `side` points wide, at least one
// pixel per module, and leaves at least two modules of backing around it when it can.
// Returns the rectangle painted, in device pixels.
QRect paintQr(QPainter& p, const QrMatrix& qr, QPointF centre, double side, double backing,
              const QColor& colour);

}  // namespace panel
