// Renders every snapshot scene at scale 1 and 2 into the build folder, for looking at, and
// checks that each picture shows the scene's own state.
#include "PanelProbe.h"
#include "PanelScenes.h"

#include <gtest/gtest.h>

#include <QDir>

TEST(PanelScenes, EverySceneRendersAtScaleOneAndTwo) {
  QDir().mkpath(QStringLiteral(PANEL_SHOT_DIR));
  for (const auto& name : panelshot::sceneNames()) {
    for (double scale : {1.0, 2.0}) {
      const QImage img = panelshot::renderScene(panelshot::makeScene(name), scale);
      ASSERT_EQ(img.size(), QSize(int(620 * scale), int(516 * scale))) << name;
      const QString path = QStringLiteral("%1/%2@%3x.png")
                               .arg(QStringLiteral(PANEL_SHOT_DIR), QString::fromStdString(name))
                               .arg(scale);
      EXPECT_TRUE(img.save(path, "PNG", 80)) << path.toStdString();
      const bool board = name != "signedout" && name != "signin";
      // The board's right column shows its panels; the sign-in scene leaves it to the
      // sign-in screen.
      const QColor panelFill = img.pixelColor(int(300 * scale), int(64 * scale));
      EXPECT_EQ(probe::near(panelFill, panel::colour::panelFill, 2), board) << name;
    }
  }
}

TEST(PanelScenes, LiveSceneLightsTheRingsAndThePill) {
  const QImage img = panelshot::renderScene(panelshot::makeScene("live"), 1);
  EXPECT_GT(probe::countWhere(img, QRect(0, 46, 230, 294), probe::tealish), 50);
  EXPECT_GT(probe::countWhere(img, QRect(450, 0, 170, 45), probe::tealish), 20);
  const QImage off = panelshot::renderScene(panelshot::makeScene("offline"), 1);
  EXPECT_EQ(probe::countWhere(off, QRect(0, 46, 230, 200), probe::tealish), 0);
}
