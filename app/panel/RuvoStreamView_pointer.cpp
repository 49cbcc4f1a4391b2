// Clicks, the panel's drawn menus, the session password dialog and the window scale.
#include "RuvoStreamView.h"

#include "Pulse.h"
#include "RvT.h"
#include "Settings.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

using panel::MenuItem;

namespace {

// Mouse input on the panel becomes calls on the shared StreamStatus here. Widget positions are
// first mapped into a fixed design space of kWidth by kHeight, since the drawing code leaves its
// clickable rectangles in _hit in those units. A press then walks through the ordered tests in
// mouseDownAt, and the first one that claims it runs a callback, starts a resize, or opens a menu
// or dialog. A drawn menu stays open after the press that opened it, so the choice arrives as a
// later press through the same function and runs the item's action.
QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
std::string toUtf8(const QString& s) { return s.toStdString(); }

#ifndef RV_RELAY_BASE
#define RV_RELAY_BASE "https://relay.ruvostream.com"
#endif

}  // namespace

// Each axis is scaled on its own, so the result stays right even if the widget's proportions drift
// from the design. In a widget twice as wide as kWidth, a press at x = 1188 maps to 594, the left
// edge of the grip.
QPointF RuvoStreamView::toDesign(QPointF w) const {
  return QPointF(w.x() * kWidth / width(), w.y() * kHeight / height());
}

// Like beep and saveScale below, this prefers a hook from _opt, so a host can take over the side
// effect; without one the desktop service is used.
void RuvoStreamView::openUrl(const QUrl& u) {
  if (_opt.openUrl) _opt.openUrl(u);
  else QDesktopServices::openUrl(u);
}

void RuvoStreamView::beep() {
  if (_opt.beep) _opt.beep();
  else QApplication::beep();
}

void RuvoStreamView::saveScale(double s) {
  if (_opt.saveScale) _opt.saveScale(s);
  else rv::Settings::shared().set("RuvoStreamWindowScale", s);
}

// Returns 0 for an empty id, a Pulse connection that is not ready or an unknown device. deviceMenu
// reads 0 as fewer than three channels and shows a plain entry without a submenu.
int RuvoStreamView::channelCountFromPulse(const std::string& id, bool input) {
  rv::Pulse& pulse = rv::Pulse::shared();
  if (id.empty() || !pulse.ready()) return 0;
  const auto dev = input ? pulse.source(id) : pulse.sink(id);
  return dev ? int(dev->channels) : 0;
}

void RuvoStreamView::mousePressEvent(QMouseEvent* e) {
  mouseDownAt(toDesign(e->position()), e->globalPosition(), false, e);
}

// Qt delivers press, release and then this event in place of the second press. The first press has
// therefore already acted, and only the grip treats dbl differently; every other target sees one
// more ordinary press.
void RuvoStreamView::mouseDoubleClickEvent(QMouseEvent* e) {
  mouseDownAt(toDesign(e->position()), e->globalPosition(), true, e);
}

void RuvoStreamView::mouseMoveEvent(QMouseEvent* e) {
  if (_resizing) {
    // Global coordinates are used because the widget changes size under the pointer during the
    // drag, which would make local positions shift by themselves.
    const QPointF g = e->globalPosition();
    // Screen y grows downwards here, so dragging down grows the panel.
    const double dx = (g.x() - _dragStart.x()) / kWidth;
    // Both distances are fractions of the unscaled design size, so a drag of a tenth of kWidth
    // adds 0.1 to the scale. The axis that moved further wins, and the sum starts from the scale
    // at the press, so rounding does not build up between moves.
    const double dy = (g.y() - _dragStart.y()) / kHeight;
    applyScale(_dragStartScale + (std::abs(dx) > std::abs(dy) ? dx : dy));
    return;
  }
  if (canResize()) {
    // This rectangle must match the one tested in mouseDownAt, or the cursor would promise a grip
    // where a press does nothing.
    const bool onGrip = QRectF(594, 490, 26, 26).contains(toDesign(e->position()));
    if (onGrip) setCursor(Qt::CrossCursor);
    else unsetCursor();
  }
  if (_menu.isOpen()) {
    // Repaints only when hoverAt reports true, which spares a redraw for every pixel of movement.
    if (_menu.hoverAt(toDesign(e->position()))) update();
    return;
  }
  QWidget::mouseMoveEvent(e);
}

void RuvoStreamView::mouseReleaseEvent(QMouseEvent* e) {
  if (_resizing) {
    // The scale is stored once, at the end of the drag, and not on each move.
    _resizing = false;
    saveScale(_scale);
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

void RuvoStreamView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The text fields are real child widgets and do not scale with the painted design, so they are
  // placed again after each resize. Before they exist, placeFields returns at once.
  placeFields();
}

// Limits the scale to 0.6 through 2.0, so a drag from 1.0 that adds 1.5 ends at 2.0. It does not
// store the value; callers do that through saveScale when the change is final.
void RuvoStreamView::applyScale(double s) {
  s = std::clamp(s, 0.6, 2.0);
  setScale(s);
  placeFields();
}

// The order of the tests is the priority of the targets. The menu, header, chat links and grip
// come before the _locked test and so can respond on the sign-in screen, while the _hit targets
// after it cannot. Most of those also require their callback to be set, and otherwise the press
// falls through to later tests.
void RuvoStreamView::mouseDownAt(QPointF p, QPointF screen, bool dbl, QMouseEvent* e) {
  StreamStatus& s = *_s;
  // An empty rectangle means the target was not drawn in the last pass, so it must not match.
  auto in = [&](const QRectF& r) { return !r.isEmpty() && r.contains(p); };
  // 1: an open menu takes the click.
  if (_menu.isOpen()) {
    // Even a press that picks nothing ends here, so a click meant to dismiss the menu does not
    // also trigger what lies beneath it.
    const std::optional<MenuItem> picked = _menu.choose(p);
    update();
    if (picked && picked->action) picked->action(*picked);
    return;
  }
  // 2: the header region.
  if (QRectF(14, 6, 190, 34).contains(p)) {
    headerMenu(p);
    return;
  }
  // 3, 4: the chat field and typing mode.
  const QRectF field(22, 474, 314, 26), pop(342, 474, 28, 26), clip(372, 474, 28, 26);
  if (!_locked && field.contains(p)) {
    // Typing mode is entered only while chatOK allows it; a press on the field is consumed either
    // way.
    _chatActive = chatOK();
    if (_chatActive) setFocus(Qt::MouseFocusReason);
    update();
    return;
  }
  if (_chatActive) {
    // There is no return here: leaving the chat field costs no extra click, because the same press
    // goes on to the targets below.
    _chatActive = false;
    update();
  }
  // 5, 6: the chat's buttons.
  if (!_locked && chatOK() && pop.contains(p)) {
    s.openChatWindow();
    return;
  }
  if (!_locked && chatOK() && s.offerFile && clip.contains(p)) {
    pickFile();
    return;
  }
  // 7: a chat link.
  for (const auto& [r, path] : _chatHits) {
    if (r.contains(p)) {
      chatLinkClick(path);
      return;
    }
  }
  // 8: the grip.
  if (canResize() && QRectF(594, 490, 26, 26).contains(p)) {
    if (dbl) {
      applyScale(1.0);
      saveScale(1.0);
    } else {
      // Only the starting point is recorded here; mouseMoveEvent does the scaling and
      // mouseReleaseEvent ends it.
      _resizing = true;
      _dragStart = screen;
      _dragStartScale = _scale;
    }
    return;
  }
  // 9: the sign-in screen takes every other click while it is up.
  if (_locked) {
    signInClick(p);
    return;
  }
  if (in(_hit.signOut) && s.signOut) {
    s.signOut();
    return;
  }
  if (in(_hit.stop) && s.setOnlineShare) {
    s.setOnlineShare(false);
    return;
  }
  if (in(_hit.share) && s.setOnlineShare) {
    shareClick();
    return;
  }
  if (in(_hit.file)) {
    pickFile();
    return;
  }
  if (in(_hit.pw) && s.changePassword) {
    passwordDialog();
    return;
  }
  if (in(_hit.talk) && s.setTalk) {
    s.setTalk(!s.micOn.load());
    return;
  }
  if (in(_hit.view) && s.chooseViewMode) {
    screenMenu(p);
    return;
  }
  if (in(_hit.cams) && s.chooseViewMode) {
    // The cameras button has no menu, so it builds an item by hand. Tag 3 toggles the camera bit
    // in nextViewMode, and the unset represented value leaves the chosen display alone.
    MenuItem cam;
    cam.tag = 3;
    pickView(cam);
    return;
  }
  if (in(_hit.out) && s.chooseOutput) {
    deviceMenu(p, false);
    return;
  }
  if ((in(_hit.abA) || in(_hit.abB)) && s.chooseSide) {
    abClick(p, e);
    return;
  }
  if (in(_hit.people)) {
    listenersMenu(p);
    return;
  }
  if (in(_hit.srcAB) && s.popUpSourceMenu) {
    s.popUpSourceMenu(this, e);
    update();
    return;
  }
  if (in(_hit.ref) && (s.popUpRefMenu || s.chooseRef)) {
    abClick(p, e);
    return;
  }
  if (in(_hit.src) && s.popUpSourceMenu) {
    s.popUpSourceMenu(this, e);
    update();
    return;
  }
  if (in(_hit.mic) && s.chooseMic) {
    deviceMenu(p, true);
    return;
  }
  // The event pointer may be null, so it is checked before the press is passed on.
  if (e) QWidget::mousePressEvent(e);
}

// With state 2 and a non-empty link, the link is copied at once and _copiedUntil is set. Otherwise
// a deadline of now() + 120 is left in _copyWhenLiveUntil, as there is nothing to copy yet.
// Sharing is requested in both cases.
void RuvoStreamView::shareClick() {
  StreamStatus& s = *_s;
  const std::string link = s.shareLink();
  if (s.onlineShareState.load() == 2 && !link.empty()) {
    if (QClipboard* cb = QGuiApplication::clipboard()) {
      cb->clear();
      cb->setText(fromUtf8(link));
    }
    _copiedUntil = now() + 2;
  } else {
    _copyWhenLiveUntil = now() + 120;
  }
  s.setOnlineShare(true);
}

void RuvoStreamView::openMenu(const std::vector<MenuItem>& items, QPointF at) {
  // Item widths are measured with this 12-point font, and the menu is given the whole design area
  // as its bounds.
  const panel::Attr a = panel::makeAttr(this, 12, panel::Weight::Regular, Qt::white);
  _menu.open(items, at, QRectF(0, 0, kWidth, kHeight),
             [&](const QString& t) { return panel::plainSize(t, a).width(); });
  update();
}

void RuvoStreamView::headerMenu(QPointF at) {
  std::vector<MenuItem> items(4);
  items[0].title = RvT("RuvoStream %@").replace(QLatin1String("%@"),
                                                _version.isEmpty() ? QStringLiteral("?") : _version);
  items[0].enabled = false;
  items[1] = MenuItem::separatorItem();
  const std::string relay = _opt.relayBase.empty() ? RV_RELAY_BASE : _opt.relayBase;
  items[2].title = RvT("Download the latest version");
  // The action runs on a later press, after this function has returned, so relay is captured by
  // value.
  items[2].action = [this, relay](const MenuItem&) {
    openUrl(QUrl(fromUtf8(relay + "/download/RuvoStream.dmg")));
  };
  const std::string site = _opt.webBase.empty() ? panel::webBase() : _opt.webBase;
  items[3].title = RvT("RuvoStream website");
  items[3].action = [this, site](const MenuItem&) { openUrl(QUrl(fromUtf8(site))); };
  openMenu(items, at);
}

// The low two bits of m hold what is shared (0 nothing, 1 the window, 2 a screen) and bit 4 holds
// the cameras. Tag 0 clears everything, tag 3 flips only the cameras, and repeating the current
// tag switches sharing off. From m = 5, tag 1 gives 4, tag 2 gives 6 and tag 3 gives 1.
int32_t RuvoStreamView::nextViewMode(int32_t m, int t, bool displayChanged) {
  if (t == 0) return 0;
  if (t == 3) return m ^ 4;
  if (t == (m & 3) && !displayChanged) return m & 4;
  return t | (m & 4);
}

void RuvoStreamView::pickView(const MenuItem& item) {
  StreamStatus& s = *_s;
  bool changed = false;
  if (item.represented.isValid()) {
    const uint32_t d = item.represented.toUInt();
    // The comparison has to come before the exchange below. When the display differs, nextViewMode
    // keeps tag 2 on instead of reading the repeated tag as a request to stop.
    changed = d != s.shareDisplay.load();
    if (s.chooseShareDisplay) s.chooseShareDisplay(d);
    s.shareDisplay.exchange(d);
  }
  if (s.chooseViewMode) s.chooseViewMode(item.tag);
  s.viewMode.exchange(nextViewMode(s.viewMode.load(), item.tag, changed));
  update();
}

void RuvoStreamView::screenMenu(QPointF at) {
  StreamStatus& s = *_s;
  const int32_t m = s.viewMode.load();
  std::vector<MenuItem> items;
  auto pick = [this](const MenuItem& it) { pickView(it); };
  MenuItem daw;
  daw.title = RvT("Share DAW Window");
  daw.tag = 1;
  daw.checked = (m & 3) == 1;
  daw.action = pick;
  items.push_back(daw);
  const auto screens = QGuiApplication::screens();
  if (screens.size() > 1) {
    // Displays are numbered from 1 in list order, and a stored 0 counts as the first one.
    const uint32_t current = s.shareDisplay.load() ? s.shareDisplay.load() : 1;
    for (int i = 0; i < screens.size(); ++i) {
      MenuItem it;
      QString name = screens[i]->name();
      if (name.isEmpty()) name = RvT("Display");
      it.title = RvT("Share Screen: %@").replace(QLatin1String("%@"), name);
      it.tag = 2;
      it.represented = uint32_t(i + 1);
      it.checked = (m & 3) == 2 && current == uint32_t(i + 1);
      it.action = pick;
      items.push_back(it);
    }
  } else {
    MenuItem it;
    it.title = RvT("Share Entire Screen");
    it.tag = 2;
    it.checked = (m & 3) == 2;
    it.action = pick;
    items.push_back(it);
  }
  if ((m & 3) != 0) {
    items.push_back(MenuItem::separatorItem());
    MenuItem stop;
    stop.title = RvT("Stop Sharing Screen");
    // Stopping reuses the toggle: sending the current tag again without a display makes
    // nextViewMode return m & 4, so the cameras stay as they were.
    stop.tag = m & 3;
    stop.action = pick;
    items.push_back(stop);
  }
  openMenu(items, at);
}

void RuvoStreamView::deviceMenu(QPointF at, bool input) {
  StreamStatus& s = *_s;
  const std::vector<StreamStatus::Mic> list = input ? s.mics() : s.outs();
  const std::string current = input ? s.micCurrent() : s.outCurrent();
  auto pick = [this, input](const MenuItem& it) {
    // The System Default entry sets no represented value, so it arrives here as an empty id, which
    // is also what marks it as checked.
    const std::string id = toUtf8(it.represented.toString());
    if (input) {
      if (_s->chooseMic) _s->chooseMic(id);
    } else if (_s->chooseOutput) {
      _s->chooseOutput(id);
    }
    update();
  };
  std::vector<MenuItem> items;
  MenuItem def;
  def.title = RvT("System Default");
  def.checked = current.empty();
  def.action = pick;
  items.push_back(def);
  for (const auto& dev : list) {
    MenuItem it;
    it.title = dev.name.empty() ? RvT(input ? "Microphone" : "Output") : fromUtf8(dev.name);
    it.represented = fromUtf8(dev.id);
    it.checked = dev.id == current;
    it.action = pick;
    const int channels = _opt.channelCount ? _opt.channelCount(dev.id, input)
                                           : channelCountFromPulse(dev.id, input);
    if (channels >= 3) {
      // With three or more channels the choice moves to the submenu entries, so the parent gives
      // up its own action. It still shows a check when one of its entries is current.
      it.action = nullptr;
      if (input) {
        for (int n = 1; n <= channels; ++n) {
          MenuItem sub;
          sub.title = RvT("Input %d").replace(QLatin1String("%d"), QString::number(n));
          sub.represented = fromUtf8(dev.id + "|in=" + std::to_string(n));
          sub.checked = toUtf8(sub.represented.toString()) == current;
          sub.action = pick;
          it.checked = it.checked || sub.checked;
          it.submenu.push_back(sub);
        }
      } else {
        // Outputs are offered as pairs named by their first channel. Five channels give 1–2 and
        // 3–4, with ids ending in |out=1 and |out=3; the fifth has no partner and is left out.
        for (int n = 1; n + 1 <= channels; n += 2) {
          MenuItem sub;
          sub.title = RvT("Outputs %d–%d");
          for (int k : {n, n + 1}) {
            // Only the first remaining %d is replaced on each pass, because replacing all of them
            // at once would put the same number in both places.
            const qsizetype at = sub.title.indexOf(QLatin1String("%d"));
            if (at >= 0) sub.title.replace(at, 2, QString::number(k));
          }
          sub.represented = fromUtf8(dev.id + "|out=" + std::to_string(n));
          sub.checked = toUtf8(sub.represented.toString()) == current;
          sub.action = pick;
          it.checked = it.checked || sub.checked;
          it.submenu.push_back(sub);
        }
      }
    }
    items.push_back(it);
  }
  openMenu(items, at);
}

void RuvoStreamView::listenersMenu(QPointF at) {
  std::vector<MenuItem> items;
  MenuItem title;
  title.title = RvT("Mute a listener's mic");
  title.enabled = false;
  items.push_back(title);
  const auto people = _s->people();
  for (const auto& m : people) {
    // The id has the form number, colon, flag, where 1 means muted. Without a colon the whole id
    // is read as the number and the listener counts as not muted.
    const size_t colon = m.id.find(':');
    const int number = std::atoi(m.id.substr(0, colon).c_str());
    const bool muted = colon != std::string::npos && m.id.substr(colon + 1) == "1";
    MenuItem it;
    it.title = muted ? QStringLiteral("🔇  ") + fromUtf8(m.name) : fromUtf8(m.name);
    it.checked = muted;
    // Packs the listener and the wanted new state into one integer. Listener 7 unmuted gives 15,
    // which the action unpacks as mute 7; muted gives 14, which unmutes 7.
    it.tag = number * 2 + (muted ? 0 : 1);
    it.action = [this](const MenuItem& i) {
      if (_s->muteListener) _s->muteListener(i.tag / 2, (i.tag & 1) != 0);
      update();
    };
    items.push_back(it);
  }
  if (people.empty()) {
    MenuItem none;
    none.title = RvT("Nobody is listening yet");
    none.enabled = false;
    items.push_back(none);
  }
  openMenu(items, at);
}

void RuvoStreamView::passwordDialog() {
  StreamStatus& s = *_s;
  const bool set = s.passwordSet.load();
  // The first value is 1 for save, 2 for remove and anything else for no change; the hook in _opt
  // must use the same codes.
  std::pair<int, QString> answer;
  if (_opt.passwordDialog) {
    answer = _opt.passwordDialog(set);
  } else {
    QDialog dlg(this);
    dlg.setWindowTitle(RvT("Session password"));
    auto* layout = new QVBoxLayout(&dlg);
    auto* msg = new QLabel(QStringLiteral("<b>%1</b>").arg(RvT("Session password").toHtmlEscaped()));
    auto* info = new QLabel(
        RvT("Optional. Anyone joining the session (online link or the QR code) must type it first."));
    info->setWordWrap(true);
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(RvT("Password"));
    field->setFixedSize(240, 24);
    auto* buttons = new QDialogButtonBox;
    QPushButton* save = buttons->addButton(RvT("Save"), QDialogButtonBox::AcceptRole);
    buttons->addButton(RvT("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton* remove = set ? buttons->addButton(RvT("Remove Password"), QDialogButtonBox::DestructiveRole)
                              : nullptr;
    int choice = 0;
    // The buttons set choice before closing, so Cancel or closing the window leaves it at 0. The
    // captures by reference hold because exec blocks until the dialog ends.
    QObject::connect(save, &QPushButton::clicked, &dlg, [&] { choice = 1; dlg.accept(); });
    if (remove) QObject::connect(remove, &QPushButton::clicked, &dlg, [&] { choice = 2; dlg.accept(); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    layout->addWidget(msg);
    layout->addWidget(info);
    layout->addWidget(field);
    layout->addWidget(buttons);
    save->setDefault(true);
    field->setFocus();
    dlg.exec();
    answer = {choice, field->text()};
  }
  if (answer.first == 1) {
    // Blank input changes nothing, so a password is removed only through its own button. Longer
    // text is cut to 64 UTF-16 units after trimming.
    const QString text = answer.second.trimmed();
    if (!text.isEmpty()) {
      s.changePassword(toUtf8(text.left(64)));
      s.passwordSet.exchange(true);
    }
  } else if (answer.first == 2) {
    // An empty string is how removal is passed to changePassword.
    s.changePassword(std::string());
    s.passwordSet.exchange(false);
  }
  update();
}
