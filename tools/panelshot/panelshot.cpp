// panelshot: renders the studio panel over scripted status models to PNG files.
//   panelshot OUTDIR [SCALE...]     (default scales 1 and 2)
// Each scene gives OUTDIR/<scene>@<scale>x.png.
#include "PanelScenes.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: panelshot OUTDIR [SCALE...]\n");
    return 2;
  }
  // Has to come before QApplication, which picks its platform when constructed. A value already in
  // the environment wins.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  std::vector<double> scales;
  for (int i = 2; i < argc; ++i) scales.push_back(std::atof(argv[i]));
  if (scales.empty()) scales = {1, 2};
  int failed = 0;
  for (const auto& name : panelshot::sceneNames()) {
    for (double s : scales) {
      // The scene is rebuilt for each scale because rendering changes its model.
      const QImage img = panelshot::renderScene(panelshot::makeScene(name), s);
      const QString path = QStringLiteral("%1/%2@%3x.png").arg(dir, QString::fromStdString(name)).arg(s);
      if (!img.save(path, "PNG", 80)) {
        std::fprintf(stderr, "panelshot: cannot write %s\n", qPrintable(path));
        // One failed write doesn't end the run; it only turns the exit status to 1.
        ++failed;
      } else {
        std::printf("%s\n", qPrintable(path));
      }
    }
  }
  return failed ? 1 : 0;
}
