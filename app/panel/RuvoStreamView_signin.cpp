// The sign-in screen with its two real text fields, the header's account line and the
// A/B panel.
#include "RuvoStreamView.h"

#include "RvT.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPainterPath>

using namespace panel;
using panel::MenuItem;

namespace {

// The signed-out screen, the account line and the comparison panel are painted here, and their
// clicks are answered. Each draw function refills its rectangles in _hit, which the click
// functions test later, so what was not drawn cannot be pressed. On every tick keepSignInInStep
// shows or hides the two text fields and fills in a remembered account. A remembered password
// appears only as kBullets, and signIn sends kMarker in its place. Strings shared through
// StreamStatus are copied under modelMutex before use.
const QString kMarker = QString(QChar(0x0001));
const QString kBullets = QString(10, QChar(0x2022));
const QRectF kEmailRect(32, 172, 300, 26), kPassRect(32, 206, 300, 26);

QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

// Up to 26 characters pass unchanged; 27 or more become the first 24 plus an ellipsis, so the
// result is never longer than the limit.
QString RuvoStreamView::shortEmail(const QString& email) {
  if (email.size() > 26) return email.left(24) + QStringLiteral("…");
  return email;
}

void RuvoStreamView::buildFields() {
  // Fields start hidden, and keepSignInInStep shows them once it sees the lock change.
  auto make = [this](const QString& placeholder) {
    auto* f = new QLineEdit(this);
    f->setPlaceholderText(RvT(placeholder));
    f->setFrame(true);
    f->setAttribute(Qt::WA_MacShowFocusRect, false);
    f->setStyleSheet(QStringLiteral(
        "QLineEdit { background: rgb(21,25,31); color: rgb(220,231,242); border: 1px solid "
        "rgb(38,50,65); border-radius: 6px; padding: 0 6px; }"));
    f->hide();
    return f;
  };
  _emailField = make(QStringLiteral("Email"));
  _passField = make(QStringLiteral("Password"));
  _passField->setEchoMode(QLineEdit::Password);
  _emailField->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  _passField->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  // The two calls close a loop, so Tab moves back and forth between the fields.
  setTabOrder(_emailField, _passField);
  setTabOrder(_passField, _emailField);
  // Passing the sender lets signIn treat Return in the email field as a step to the password.
  connect(_emailField, &QLineEdit::returnPressed, this, [this] { signIn(_emailField); });
  connect(_passField, &QLineEdit::returnPressed, this, [this] { signIn(_passField); });
  // textEdited fires for user input only. With textChanged, the setText calls in keepSignInInStep
  // would count as typing and set _touched.
  connect(_emailField, &QLineEdit::textEdited, this, [this] { fieldEdited(_emailField); });
  connect(_passField, &QLineEdit::textEdited, this, [this] { fieldEdited(_passField); });
  placeFields();
}

void RuvoStreamView::placeFields() {
  // A resize can arrive before the first tick has built the fields.
  if (!_emailField) return;
  // The font follows the width ratio, so the text keeps its proportion to the painted screen: 12.5
  // becomes 25 at double width.
  const double s = width() / kWidth;
  for (auto [f, r] : {std::pair{_emailField, kEmailRect}, std::pair{_passField, kPassRect}}) {
    f->setGeometry(toWidget(r));
    QFont font = makeFont(this, 12.5 * s, Weight::Regular);
    f->setFont(font);
  }
}

// Shared by the Return key, the painted button and the automatic sign-in; the last two pass
// nullptr and skip the focus step. Nothing is sent, and the fields stay as they are, when either
// is empty, no callback is set or an attempt is already running (state 1).
void RuvoStreamView::signIn(QLineEdit* sender) {
  StreamStatus& s = *_s;
  const QString email = _emailField->text().trimmed();
  const QString pass = _passField->text();
  if (sender == _emailField && pass.isEmpty()) {
    _passField->setFocus(Qt::TabFocusReason);
    return;
  }
  if (email.isEmpty() || pass.isEmpty() || !s.signIn || s.accountState.load() == 1) return;
  // The bullets in the field are not the password, so the marker tells the callback to use the
  // remembered one. This must run before _passIsSaved is reset below.
  s.signIn(email.toStdString(), (_passIsSaved ? kMarker : pass).toStdString());
  _passField->clear();
  _passIsSaved = false;
  // Clearing _touched lets keepSignInInStep fill the fields again once the account state is back
  // at 0.
  _touched = false;
}

void RuvoStreamView::fieldEdited(QLineEdit* field) {
  _touched = true;
  // Only the first edit after a remembered password was filled in needs the cleanup below; later
  // edits are ordinary typing.
  if (!_passIsSaved) return;
  _passIsSaved = false;
  if (field == _passField) {
    const QString t = _passField->text();
    // Keeps just what was typed after the placeholder: ten bullets followed by "a" become "a". Any
    // other edit, such as deleting one bullet, empties the field, so bullets are not sent as a
    // password.
    _passField->setText(t.size() > kBullets.size() && t.startsWith(kBullets) ? t.mid(kBullets.size())
                                                                            : QString());
  } else {
    // The remembered password belongs to the remembered email, so changing the email drops it.
    _passField->clear();
  }
}

// Called by every tick: the fields follow the lock, and a remembered account is filled in
// and signed in once.
void RuvoStreamView::keepSignInInStep() {
  StreamStatus& s = *_s;
  if (!_emailField) buildFields();
  // Runs only when the lock changes, so visibility is not set again on every tick.
  if (_locked != _wasLocked) {
    _wasLocked = _locked;
    _emailField->setVisible(_locked);
    _passField->setVisible(_locked);
    if (_locked) {
      // Signed out: the chat's links and typing belong to the account that left.
      _chatHits.clear();
      _chatActive = false;
      _menu.close();
    } else {
      _passField->clear();
      _passIsSaved = false;
      _touched = false;
    }
  }
  if (!_locked) return;
  // Filling stops as soon as the user types, or the next tick would overwrite the input. It also
  // waits while the account state is not 0.
  if (!_touched && s.accountState.load() == 0) {
    std::string email;
    {
      std::lock_guard<std::mutex> lock(s.modelMutex);
      email = s.savedEmail;
    }
    const QString e = fromUtf8(email);
    if (_emailField->text() != e) _emailField->setText(e);
    _passIsSaved = s.savedPassword.load() && !e.isEmpty();
    const QString want = _passIsSaved ? kBullets : QString();
    // An empty want is written only over leftover bullets, so text that is not the placeholder is
    // left in place.
    if (_passField->text() != want && (_passIsSaved || _passField->text() == kBullets))
      _passField->setText(want);
  }
  if (_passIsSaved && !_autoSignInTried) {
    // Set before the call, so a failed attempt is not repeated on each tick when the bullets are
    // filled in again.
    _autoSignInTried = true;
    signIn(nullptr);
  }
}

// Lays the line out from the right edge at 598: first "Sign out", then the shortened email to its
// left. Returns the left edge of what was drawn, or 598 when there is nothing to show, so the
// caller knows where free space ends.
double RuvoStreamView::drawAccount(PanelDraw& d) {
  _hit.signOut = QRectF();
  StreamStatus& s = *_s;
  std::string email;
  {
    std::lock_guard<std::mutex> lock(s.modelMutex);
    email = s.savedEmail;
  }
  if (email.empty() || !s.signOut) return 598;
  QPainter& p = d.painter();
  const Attr out = d.attr(10, Weight::Semibold, withAlpha(colour::brightText, 0.7), 0.1);
  const double ow = rvSizeWithAttributes(QStringLiteral("Sign out"), out).width();
  const double ox = 598 - ow;
  rvDrawAtPoint(p, QStringLiteral("Sign out"), QPointF(ox, 17), out);
  const QString shown = shortEmail(fromUtf8(email)) + QStringLiteral("     ");
  const Attr ea = d.attr(10, Weight::Medium, colour::dimText, 0.1);
  const double ex = ox - plainSize(shown, ea).width();
  drawPlainAt(p, shown, QPointF(ex, 17), ea);
  // The clickable area is 4 units wider than the text on each side.
  _hit.signOut = QRectF(ox - 4, 12, ow + 8, 22);
  return ex;
}

void RuvoStreamView::drawSignIn(PanelDraw& d) {
  QPainter& p = d.painter();
  StreamStatus& s = *_s;
  const int state = s.accountState.load();
  rvDrawAtPoint(p, QStringLiteral("Sign in to start streaming"), QPointF(32, 112),
                d.attr(19, Weight::Bold, colour::brightText, -0.4));
  rvDrawAtPoint(p,
                _passIsSaved ? QStringLiteral("Welcome back. Your sign-in is remembered on this Mac.")
                             : QStringLiteral("Use the email and password of your RuvoStream account."),
                QPointF(33, 142), d.attr(11, Weight::Regular, colour::dimText, 0.1));
  _hit.sign = QRectF(32, 246, 300, 30);
  {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(_hit.sign, 8, 8);
    // At half strength the button looks inactive during an attempt; signIn refuses the press in
    // that state.
    p.fillPath(path, withAlpha(colour::teal, state == 1 ? 0.5 : 1.0));
    p.restore();
    const QString label = state == 1 ? QStringLiteral("Signing in…") : QStringLiteral("Sign in");
    const Attr a = d.attr(11.5, Weight::Semibold, colour::background);
    const QSizeF ls = rvSizeWithAttributes(label, a);
    rvDrawAtPoint(p, label, QPointF(_hit.sign.center().x() - ls.width() / 2,
                                    _hit.sign.center().y() - ls.height() / 2), a);
  }
  // y is where the create link starts. The browser button and its hint push it from 286 to 344,
  // and the error text follows at y + 30, so at 316 or 374.
  double y = 286;
  _hit.browser = QRectF();
  if (s.signInWithBrowser) {
    _hit.browser = QRectF(32, 286, 300, 28);
    d.drawButton(_hit.browser, QStringLiteral("Sign in with browser"), false,
                 withAlpha(colour::brightText, 0.9));
    rvDrawAtPoint(p, QStringLiteral("Uses the password saved in your browser or Apple Passwords."),
                  QPointF(33, 320), d.attr(10, Weight::Regular, colour::dimText));
    y = 344;
  }
  const Attr ca = d.attr(11, Weight::Medium, withAlpha(colour::brightText, 0.75));
  const QString create = QStringLiteral("Create an account  ›");
  rvDrawAtPoint(p, create, QPointF(33, y + 4), ca);
  _hit.create = QRectF(30, y, rvSizeWithAttributes(create, ca).width() + 8, 22);
  std::string err;
  {
    std::lock_guard<std::mutex> lock(s.modelMutex);
    err = s.signInNote;
  }
  // A note from an earlier attempt is hidden while a new one runs.
  if (!err.empty() && state != 1) {
    const Attr a = d.attr(11, Weight::Medium, rgb(255, 196, 107));
    p.save();
    p.setFont(a.font);
    p.setPen(a.color);
    p.drawText(QRectF(33, y + 30, 300, 34), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
               RvT(fromUtf8(err)));
    p.restore();
  }
  static const char* const benefits[4] = {
      "Stream your mix to any phone", "Your own link for remote clients",
      "Talkback and chat with your listeners", "Let them watch your session"};
  const Attr ba = d.attr(12, Weight::Medium, withAlpha(colour::brightText, 0.8), 0.1);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  for (int k = 0; k < 4; ++k) {
    QPainterPath dot;
    // Rows are 28 apart, with dots at 181, 209, 237 and 265 and each text starting 5 higher to
    // line up with its dot.
    dot.addEllipse(QRectF(376, 181 + 28 * k, 6, 6));
    p.fillPath(dot, colour::teal);
    rvDrawAtPoint(p, QString::fromUtf8(benefits[k]), QPointF(392, 176 + 28 * k), ba);
  }
  p.restore();
}

// Tests only what drawSignIn left in _hit and returns whether one of those targets took the press.
bool RuvoStreamView::signInClick(QPointF p) {
  StreamStatus& s = *_s;
  auto in = [&](const QRectF& r) { return !r.isEmpty() && r.contains(p); };
  if (in(_hit.sign)) {
    signIn(nullptr);
    return true;
  }
  if (in(_hit.browser) && s.signInWithBrowser) {
    s.signInWithBrowser(false);
    return true;
  }
  if (in(_hit.create)) {
    if (s.signInWithBrowser) {
      // True marks a request to create an account, while the browser button passes false. Without
      // the callback the sign-up page is opened instead.
      s.signInWithBrowser(true);
    } else {
      const std::string base = _opt.webBase.empty() ? panel::webBase() : _opt.webBase;
      openUrl(QUrl(QString::fromStdString(base + "/account#signup")));
    }
    return true;
  }
  return false;
}

std::string RuvoStreamView::hostName() const {
  std::string name = _opt.hostName;
  if (name.empty()) name = QCoreApplication::applicationName().toStdString();
  // These names belong to a helper process and would mean nothing to the user. An empty result
  // makes drawABPanel fall back to its general labels.
  if (name.rfind("AUHosting", 0) == 0 || name.find("XPC") != std::string::npos) return {};
  return name;
}

void RuvoStreamView::drawABPanel(PanelDraw& d) {
  // Cleared before the early return, so a lost connection leaves no live targets behind.
  _hit.abA = _hit.abB = _hit.ref = _hit.srcAB = QRectF();
  StreamStatus& s = *_s;
  if (!s.connected.load() || !s.chooseSide) return;
  QPainter& p = d.painter();
  p.fillRect(QRectF(410, 341, 1, 175), colour::rule);
  rvDrawInRect(p, QStringLiteral("COMPARE WITH A REFERENCE"), QRectF(424, 353, 178, 12),
               d.attr(8.5, Weight::Bold, colour::dimText), false);
  const int flags = s.abFlags.load();
  // Bit 1 of the flags is the side in use. A click shows its choice immediately through
  // _abPending, which gives way once the flags agree or more than 1.5 has passed on now(). With
  // side 0 and a fresh click on B, B is drawn as active until then.
  int side = flags & 1;
  if (_abPending >= 0) {
    if (_abPending == side || now() - _abPendingAt > 1.5) _abPending = -1;
    else side = _abPending;
  }
  std::string ref;
  {
    std::lock_guard<std::mutex> lock(s.modelMutex);
    ref = s.refName;
  }
  const QString refName = fromUtf8(ref);
  const std::string host = hostName();
  // The source name is the app's answer; the panel draws what it answered.
  const bool hasSource = bool(s.sourceName);
  const QString source = hasSource ? _sourceText : QString();
  QString aLabel = RvT("A · ");
  if (hasSource) aLabel += source;
  else if (!host.empty()) aLabel += fromUtf8(host);
  else aLabel = RvT("A · Your mix");
  _hit.abA = QRectF(424, 372, 85, 62);
  _hit.abB = QRectF(517, 372, 85, 62);
  // A is highlighted only when bit 2 is set as well, the same bit that lets abClick switch sides;
  // B depends on the side alone.
  d.drawTile(_hit.abA, QStringLiteral("slider.vertical.3"), aLabel, kTeal, (flags & 2) && side == 0);
  d.drawTile(_hit.abB, QStringLiteral("music.note"),
             refName.isEmpty() ? QStringLiteral("B · Choose") : RvT("B · ") + refName, kViolet,
             side == 1);
  const Attr la = d.attr(10.5, Weight::Semibold, colour::midText);
  QString aLine;
  if (hasSource) {
    aLine = RvT("A: %s  ▾").replace(QLatin1String("%s"), source);
    // Only a source supplied by the app can be changed, so the line becomes clickable just in this
    // branch.
    _hit.srcAB = QRectF(422, 440, 89, 20);
  } else {
    aLine = host.empty() ? RvT("A: This DAW") : RvT("A: ") + fromUtf8(host);
  }
  d.drawLine(aLine, QRectF(424, 443, 85, 15), la.font, la.color, false);
  const QString bLine = refName.isEmpty() ? RvT("B: choose  ▾")
                                          : RvT("B: %s  ▾").replace(QLatin1String("%s"), refName);
  d.drawLine(bLine, QRectF(517, 443, 85, 15), la.font, la.color, false);
  _hit.ref = QRectF(515, 440, 89, 20);
  if (s.micOn.load() && (flags & 12)) {
    // Bit 4 stands for A playing and bit 8 for B. Both together, 12, must be tested first, because
    // the test for 4 alone would match it too.
    const char* note = (flags & 12) == 12 ? "A and B are both playing, so talk is paused until both stop."
                       : (flags & 4)      ? "A is playing, so talk is paused until it stops."
                                          : "B is playing, so talk is paused until it stops.";
    const Attr a = d.attr(10, Weight::Medium, colour::brightText);
    p.save();
    p.setFont(a.font);
    p.setPen(a.color);
    p.drawText(QRectF(424, 464, 178, 30), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
               RvT(note));
    p.restore();
  }
}

// The action calls chooseRef without checking it, so a caller must make sure it is set, as abClick
// does. The None entry carries no represented value and therefore chooses an empty id.
void RuvoStreamView::refMenu(QPointF at) {
  StreamStatus& s = *_s;
  const auto list = s.refs();
  const std::string current = s.refCurrent();
  auto pick = [this](const MenuItem& it) {
    _s->chooseRef(it.represented.toString().toStdString());
    update();
  };
  std::vector<MenuItem> items;
  MenuItem none;
  none.title = RvT("None");
  none.checked = current.empty();
  none.action = pick;
  items.push_back(none);
  items.push_back(MenuItem::separatorItem());
  for (const auto& r : list) {
    MenuItem it;
    it.title = fromUtf8(r.name);
    it.represented = fromUtf8(r.id);
    it.checked = r.id == current;
    it.action = pick;
    items.push_back(it);
  }
  if (list.empty()) {
    MenuItem hint;
    hint.title = RvT("Play something in Spotify, Music or a browser");
    hint.enabled = false;
    items.push_back(hint);
  }
  openMenu(items, at);
}

// Returns whether the press was used. A tile switches sides only when bit 2 of the flags is set;
// otherwise it opens the app's reference menu, if there is one.
bool RuvoStreamView::abClick(QPointF p, QMouseEvent* e) {
  StreamStatus& s = *_s;
  auto in = [&](const QRectF& r) { return !r.isEmpty() && r.contains(p); };
  if ((in(_hit.abA) || in(_hit.abB)) && s.chooseSide) {
    if (s.abFlags.load() & 2) {
      // The pending side is recorded before the callback, and repaint draws at once instead of
      // waiting for the event loop, so the tile responds without delay.
      _abPending = in(_hit.abB) ? 1 : 0;
      _abPendingAt = now();
      s.chooseSide(_abPending);
      repaint();
    } else {
      if (s.popUpRefMenu) s.popUpRefMenu(this, e);
      update();
    }
    return true;
  }
  if (in(_hit.srcAB) && s.popUpSourceMenu) {
    s.popUpSourceMenu(this, e);
    update();
    return true;
  }
  if (in(_hit.ref)) {
    // The app's own menu takes precedence, and refMenu is the fallback when only chooseRef is
    // provided.
    if (s.popUpRefMenu) {
      s.popUpRefMenu(this, e);
      update();
      return true;
    }
    if (s.chooseRef) {
      refMenu(p);
      return true;
    }
  }
  return false;
}
