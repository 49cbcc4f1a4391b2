// A view over a model whose every slot writes what it was called with into a log; clicks
// are sent as real mouse events at design points.
#pragma once

#include "RuvoStreamView.h"

#include <QApplication>
#include <QMouseEvent>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace rig {

// Puts a RuvoStreamView over a fresh StreamStatus and turns what the panel does to the outside
// into data: log entries, saved scales, beeps, revealed and opened paths. A test adjusts s, calls
// bindAll to have the slots logged, ticks and renders, then clicks rectangles the view reports and
// compares the records. The view's clock is the plain number t, which moves only through tick or a
// direct write. The callbacks hold a pointer to this Panel, so it must stay where it was built.
struct Panel {
  double t = 500;
  std::vector<std::string> log;
  std::vector<double> saved;
  std::vector<std::function<void(QStringList)>> pickers;
  int beeps = 0;
  std::vector<QString> revealed, opened;
  std::pair<int, QString> passwordAnswer{0, {}};
  std::shared_ptr<StreamStatus> s = std::make_shared<StreamStatus>();
  // Declared last so that it is destroyed first, while the log and lists its callbacks write to
  // still exist.
  std::unique_ptr<RuvoStreamView> view;

  explicit Panel(bool plugin = false, std::function<void(StreamStatus&)> setup = {}) {
    s->connected = true;
    s->accountState = 2;  // signed in unless the setup says otherwise
    if (plugin) s->appBundleId = "audio.ruvostream.app";
    if (setup) setup(*s);
    RuvoStreamView::Options o;
    o.clock = [this] { return t; };
    o.test = [](const std::string&) { return false; };
    o.launchApp = [](const std::string&) {};
    o.savedScale = [] { return std::optional<double>(); };
    o.saveScale = [this](double v) { saved.push_back(v); };
    o.channelCount = [](const std::string& id, bool) {
      return id == "four" ? 4 : id == "three" ? 3 : 2;
    };
    o.openUrl = [this](const QUrl& u) { opened.push_back(u.toString()); };
    o.beep = [this] { ++beeps; };
    // No dialog answers here: the callback is kept, and the test calls it with the paths of its
    // choice, more than once if it likes.
    o.pickFiles = [this](std::function<void(QStringList)> done) {
      log.push_back("pickFile");
      pickers.push_back(std::move(done));
    };
    o.reveal = [this](const QString& p) { revealed.push_back(p); };
    o.passwordDialog = [this](bool) { return passwordAnswer; };
    o.hostName = "Reaper";
    view = std::make_unique<RuvoStreamView>(s, o);
  }

  // Binds every slot the panel calls to an entry in the log.
  void bindAll() {
    StreamStatus& m = *s;
    // std::to_string turns the bool into 1 or 0, so the expected entries read "setTalk 1" or
    // "setTalk 0".
    m.setTalk = [this](bool on) { log.push_back("setTalk " + std::to_string(on)); };
    m.changePassword = [this](std::string p) { log.push_back("changePassword " + p); };
    m.signIn = [this](std::string e, std::string p) { log.push_back("signIn " + e + " " + p); };
    m.signOut = [this] { log.push_back("signOut"); };
    m.signInWithBrowser = [this](bool up) { log.push_back("browser " + std::to_string(up)); };
    m.chooseViewMode = [this](int32_t v) { log.push_back("chooseViewMode " + std::to_string(v)); };
    m.chooseSide = [this](int32_t v) { log.push_back("chooseSide " + std::to_string(v)); };
    m.popUpRefMenu = [this](void*, void*) { log.push_back("popUpRefMenu"); };
    m.popUpSourceMenu = [this](void*, void*) { log.push_back("popUpSourceMenu"); };
    m.muteListener = [this](int32_t id, bool on) {
      log.push_back("muteListener " + std::to_string(id) + " " + std::to_string(on));
    };
    m.chooseRef = [this](std::string r) { log.push_back("chooseRef " + r); };
    m.chooseShareDisplay = [this](uint32_t d) { log.push_back("chooseShareDisplay " + std::to_string(d)); };
    m.openChatWindow = [this] { log.push_back("openChatWindow"); };
    m.chooseMic = [this](std::string id) { log.push_back("chooseMic " + id); };
    m.chooseOutput = [this](std::string id) { log.push_back("chooseOutput " + id); };
    m.sourceName = [] { return std::string("Reaper"); };
    m.setOnlineShare = [this](bool on) { log.push_back("setOnlineShare " + std::to_string(on)); };
    m.postChat = [this](std::string t) { log.push_back("postChat " + t); };
    m.offerFile = [this](std::string p) { log.push_back("offerFile " + p); };
  }

  // The view sees t before it advances, so n ticks cover n/30 s and t ends one step past the last
  // tick.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      view->tick();
      t += 1.0 / 30;
    }
  }
  QImage render() {
    QImage img(view->size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    view->render(&img);
    return img;
  }
  // Fractions are cut, not rounded: with k at 1.5, design (100, 487) becomes (150, 730).
  QPoint widgetPoint(QPointF design) const {
    const double k = view->width() / RuvoStreamView::kWidth;
    return QPoint(int(design.x() * k), int(design.y() * k));
  }
  // Only a press is sent, never a release, so a press on the grip leaves a drag running for
  // mouse() to continue. The global position equals the widget position, which fixes where that
  // drag starts.
  void click(QPointF design, bool dbl = false) {
    const QPointF w = widgetPoint(design);
    QMouseEvent e(dbl ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, w, w, w,
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &e);
  }
  // The local position stays at (1, 1) and only the global one varies, so a drag has to be
  // measured in global coordinates.
  void mouse(QEvent::Type type, QPointF global) {
    QMouseEvent e(type, QPointF(1, 1), QPointF(1, 1), global, Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(view.get(), &e);
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : log) out += (out.empty() ? "" : "; ") + l;
    return out;
  }
  // Runs the event loop until the predicate holds or two seconds pass.
  bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The predicate is tested before the deadline and before any events run, so a condition that
    // already holds returns true at once.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
};

}  // namespace rig
