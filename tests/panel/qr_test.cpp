#include "PanelQR.h"
#include "PanelScenes.h"
#include "RuvoStreamView.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

TEST(PanelQr, PayloadWrapsTheLocalLink) {
  EXPECT_EQ(panel::qrPayload("http://192.168.1.20:9420", "https://rv.example"),
            "https://rv.example/local/192.168.1.20:9420");
  EXPECT_EQ(panel::qrPayload("https://host/x", "https://rv.example"), "https://host/x");
  EXPECT_EQ(panel::qrPayload("192.168.1.20:9420", "https://rv.example"), "192.168.1.20:9420");
  EXPECT_EQ(panel::qrPayload("http://10.0.0.2:9420"), panel::webBase() + "/local/10.0.0.2:9420");
}

TEST(PanelQr, MatrixIsTheSymbolWithoutMargin) {
  // 33 bytes at level M need version 3: 29 modules.
  const auto qr = panel::encodeQr(panel::qrPayload("http://10.0.0.2:9420", "https://rv.io"));
  ASSERT_EQ(qr.n, 29);
  // Finder patterns: dark 7 x 7 ring with a 3 x 3 core at three corners, light separators.
  auto finderAt = [&](int r0, int c0) {
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 7; ++c) {
        const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
        const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
        if (qr.dark(r0 + r, c0 + c) != (ring || core)) return false;
      }
    return true;
  };
  EXPECT_TRUE(finderAt(0, 0));
  EXPECT_TRUE(finderAt(0, 22));
  EXPECT_TRUE(finderAt(22, 0));
  EXPECT_FALSE(finderAt(22, 22));
}

// The whole view is drawn at each scale the window allows a producer to pick; the white
// backing alone, cut out of the picture, must scan to the exact payload.
TEST(PanelQr, DrawnCodeScansAtEveryScale) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const char* scene : {"live", "link"}) {
    for (double scale : {1.0, 1.5, 2.0}) {
      auto sc = panelshot::makeScene(scene);
      const std::string link = sc.model->localLink;
      const QImage img = panelshot::renderScene(sc, scale);
      RuvoStreamView geometry(sc.model, {});
      geometry.setScale(scale);
      const QRect backing = geometry.toWidget(QRectF(260, 70, 50, 50));
      const QString path = dir.filePath(QStringLiteral("%1-%2.png").arg(scene).arg(scale));
      ASSERT_TRUE(img.copy(backing).save(path));
      QProcess zbar;
      zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), path});
      ASSERT_TRUE(zbar.waitForFinished(20000)) << "zbarimg (zbar-tools) must be installed";
      const QString out = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
      EXPECT_EQ(out.toStdString(), panel::qrPayload(link)) << scene << " at " << scale;
    }
  }
}
