/*
 * Runs and paints the studio panel. A timer that exists only while the view is visible calls
 * tick(), which takes the peaks from the shared model, follows the link, chat and sign-in state,
 * and asks for a full or partial repaint. paintEvent() later draws from that state in design
 * points, scaled to the widget. Model fields are read as atomics or under modelMutex, and both
 * passes report to the stall log when they take over 0.2 s.
 */
#include "RuvoStreamView.h"

#include "AppPaths.h"
#include "PageData.h"
#include "RvLog.h"
#include "RvT.h"
#include "Settings.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QPaintEvent>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

using panel::PanelDraw;

namespace {

double monotonicSeconds() {
  using namespace std::chrono;
  // A steady clock does not jump when the wall clock is set, which matters because the intervals
  // here are differences of these values.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The plug-in's editor starts the app when it is missing: the RuvoStream program beside
// this one, unless one already runs.
void defaultLaunch(const std::string& /*bundleId*/) {
  const QDir proc(QStringLiteral("/proc"));
  for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    // Entries that are not processes have no comm file, so the open fails and they are passed
    // over. The kernel ends the name with a newline, hence the trim.
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "RuvoStream") return;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto app = self.parent_path() / "RuvoStream";
  if (!std::filesystem::exists(app, ec)) return;
  QProcess::startDetached(QString::fromStdString(app.string()), {QStringLiteral("--background")});
}

}  // namespace

void RvStall(const std::string& what, double seconds) {
  // Worked out on the first call and kept; an empty default log path turns stall logging off for
  // the whole run.
  static const std::string path = [] {
    const std::string log = RvLogDefaultPath();
    if (log.empty()) return std::string();
    return (std::filesystem::path(log).parent_path() / "RuvoStream Plugin.log").string();
  }();
  if (path.empty()) return;
  // The three-argument arg() substitutes in one pass, so a percent marker inside `what` is not
  // expanded.
  const QString line = QStringLiteral("%1  %2 took %3 ms\n")
                           .arg(QDateTime::currentDateTime().toString(
                                    QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                QString::fromStdString(what), QString::number(seconds * 1000, 'f', 0));
  // The log's folder may not exist yet: the first stall makes it.
  rv::AppPaths::makePrivateDir(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (out) out << line.toStdString();
}

RuvoStreamView* RuvoStreamCreateView(std::shared_ptr<StreamStatus> s,
                                     RuvoStreamView::Options options) {
  auto* v = new RuvoStreamView(std::move(s), std::move(options));
  // The first tick fills the link, chat and lock state before anything is painted. The view has no
  // parent here, so the caller must take ownership.
  v->tick();
  return v;
}

RuvoStreamView::RuvoStreamView(std::shared_ptr<StreamStatus> s, Options options, QWidget* parent)
    : QWidget(parent), _s(std::move(s)), _opt(std::move(options)) {
  setFixedSize(int(kWidth), int(kHeight));
  // Qt no longer clears the background, so each paint must cover its whole region itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  // Files are dropped on the app's panel; the plug-in's editor leaves drops to its host.
  setAcceptDrops(_s->appBundleId.load() == nullptr);
  _plainTest = RvTest("plain");
  _plainDrawTest = RvTest("plaindraw");
  _logo = QImage::fromData(QByteArray::fromStdString(std::string(pageLogo())));
  _version = QStringLiteral(RV_APP_VERSION);
  // The plug-in's editor may be resized; its saved scale applies (the app's window keeps 1).
  if (canResize()) {
    const std::optional<double> saved =
        _opt.savedScale ? _opt.savedScale() : rv::Settings::shared().real("RuvoStreamWindowScale");
    // A saved scale outside 0.6..2.0 is ignored and the view stays at 1.
    if (saved && *saved >= 0.6 && *saved <= 2.0) setScale(*saved);
  }
}

RuvoStreamView::~RuvoStreamView() {
  if (_timer) _timer->stop();
}

double RuvoStreamView::now() const { return _opt.clock ? _opt.clock() : monotonicSeconds(); }

bool RuvoStreamView::RvTest(const std::string& marker) const {
  if (_opt.test) return _opt.test(marker);
  std::error_code ec;
  return std::filesystem::exists(rv::AppPaths::process().supportDir() / ("test-" + marker), ec);
}

bool RuvoStreamView::canResize() const { return _s->appBundleId.load() != nullptr; }

void RuvoStreamView::setScale(double scale) {
  _scale = scale;
  setFixedSize(int(std::lround(kWidth * scale)), int(std::lround(kHeight * scale)));
  update();
}

// Rounds the edges rather than the size, so rectangles sharing a design edge share a pixel edge.
// At scale 1.25 the design edge y = 46 lands at 57.5 and rounds to 58: the header part ends at row
// 57 and the level column starts at row 58. QRect's corner is inclusive, hence the -1.
QRect RuvoStreamView::toWidget(const QRectF& r) const {
  const double sx = width() / kWidth, sy = height() / kHeight;
  const int x0 = int(std::lround(r.left() * sx)), y0 = int(std::lround(r.top() * sy));
  const int x1 = int(std::lround(r.right() * sx)), y1 = int(std::lround(r.bottom() * sy));
  return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
}

bool RuvoStreamView::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::Show:
    case QEvent::Hide: {
      const bool r = QWidget::event(e);
      startTicking();
      // Dropped on each show and hide, so repeated shows do not stack up connections and trigger
      // several redraws for one screen change.
      QObject::disconnect(_screenConn);
      if (e->type() == QEvent::Show && window()->windowHandle()) {
        QPointer<RuvoStreamView> self(this);
        _screenConn = connect(window()->windowHandle(), &QWindow::screenChanged, this,
                              [self] { if (self) self->restartAfterMove(); });
      }
      return r;
    }
    case QEvent::WindowActivate: {
      // Coming back to the front: one full redraw once the window has settled.
      QPointer<RuvoStreamView> self(this);
      QTimer::singleShot(150, this, [self] {
        if (!self) return;
        self->window()->update();
        self->update();
      });
      break;
    }
    case QEvent::WindowDeactivate:
      // Takes the keyboard focus back from a child such as a sign-in field when the window goes
      // inactive.
      if (!hasFocus()) setFocus(Qt::OtherFocusReason);
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

// Several screen changes within half a second lead to one redraw. The tinted symbols are dropped
// with it and made again at the next paint.
void RuvoStreamView::restartAfterMove() {
  if (_moveRedrawPending) return;
  _moveRedrawPending = true;
  QPointer<RuvoStreamView> self(this);
  QTimer::singleShot(500, this, [self] {
    if (!self) return;
    self->_moveRedrawPending = false;
    self->_symCache.clear();
    self->update();
  });
}

void RuvoStreamView::startTicking() {
  if (_timer) {
    _timer->stop();
    _timer->deleteLater();
    _timer = nullptr;
  }
  // Restarting the count gives the first paint a full second before tick() forces a redraw.
  _lastDraw = now();
  if (!isVisible()) return;
  _timer = new QTimer(this);
  _timer->setTimerType(Qt::PreciseTimer);
  // The division is integral: 33 ms per tick. The marker is looked up at each start, so it takes
  // effect at the next show or hide.
  _timer->setInterval(RvTest("slowtimer") ? 1000 : 1000 / 30);
  connect(_timer, &QTimer::timeout, this, &RuvoStreamView::tick);
  _timer->start();
}

void RuvoStreamView::askFull() {
  _lastAsk = Ask::Full;
  update();
}

void RuvoStreamView::askPartial() {
  _lastAsk = Ask::Partial;
  // The level column and the header's right part; the right column waits for a full pass.
  update(toWidget(QRectF(0, 46, 230, 294)));
  update(toWidget(QRectF(279, 0, 341, 46)));
}

void RuvoStreamView::tick() {
  _lastAsk = Ask::None;
  if (_plainTest) {
    askFull();
    return;
  }
  const double t = now();
  QElapsedTimer took;
  took.start();
  // The planned interval is taken off the reported time: a gap of 0.5 s is logged as 467 ms.
  if (_lastTickAt && t - *_lastTickAt > 0.25)
    RvStall("main thread busy between ticks", t - *_lastTickAt - 1.0 / 30);
  _lastTickAt = t;

  StreamStatus& s = *_s;
  // Reading and clearing in one step means a peak written in between is not lost and each value
  // covers only the time since the last tick.
  _meters[0].take(s.leftPeak.exchange(0.0f), t);
  _meters[1].take(s.rightPeak.exchange(0.0f), t);

  const bool connected = s.connected.load();
  if (t - _urlT > 2) {
    _urlT = t;
    std::string link;
    if (connected) {
      // The link is copied so that the lock is released before the QR code is built.
      std::lock_guard<std::mutex> lock(s.modelMutex);
      link = s.localLink;
    }
    if (!link.empty()) _url = link;
    else _url.reset();
    // Compared with the link last tried, not the last success, so a link that fails to encode is
    // not retried every two seconds.
    if (_url && _url != _qrFor) buildQR(*_url);
    else if (!_url) {
      _qr = {};
      _qrFor.reset();
    }
    // Checked on the two-second poll, so a missing app is launched at most three times (counts 0,
    // 1 and 2) until a connection resets the count.
    if (!connected && s.appBundleId.load() && _launchTries <= 2) launchHelper();
    if (connected) _launchTries = 0;
  }

  const uint32_t chat = s.chatVersion.load();
  if (chat != _chatSeen) {
    _chatSeen = chat;
    refreshChat();
  }

  // The sign-in screen is up while a connected model offers sign-in and nobody is signed in.
  _locked = connected && bool(s.signIn) && s.accountState.load() != 2;
  keepSignInInStep();
  if (s.sourceName) _sourceText = QString::fromStdString(s.sourceName());

  // Fallback for when no paint has happened for over a second. _lastDraw is set here too, so an
  // unanswered request is repeated once a second rather than on every tick.
  if (isVisible() && t - _lastDraw > 1) {
    _lastDraw = t;
    askFull();
  } else {
    const unsigned n = ++_ticks;
    const int mode = s.viewMode.load() & 3;
    const bool sharing = mode == 1 || mode == 2;
    // Normally every eighth tick repaints everything and the others only the moving parts. While
    // sharing, ticks not divisible by 3 are skipped, so the full period must stay a multiple of 3
    // or some full passes would be lost. The sign-in screen is repainted fully on every tick in
    // both cases.
    unsigned period = 8;
    bool skip = false;
    if (sharing) {
      // Drawing competes with the screen capture: redraw a third as often.
      if (!_locked && n % 3 != 0) skip = true;
      period = 24;
    }
    if (!skip) {
      if (_locked || n % period == 0) askFull();
      else askPartial();
    }
  }
  const double dur = double(took.nsecsElapsed()) / 1e9;
  if (dur > 0.2) RvStall("tick", dur);
}

void RuvoStreamView::launchHelper() {
  ++_launchTries;
  const char* id = _s->appBundleId.load();
  if (_opt.launchApp) _opt.launchApp(id ? id : "");
  else defaultLaunch(id ? id : "");
}

void RuvoStreamView::buildQR(const std::string& link) {
  // Recorded before encoding, and the old code is cleared, so a failure leaves n at 0 instead of
  // showing a code for the previous link.
  _qrFor = link;
  _qr = {};
  ++_qrBuilds;
  _qr = panel::encodeQr(panel::qrPayload(link, _opt.webBase.empty() ? panel::webBase() : _opt.webBase));
}

void RuvoStreamView::drawTestPattern(QPainter& p) {
  p.fillRect(QRectF(0, 0, kWidth, kHeight), QColor::fromRgbF(0.06f, 0.06f, 0.06f));
  const double t = now();
  // The bar swings between 0 and 580 points wide; at t = 0 it is 290.
  p.fillRect(QRectF(20, 40, (0.5 * std::sin(2 * t) + 0.5) * (kWidth - 40), 24),
             QColor::fromRgbF(0.22f, 0.91f, 0.82f));
}

void RuvoStreamView::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  p.scale(width() / kWidth, height() / kHeight);
  // Asking again from inside the paint keeps frames coming without waiting for the tick.
  if (_plainDrawTest) update();
  if (_plainTest || _plainDrawTest) {
    drawTestPattern(p);
    return;
  }
  QElapsedTimer took;
  took.start();
  _lastDraw = now();
  _dirty = e->region();
  p.fillRect(QRectF(0, 0, kWidth, kHeight), panel::colour::background);
  PanelDraw d(p, _symCache);
  double separatorX = 22;
  drawHeader(d, &separatorX);
  if (_locked) {
    drawSignIn(d);
  } else {
    const double accountX = drawAccount(d);
    // Read again after drawAccount: if the flag is set by then, the sign-in screen replaces the
    // board in this same pass.
    if (_locked) {
      drawSignIn(d);
    } else {
      drawPill(d, accountX, separatorX);
      drawBoard(d);
      // Lies just below the partial repaint area, which ends at 46 + 294 = 340, so only fuller
      // passes redraw it.
      p.fillRect(QRectF(0, 340, 620, 1), panel::colour::rule);
      drawABPanel(d);
      drawChat(d);
      bool noChat;
      {
        // Held just for the check, so the text is translated and drawn without blocking writers of
        // the model.
        std::lock_guard<std::mutex> lock(_s->modelMutex);
        noChat = _s->chatList.empty();
      }
      if (noChat) {
        const QString hint = RvT("Messages from your listeners appear here.");
        panel::drawPlainAt(p, hint, QPointF(26, 360),
                           d.attr(12, panel::Weight::Regular,
                                  panel::withAlpha(panel::colour::dimText, 0.7), 0.1));
      }
      // The corner grip appears under the same condition that lets the constructor apply a saved
      // scale.
      if (canResize()) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(panel::withAlpha(panel::colour::dimText, 0.7), 1.2);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.drawPoint(QPointF(613, 509));
        p.drawLine(QPointF(613, 504.5), QPointF(608.5, 509));
        p.drawLine(QPointF(613, 500), QPointF(604, 509));
        p.restore();
      }
    }
  }
  // Drawn last so that an open menu lies above the board and the sign-in screen alike.
  drawInlineMenu(d);
  const double dur = double(took.nsecsElapsed()) / 1e9;
  if (dur > 0.2) RvStall("drawing", dur);
}
