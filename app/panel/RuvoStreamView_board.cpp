// The board: header, status pill, level column and right column of the panel.
#include "RuvoStreamView.h"

#include "RvT.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainterPath>

#include <cmath>

using namespace panel;

namespace {

// Indexed by the same number as the level and track arrays in drawLevelColumn: 0 is the
// microphone's level, 1 the voices' level. The strings go through fromLatin1, so they have to stay
// within Latin-1.
const char* const names[2] = {"YOU", "THEM"};

// Covers x 230 to 620 and y 46 to 340, starting right below the one-unit rule that drawHeader puts
// at y 45. drawBoard tests the dirty region against it, so anything drawRightColumn draws has to
// lie inside, or it can miss a repaint.
const QRectF kRightColumn(230, 46, 390, 294);
// The tiles step by 71.6, which is the width 63.6 plus a gap of 8. The last one ends at 536.4 +
// 63.6 = 600, flush with the right edge of the two panels above.
constexpr double kTileX[5] = {250, 321.6, 393.2, 464.8, 536.4};
constexpr double kTileY = 220, kTileW = 63.6, kTileH = 102;

}  // namespace

// Lays the header out from left to right and hands back the x of the separator through separatorX.
// drawPill needs that value as its left limit, so this has to run before it.
void RuvoStreamView::drawHeader(PanelDraw& d, double* separatorX) {
  QPainter& p = d.painter();
  double sep = 22;
  if (!_logo.isNull()) {
    // The height is fixed at 17 and the width follows the image's proportions. A 100 by 50 logo
    // becomes 34 wide and puts the separator at 22 + 34 + 12 = 68; without a logo it stays at 22.
    const double h = 17, w = h * _logo.width() / _logo.height();
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(22, 14.5, w, h), _logo);
    p.restore();
    sep = 22 + w + 12;
  }
  *separatorX = sep;
  p.fillRect(QRectF(sep, 16, 1, 14), colour::buttonEdge);
  const Attr title = d.attr(10.5, Weight::Medium, colour::midText, 3);
  rvDrawAtPoint(p, QStringLiteral("RUVOSTREAM"), QPointF(sep + 12, 16.5), title);
  const double titleEnd = sep + 12 + rvSizeWithAttributes(QStringLiteral("RUVOSTREAM"), title).width();
  if (!_version.isEmpty())
    drawPlainAt(p, QStringLiteral("v") + _version, QPointF(titleEnd + 6, 17.5),
                d.attr(9.5, Weight::Regular, colour::dimText, 0.5));
  p.fillRect(QRectF(0, 45, 620, 1), colour::rule);
}

// Places the pill from right to left: the text ends 16 short of accountX, and the dot starts 12
// before the text. Both atomics are read once, so the colour and the wording agree within one
// paint.
void RuvoStreamView::drawPill(PanelDraw& d, double accountX, double separatorX) {
  QPainter& p = d.painter();
  const bool connected = _s->connected.load();
  const int n = _s->listenerCount.load();
  const bool live = connected && n > 0;
  const QColor c = live ? colour::teal : colour::dimText;
  const Attr a = d.attr(9.5, Weight::Semibold, c, 1.6);
  const QString text = pillText(connected, n);
  const double w = plainSize(text, a).width();
  const double x = accountX - 16 - w;
  // On a crowded header the pill is left out rather than drawn over the title. With the separator
  // at 68, the text has to start beyond x 188.
  if (x <= separatorX + 120) return;
  const QRectF dot(x - 12, 20, 6, 6);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Passed to withGlow for the live state and called directly otherwise, so both states fill the
  // same dot.
  auto fillDot = [&](QPainter& q) {
    QPainterPath path;
    path.addEllipse(dot);
    q.fillPath(path, c);
  };
  // The sine makes the glow's alpha swing between 0.1 and 0.9. The pulse moves on only as far as
  // the view is repainted.
  if (live)
    withGlow(p, withAlpha(colour::teal, 0.5 + 0.4 * std::sin(4 * now())), 6, dot, fillDot);
  else
    fillDot(p);
  p.restore();
  drawPlainAt(p, text, QPointF(x, 17), a);
}

// Redraws the level column on each pass and the right column just when it is dirty, while keeping
// the hit rectangles true to what is on screen. A new hit rectangle in the right column has to be
// cleared here, set by its drawing method and restored in the else branch.
void RuvoStreamView::drawBoard(PanelDraw& d) {
  const HitRects kept = _hit;
  // Zero every hit rectangle of the board and the A/B panel's; each pass sets them anew.
  _hit.talk = _hit.cams = _hit.view = _hit.file = _hit.people = QRectF();
  _hit.share = _hit.stop = _hit.pw = _hit.mic = _hit.out = _hit.src = QRectF();
  _hit.abA = _hit.abB = _hit.ref = QRectF();
  drawLevelColumn(d);
  // The right column is the costly part (QR path, tiles): only when the pass covers it.
  // The region's own rectangles count, not their bounding box.
  if (_dirty.intersects(toWidget(kRightColumn))) {
    // Counts the passes that really drew the right column.
    ++_rightPasses;
    drawRightColumn(d);
  } else {
    // The skipped column is still on screen from an earlier pass, so its rectangles are put back;
    // without this its buttons would stop reacting after a meters-only repaint. The mic and out
    // rectangles are missing here because drawLevelColumn has just set them.
    _hit.talk = kept.talk;
    _hit.cams = kept.cams;
    _hit.view = kept.view;
    _hit.file = kept.file;
    _hit.people = kept.people;
    _hit.share = kept.share;
    _hit.stop = kept.stop;
    _hit.pw = kept.pw;
    _hit.src = kept.src;
  }
}

// Draws the two rings around the centre (115, 154), the readouts inside and below them, and then
// either the talk meters or a status line in the same space. It also changes state: the talk
// levels decay here, and the mic and out hit rectangles are set here.
void RuvoStreamView::drawLevelColumn(PanelDraw& d) {
  QPainter& p = d.painter();
  StreamStatus& s = *_s;
  const bool connected = s.connected.load();
  const int listeners = s.listenerCount.load();
  p.fillRect(QRectF(230, 46, 1, 294), colour::rule);
  d.drawRing(_meters[0].lv, _meters[0].hold, QPointF(115, 154), 84, kTeal);
  d.drawRing(_meters[1].lv, _meters[1].hold, QPointF(115, 154), 72, kViolet);
  // The four ticks stand 4 units outside the outer ring's radius of 84. The top one ends at y 66,
  // for example, and the ring's top is at 154 - 84 = 70.
  for (const QRectF& r : {QRectF(114.5, 61, 1, 5), QRectF(114.5, 242, 1, 5),
                          QRectF(22, 153.5, 5, 1), QRectF(203, 153.5, 5, 1)})
    p.fillRect(r, colour::tick);

  // Centre readout.
  const bool shareLive = s.onlineShareState.load() == 2 && !s.shareLink().empty();
  // The share counts as live here under the same test as in drawLinkPanel: state 2 together with a
  // link that is not empty.
  const Readout ro = centreReadout(connected, s.songPosition.load(), listeners, shareLive);
  const QString big = RvT(ro.big);
  // The size follows the length of the translated text, so that long readouts fit inside the inner
  // ring. Five characters such as 12:34 get size 31, seven such as 1:02:03 get 23.
  const Attr bigAttr = d.attr(big.size() < 6 ? 31 : 23, Weight::Regular, colour::whiteText, -0.6,
                              Face::Digits);
  const QSizeF bs = plainSize(big, bigAttr);
  drawPlainAt(p, big, QPointF(115 - bs.width() / 2, 154 - bs.height() / 2 - 7), bigAttr);
  // The caption goes through translation just while disconnected; when connected it is drawn as
  // centreReadout returned it.
  const QString caption = connected ? ro.caption : RvT(ro.caption);
  const Attr capAttr = d.attr(8.5, Weight::Semibold, colour::dimText, 1.9);
  drawPlainAt(p, caption, QPointF(115 - plainSize(caption, capAttr).width() / 2, 169), capAttr);

  // Hold readouts, centred as a pair.
  Attr holdAttr[2];
  QString holds[2];
  double widths[2];
  for (int ch = 0; ch < 2; ++ch) {
    // At or above the peak threshold, red replaces the channel's own colour.
    const bool peak = _meters[size_t(ch)].hold >= kPeakHoldDb;
    holdAttr[ch] = d.attr(11, Weight::Medium,
                          peak ? colour::peakRed : (ch == 0 ? colour::teal : colour::violet), 0,
                          Face::Digits);
    holds[ch] = RvT(holdText(ch, _meters[size_t(ch)].hold));
    widths[ch] = plainSize(holds[ch], holdAttr[ch]).width();
  }
  // Both texts and the gap of 18 are centred as one block on x 115. Widths of 40 and 50 give x0 =
  // 115 - 54 = 61, and the second text runs from 119 to 169, as far from the centre as the first
  // one's start.
  const double x0 = 115 - (widths[0] + 18 + widths[1]) / 2;
  drawPlainAt(p, holds[0], QPointF(x0, 252), holdAttr[0]);
  drawPlainAt(p, holds[1], QPointF(x0 + widths[0] + 18, 252), holdAttr[1]);

  const bool talkKnown = s.talkKnown.load();
  if (connected && talkKnown && s.micOn.load()) {
    const float levels[2] = {s.micLevel.load(), s.voicesLevel.load()};
    const double trackY[2] = {278, 289};
    for (int m = 0; m < 2; ++m) {
      const QColor c = m == 0 ? colour::teal : colour::violet;
      // A louder level shows at once, while a quieter one lets the bar fall by at most 0.06 per
      // paint. From 0.5 with a new reading of 0.2 the bar goes to 0.44. The fall is tied to the
      // number of paints, not to elapsed time.
      _talkLv[size_t(m)] = std::max(_talkLv[size_t(m)] - 0.06, talkMeterValue(levels[m]));
      rvDrawAtPoint(p, QString::fromLatin1(names[m]), QPointF(40, trackY[m] - 3.5),
                    d.attr(8, Weight::Semibold, colour::dimText, 0.8));
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      QPainterPath track;
      track.addRoundedRect(QRectF(76, trackY[m], 114, 3), 1.5, 1.5);
      p.fillPath(track, colour::ringTrack);
      // At zero the bar is skipped and just the empty track stays visible.
      if (_talkLv[size_t(m)] > 0) {
        QPainterPath bar;
        bar.addRoundedRect(QRectF(76, trackY[m], 114 * _talkLv[size_t(m)], 3), 1.5, 1.5);
        p.fillPath(bar, c);
      }
      p.restore();
    }
  } else {
    QString status;
    if (!connected) {
      // The pointer is loaded once, so the null test and the use see the same value. Null becomes
      // an empty status.
      const char* st = s.statusText.load();
      status = RvT(QString::fromUtf8(st ? st : ""));
    }
    const QString line = listenerLine(connected, listeners, status);
    const Attr a = d.attr(connected ? 8.5 : 10, Weight::Semibold, colour::dimText);
    drawPlainIn(p, line, QRectF(14, 278, 202, 13), a, true);
  }

  // Outside this branch the mic and out rectangles stay as drawBoard cleared them, so the two
  // lines can't be clicked while they are not drawn.
  if (connected && talkKnown) {
    const Attr a = d.attr(10.5, Weight::Medium, colour::midText);
    _hit.mic = QRectF(20, 298, 190, 20);
    QString mic = micLineName(s.mics(), s.micCurrent());
    if (mic.isEmpty()) mic = RvT("Microphone");
    // The name is put in after translation, so a translated text has to keep the %@ placeholder.
    // The same holds for the voices line below.
    drawPlainIn(p, RvT("Mic:  %@  ▾").replace(QLatin1String("%@"), mic), QRectF(22, 301, 186, 15),
                a, true);
    if (s.chooseOutput) {
      _hit.out = QRectF(20, 318, 190, 20);
      QString out = outLineName(s.outs(), s.outCurrent());
      if (out.isEmpty()) out = RvT("Output");
      drawPlainIn(p, RvT("Voices:  %@  ▾").replace(QLatin1String("%@"), out),
                  QRectF(22, 321, 186, 15), a, true);
    }
  }
}

// Runs just when drawBoard finds this column dirty. Its parts set their own hit rectangles, and a
// part that isn't drawn leaves its rectangle empty.
void RuvoStreamView::drawRightColumn(PanelDraw& d) {
  drawPhonePanel(d);
  drawLinkPanel(d);
  drawTiles(d);
  StreamStatus& s = *_s;
  // The source line appears when a source name is on offer and the stream is either disconnected
  // or has no chooseSide handler. The callback is merely tested here; the text comes from the
  // cached _sourceText.
  if (s.sourceName && (!s.connected.load() || !s.chooseSide)) {
    _hit.src = QRectF(248, 316, 350, 20);
    const QString& name = _sourceText;
    drawPlainIn(d.painter(), RvT("Stream from:  %s  ▾").replace(QLatin1String("%s"), name),
                QRectF(250, 319, 350, 15), d.attr(10.5, Weight::Semibold, colour::teal), false);
  }
}

void RuvoStreamView::drawPhonePanel(PanelDraw& d) {
  QPainter& p = d.painter();
  StreamStatus& s = *_s;
  d.drawPanel(QRectF(250, 60, 350, 70));
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath backing;
  backing.addRoundedRect(QRectF(260, 70, 50, 50), 7, 7);
  p.fillPath(backing, colour::whiteText);
  p.restore();
  // Cleared before the test, so that it stays empty when there is no code to paint and doesn't
  // keep an old position.
  _qrPixels = QRect();
  // The centre (285, 95) is the middle of the light backing square. The code itself is painted in
  // the dark background colour to contrast with it.
  if (_qr.n > 0) _qrPixels = paintQr(p, _qr, QPointF(285, 95), 40, 50, colour::background);
  d.drawCaps(QStringLiteral("YOUR PHONE"), QPointF(322, 72), colour::dimText);
  // The request to open the app first appears just when the stream is disconnected and an app
  // bundle id is set.
  const bool scan = s.connected.load() || s.appBundleId.load() == nullptr;
  rvDrawAtPoint(p, scan ? QStringLiteral("Scan to listen") : QStringLiteral("Open the RuvoStream app first"),
                QPointF(322, 86), d.attr(13, Weight::Medium, colour::whiteText));
  // Works on a local copy, so shortening it for display leaves _url as it is. The Wi-Fi note is
  // added only to an address that isn't empty.
  QString url = _url ? QString::fromStdString(*_url) : QString();
  url.remove(QStringLiteral("http://"));
  if (!url.isEmpty()) url += RvT("   ·   same Wi\u2011Fi");
  drawPlainIn(p, url, QRectF(322, 106, 268, 14), d.attr(10, Weight::Regular, colour::dimText, 0, Face::Mono),
              false);
}

// Draws the link panel and also finishes a pending copy of the link, so painting has an effect
// here beyond the screen. Because it belongs to the right column, that copy waits for a pass that
// covers this column.
void RuvoStreamView::drawLinkPanel(PanelDraw& d) {
  QPainter& p = d.painter();
  StreamStatus& s = *_s;
  const bool connected = s.connected.load();
  d.drawPanel(QRectF(250, 140, 350, 70));
  d.drawCaps(QStringLiteral("REMOTE LINK"), QPointF(262, 152), colour::dimText);
  if (connected && s.changePassword) {
    const bool on = s.passwordSet.load();
    const QString label = on ? QStringLiteral("PASSWORD · ON") : QStringLiteral("SET PASSWORD");
    const Attr a = d.attr(9.5, Weight::Semibold, on ? colour::teal : colour::dimText, 1.2);
    const double w = rvSizeWithAttributes(label, a).width();
    // The label is right-aligned to x 588, and the click area reaches 4 units past it on both
    // sides.
    rvDrawAtPoint(p, label, QPointF(588 - w, 152), a);
    _hit.pw = QRectF(588 - w - 4, 146, w + 8, 20);
  }
  if (connected && s.setOnlineShare) {
    const int state = s.onlineShareState.load();
    const std::string link = s.shareLink();
    // State 2 with a link that is still empty is not live and falls through to the start button
    // below.
    const bool live = state == 2 && !link.empty();
    const double t = now();
    // A deadline above zero means a copy is pending. If the link turns live in time it goes to the
    // clipboard and the button reads "Link copied" until _copiedUntil; if too late, nothing is
    // copied. Either way the deadline is zeroed, so later paints don't overwrite the clipboard
    // again.
    if (live && _copyWhenLiveUntil > 0) {
      if (t < _copyWhenLiveUntil) {
        if (QClipboard* cb = QGuiApplication::clipboard()) {
          cb->clear();
          cb->setText(QString::fromStdString(link));
        }
        _copiedUntil = t + 3;
        // Slots run after the paint, never inside it.
        std::shared_ptr<StreamStatus> model = _s;
        // The lambda holds its own shared pointer, which keeps the model alive until the call.
        // With this view as the context object, the call is dropped if the view is destroyed
        // first.
        QTimer::singleShot(0, this, [model] { model->setOnlineShare(true); });
      }
      _copyWhenLiveUntil = 0;
    }
    if (live) {
      _hit.share = QRectF(444, 172, 86, 26);
      d.drawButton(_hit.share, t < _copiedUntil ? QStringLiteral("Link copied") : QStringLiteral("Copy link"),
                   true, colour::teal);
      _hit.stop = QRectF(538, 172, 50, 26);
      d.drawButton(_hit.stop, QStringLiteral("Stop"), false, colour::midText);
      QString shown = QString::fromStdString(link);
      shown.remove(QStringLiteral("https://"));
      const QFont mono = makeFont(p.device(), 10.5, Weight::Medium, 0, Face::Mono);
      // The text starts at 262 and leaves 10 units before the copy button: 444 - 272 = 172, so it
      // ends at 434. The middle is cut out when the link is longer.
      const double w = _hit.share.x() - 272;
      drawPlainIn(p, elideMiddle(shown, mono, p.device(), w), QRectF(262, 178, w, 14),
                  Attr{mono, colour::linkText, p.device()}, false);
    } else {
      // The same hit rectangle serves the copy button above and the start button here, so the
      // rectangle alone doesn't tell which of the two is on screen.
      _hit.share = QRectF(262, 169, 326, 32);
      QPainterPath path;
      path.addRoundedRect(_hit.share, 9, 9);
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      // State 1 dims the button while the link is being created, but its hit rectangle stays set.
      const QColor fill = withAlpha(colour::teal, state == 1 ? 0.6 : 1.0);
      withGlow(p, withAlpha(colour::teal, 0.5), 14, _hit.share,
               [&](QPainter& q) { q.fillPath(path, fill); });
      p.restore();
      const QString label = state == 1 ? QStringLiteral("Creating link…") : QStringLiteral("●  Start stream");
      const Attr a = d.attr(13.5, Weight::Bold, colour::background, 0.2);
      const QSizeF ls = rvSizeWithAttributes(label, a);
      rvDrawAtPoint(p, label,
                    QPointF(_hit.share.center().x() - ls.width() / 2,
                            _hit.share.center().y() - ls.height() / 2),
                    a);
    }
  } else {
    rvDrawInRect(p, QStringLiteral("Send a link to anyone, anywhere."), QRectF(262, 178, 326, 14),
                 d.attr(11, Weight::Regular, colour::midText), false);
  }
}

void RuvoStreamView::drawTiles(PanelDraw& d) {
  StreamStatus& s = *_s;
  const bool connected = s.connected.load();
  auto tile = [&](int i) { return QRectF(kTileX[i], kTileY, kTileW, kTileH); };
  if (connected && s.talkKnown.load()) {
    const bool on = s.micOn.load(), live = s.micLive.load();
    // The slash and the A/B badge need the talk switch on, the microphone not live and bit 2 of
    // abFlags set. A pause without that bit reads "Paused" with the plain icon.
    const bool slashed = on && !live && (s.abFlags.load() & 2);
    _hit.talk = tile(0);
    const QString label = !on ? QStringLiteral("Talk") : live ? QStringLiteral("Live") : QStringLiteral("Paused");
    d.drawTile(_hit.talk, slashed ? QStringLiteral("mic.slash") : QStringLiteral("mic"), label, kTeal, on);
    if (slashed) {
      QPainter& p = d.painter();
      const Attr a = d.attr(8, Weight::Bold, colour::background, 0.3);
      const QString ab = QStringLiteral("A/B");
      const QSizeF ts = plainSize(ab, a);
      // The badge is 8 wider than its text and ends 6 inside the tile's right edge, so for tile 0
      // it ends at 313.6 - 6 = 307.6.
      const QRectF badge(_hit.talk.right() - ts.width() - 14, _hit.talk.y() + 6, ts.width() + 8, 13);
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      QPainterPath path;
      path.addRoundedRect(badge, 6.5, 6.5);
      p.fillPath(path, colour::brightText);
      p.restore();
      drawPlainAt(p, ab, QPointF(badge.x() + 4, badge.center().y() - ts.height() / 2), a);
    }
  }
  if (s.chooseViewMode) {
    // The mode packs two choices: bit 4 lights the camera tile, and the low two bits pick the
    // view. Mode 5 lights the camera and "DAW", mode 6 the camera and "Screen", and mode 0 shows
    // "Screen" unlit.
    const int mode = s.viewMode.load();
    _hit.cams = tile(1);
    d.drawTile(_hit.cams, QStringLiteral("video"), QStringLiteral("Camera"), kViolet, mode & 4);
    _hit.view = tile(2);
    d.drawTile(_hit.view, QStringLiteral("rectangle.on.rectangle"),
               (mode & 3) == 1 ? QStringLiteral("DAW  ▾") : QStringLiteral("Screen  ▾"), kViolet,
               (mode & 3) != 0);
  }
  if (s.offerFile) {
    _hit.file = tile(3);
    d.drawTile(_hit.file, QStringLiteral("paperclip"), QStringLiteral("File"), kTeal, false);
  }
  if (s.muteListener) {
    // One id ending in ":1" is enough to light the tile: "abc:1" counts, "abc:11" doesn't. The
    // length test comes first because size() - 2 would wrap around on a shorter id and make
    // compare throw.
    bool anyMuted = false;
    for (const auto& m : s.people())
      if (m.id.size() >= 2 && m.id.compare(m.id.size() - 2, 2, ":1") == 0) anyMuted = true;
    _hit.people = tile(4);
    d.drawTile(_hit.people, anyMuted ? QStringLiteral("mic.slash") : QStringLiteral("person.2"),
               QStringLiteral("Listeners  ▾"), kViolet, anyMuted);
  }
}

void RuvoStreamView::drawInlineMenu(PanelDraw& d) { _menu.draw(d.painter()); }
