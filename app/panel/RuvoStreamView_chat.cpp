// The panel's chat: the log of chat lines, the draft typed into the view, the pop-out and
// paperclip buttons, and files sent by the dialog or by dropping them on the panel.
#include "RuvoStreamView.h"

#include "AppPaths.h"
#include "RvT.h"

#include <QApplication>
#include <QStringDecoder>
#include <QClipboard>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainterPath>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUuid>
#include <QWheelEvent>

#include <cmath>
#include <filesystem>

using namespace panel;

namespace {

// The server refuses larger files; the panel refuses them before copying anything.
constexpr qint64 kMaxFileBytes = 200LL * 1024 * 1024;
// Applies to one pick or one drop; further files are left out without a message.
constexpr int kMaxFilesAtOnce = 5;
// These are design coordinates, not widget pixels. wheelEvent converts the pointer with toDesign
// before it tests against them.
const QRectF kLog(22, 352, 374, 110), kField(22, 474, 314, 26), kPop(342, 474, 28, 26),
    kClip(372, 474, 28, 26);

// One decoding error rejects the whole string, so utf8Or swaps in its fallback instead of showing
// text with replacement characters.
bool validUtf8(const std::string& s) {
  QStringDecoder dec(QStringDecoder::Utf8);
  const QString out = dec.decode(QByteArrayView(s.data(), qsizetype(s.size())));
  return !dec.hasError() && !out.isNull();
}
QString utf8Or(const std::string& s, const QString& fallback) {
  return validUtf8(s) ? QString::fromUtf8(s.data(), qsizetype(s.size())) : fallback;
}

// The draft's composed character sequences (graphemes).
QStringList graphemes(const QString& s) {
  // toNextBoundary returns -1 past the end, which stops the loop, and an empty string gives an
  // empty list. A letter followed by a combining accent comes out as one entry of two UTF-16
  // units.
  QStringList out;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype start = 0;
  for (qsizetype at = f.toNextBoundary(); at != -1; at = f.toNextBoundary()) {
    out << s.mid(start, at - start);
    start = at;
  }
  return out;
}

}  // namespace

// Steps by 1024: 1023 gives "1023 bytes", 1536 gives "2 KB" because kilobytes are rounded to whole
// numbers, and 1572864 gives "1.5 MB".
QString RuvoStreamView::sizeText(uint64_t b) {
  if (b < 1024) return QStringLiteral("%1 bytes").arg(b);
  if (b < 1024 * 1024) return QString::asprintf("%.0f KB", double(b) / 1024);
  if (b < 1024ull * 1024 * 1024) return QString::asprintf("%.1f MB", double(b) / (1024.0 * 1024));
  return QString::asprintf("%.1f GB", double(b) / (1024.0 * 1024 * 1024));
}

bool RuvoStreamView::chatOK() const { return _s->connected.load() && bool(_s->postChat); }
// Stricter than chatOK: sending files also needs account state 2. The send path tests this again
// at several points because the state can change while a dialog is open or a copy is running.
bool RuvoStreamView::filesOK() const {
  return _s->connected.load() && bool(_s->offerFile) && _s->accountState.load() == 2;
}

// Rebuilds the log from the model's chat lines, throwing away the former entries, and scrolls back
// to the newest line. Each entry becomes one block of text in drawChat, made of runs with their
// own styles.
void RuvoStreamView::refreshChat() {
  _chatMsgs.clear();
  for (const auto& line : _s->chatLines()) {
    ChatMsg msg;
    const QString sender = line.mine ? RvT("You") : utf8Or(line.name, RvT("Listener"));
    // The two trailing spaces are the gap between the name and the text, since drawChat joins the
    // runs without adding anything.
    msg.runs.push_back({line.mine ? ChatRun::Label : ChatRun::ListenerLabel,
                        sender.toUpper() + QStringLiteral("  ")});
    uint64_t size = 0;
    std::string path, name;
    if (StreamStatus::parseFileLine(line.text, size, path, name)) {
      msg.runs.push_back({ChatRun::FileName, QStringLiteral("📎 ") + utf8Or(name, QStringLiteral("file"))});
      // Only a received file with a path gets a link, so drawChat makes no click area for files
      // the user sent.
      if (!line.mine && !path.empty()) msg.link = QString::fromStdString(path);
      msg.runs.push_back({ChatRun::FileDetail,
                          QStringLiteral("  ·  ") + sizeText(size) +
                              (line.mine ? RvT("  ·  sent") : RvT("  ·  click to show in Finder"))});
      _chatMsgs.push_back(std::move(msg));
      continue;
    }
    // Text that isn't valid UTF-8 becomes an empty paragraph, so the sender's label still shows.
    const QStringList paras = utf8Or(line.text, QString()).split(QLatin1Char('\n'));
    for (int i = 0; i < paras.size(); ++i) {
      // The entry was moved from in the round before and has to be replaced before reuse. This is
      // also why the sender's label stands on the first paragraph alone.
      if (i > 0) msg = ChatMsg{};
      msg.runs.push_back({ChatRun::Text, paras[i]});
      _chatMsgs.push_back(std::move(msg));
    }
  }
  _chatScrollY = 0;
  update();
}

// Draws the log and the draft field, and records what later input depends on: the click areas of
// file links and the scroll limit. The click areas are cleared before the lock test, so a locked
// view keeps none from an earlier paint.
void RuvoStreamView::drawChat(PanelDraw& d) {
  _chatHits.clear();
  if (_locked) return;
  QPainter& p = d.painter();
  const QPaintDevice* dev = p.device();
  const QFont text = makeFont(dev, 12.5, Weight::Regular);
  // Joins the runs into one string and styles them by offset, so that lines wrap across run
  // borders as in a single paragraph. Returns the height of the wrapped lines, without the spacing
  // between entries.
  auto layoutOf = [&](const ChatMsg& m, QTextLayout& lay) {
    QString all;
    QList<QTextLayout::FormatRange> formats;
    for (const ChatRun& r : m.runs) {
      QTextLayout::FormatRange fr;
      fr.start = int(all.size());
      fr.length = int(r.text.size());
      switch (r.kind) {
        case ChatRun::Label:
        case ChatRun::ListenerLabel:
          fr.format.setFont(makeFont(dev, 9.5, Weight::Semibold, 1.3));
          fr.format.setForeground(r.kind == ChatRun::Label ? colour::dimText : colour::teal);
          break;
        case ChatRun::Text:
          fr.format.setFont(text);
          fr.format.setForeground(colour::brightText);
          break;
        case ChatRun::FileName:
          fr.format.setFont(makeFont(dev, 12.5, Weight::Medium));
          fr.format.setForeground(colour::brightText);
          break;
        case ChatRun::FileDetail:
          fr.format.setFont(makeFont(dev, 11, Weight::Regular));
          fr.format.setForeground(colour::dimText);
          break;
      }
      all += r.text;
      formats << fr;
    }
    lay.setText(all);
    lay.setFont(text);
    lay.setFormats(formats);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    lay.setTextOption(opt);
    lay.beginLayout();
    double h = 0;
    for (QTextLine l = lay.createLine(); l.isValid(); l = lay.createLine()) {
      l.setLineWidth(kLog.width());
      l.setPosition(QPointF(0, h));
      h += l.height();
    }
    lay.endLayout();
    return h;
  };
  p.save();
  p.setClipRect(kLog);
  // The walk starts at the bottom with the newest entry and goes up. With no scroll offset, a text
  // 15 high takes 21 with its spacing and lands at 462 - 21 = 441. A positive offset pushes
  // everything down and brings older entries into view.
  double y = kLog.bottom() + _chatScrollY, total = 0;
  for (auto it = _chatMsgs.rbegin(); it != _chatMsgs.rend(); ++it) {
    QTextLayout lay;
    const double h = std::ceil(layoutOf(*it, lay)) + 6;
    y -= h;
    total += h;
    // Entries outside the log are not drawn but were still laid out, because the scroll limit
    // needs the total height.
    if (y + h > kLog.top() && y < kLog.bottom()) {
      lay.draw(&p, QPointF(kLog.x(), y));
      if (!it->link.isEmpty()) _chatHits.emplace_back(QRectF(kLog.x(), y, kLog.width(), h - 6), it->link);
    }
  }
  p.restore();
  // wheelEvent clamps to this value. A total of 300 allows 300 - 110 = 190; a log that fits allows
  // 0.
  _chatMaxScroll = std::max(0.0, total - kLog.height());

  // The draft field.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(kField, 7, 7);
  p.fillPath(path, rgb(21, 25, 31));
  p.setPen(QPen(_chatActive ? withAlpha(colour::teal, 0.6) : rgb(23, 32, 43), 1));
  p.drawPath(path);
  const QRectF in = kField.adjusted(9, 4, -9, -4);
  p.setClipRect(in);
  // The caret shows for the first 0.55 of each whole unit of now(), so it blinks only if the view
  // is repainted meanwhile.
  const bool caret = _chatActive && std::fmod(now(), 1.0) < 0.55;
  const Attr da = d.attr(12.5, Weight::Regular, colour::brightText);
  if (!_chatDraft.isEmpty()) {
    const double w = plainSize(_chatDraft, da).width();
    // A short draft starts at the left edge. A longer one is shifted left so that its end, with 3
    // units for the caret, stays visible: the inner field is 296 wide, so a 400 wide draft starts
    // at 31 + 296 - 403 = -76 and the clip hides its beginning.
    const double x = std::min(in.x(), in.x() + in.width() - w - 3);
    drawPlainAt(p, _chatDraft, QPointF(x, in.y() + 1), da);
    if (caret) p.fillRect(QRectF(x + w + 1, in.y() + 2, 1.5, 15), colour::teal);
  } else {
    rvDrawAtPoint(p, QStringLiteral("Message your listeners, then press Return"),
                  QPointF(in.x(), in.y() + 1),
                  d.attr(12.5, Weight::Regular, withAlpha(colour::dimText, 0.8)));
    if (chatOK() && caret) p.fillRect(QRectF(in.x(), in.y() + 2, 1.5, 15), colour::teal);
  }
  p.restore();
  const bool ok = chatOK();
  d.drawSymbol(QStringLiteral("rectangle.portrait.and.arrow.right"), kPop.adjusted(5, 4, -5, -4),
               withAlpha(colour::brightText, ok && _s->openChatWindow ? 0.8 : 0.3));
  d.drawSymbol(QStringLiteral("paperclip"), kClip.adjusted(5, 4, -5, -4),
               withAlpha(colour::brightText, ok && _s->offerFile ? 0.8 : 0.3));
}

// The order of the tests matters: Escape closes an open menu before it can end typing, and keys go
// to the base class unless the chat is active and usable.
void RuvoStreamView::keyPressEvent(QKeyEvent* e) {
  if (_menu.isOpen() && e->key() == Qt::Key_Escape) {
    _menu.close();
    update();
    return;
  }
  if (!_chatActive || !chatOK()) {
    QWidget::keyPressEvent(e);
    return;
  }
  if (e->matches(QKeySequence::Paste)) {
    const QClipboard* cb = QGuiApplication::clipboard();
    QString t = cb ? cb->text() : QString();
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    t.replace(QLatin1Char('\r'), QLatin1Char(' '));
    // A paste that would take the draft past 2000 UTF-16 units is dropped whole rather than cut.
    // Line breaks have become spaces by now because the draft is a single line.
    if (!t.isEmpty() && _chatDraft.size() + t.size() <= 2000) {
      _chatDraft += t;
      update();
    }
    return;
  }
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      sendChat();
      return;
    case Qt::Key_Backspace: {
      // Removes a whole grapheme, so an emoji or accented letter made of several units disappears
      // in one press instead of leaving half a character.
      const QStringList g = graphemes(_chatDraft);
      if (!g.isEmpty()) _chatDraft.chop(g.last().size());
      update();
      return;
    }
    case Qt::Key_Escape:
      // Ends typing but keeps the draft for later.
      _chatActive = false;
      update();
      return;
    default:
      break;
  }
  // Comes after the switch, so Return and Backspace work even with these modifiers held. Other
  // shortcuts go to the base class instead of being typed.
  if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) {
    QWidget::keyPressEvent(e);
    return;
  }
  QString add;
  for (const QString& g : graphemes(e->text())) {
    const char16_t u = g.front().unicode();
    // Drops control characters, delete and the upper part of the Unicode private use area, judged
    // by the first unit of the grapheme. A grapheme is never empty here, so front() has something
    // to read.
    if (u == 127 || u < 32 || (u >= 0xF700 && u <= 0xF8FF)) continue;
    add += g;
  }
  if (!add.isEmpty() && _chatDraft.size() <= 1999) {
    _chatDraft += add;
    update();
    return;
  }
  // Reached with text in hand when the draft is full; the key then counts as handled and nothing
  // is added. Keys that produced no usable text go to the base class.
  if (add.isEmpty()) QWidget::keyPressEvent(e);
}

// A draft of nothing but spaces, or a missing handler, returns early and leaves the draft in
// place. After posting, the log jumps back to the newest line.
void RuvoStreamView::sendChat() {
  const QString t = _chatDraft.trimmed();
  if (t.isEmpty() || !_s->postChat) return;
  _s->postChat(t.toStdString());
  _chatDraft.clear();
  _chatScrollY = 0;
  update();
}

void RuvoStreamView::wheelEvent(QWheelEvent* e) {
  const QPointF p = toDesign(e->position());
  if (!kLog.contains(p)) {
    QWidget::wheelEvent(e);
    return;
  }
  // Pixel deltas come from touchpads; a wheel step is 120 angle units, 8 points.
  const double dy = !e->pixelDelta().isNull() ? e->pixelDelta().y() : e->angleDelta().y() / 120.0 * 8;
  // Scrolling up raises the offset and shows older lines; 0 is the newest. The upper limit is the
  // one measured by the last drawChat.
  _chatScrollY = std::clamp(_chatScrollY + dy, 0.0, _chatMaxScroll);
  update();
}

// Both ways of picking end in the same callback. It holds a guarded pointer because the answer can
// arrive after this view is gone.
void RuvoStreamView::pickFile() {
  if (!filesOK()) return;
  QPointer<RuvoStreamView> self(this);
  auto done = [self](QStringList files) {
    if (!self) return;
    for (int i = 0; i < files.size() && i < kMaxFilesAtOnce; ++i) self->sendFileAt(files[i]);
  };
  // A picker supplied through the options replaces the dialog entirely.
  if (_opt.pickFiles) {
    _opt.pickFiles(done);
    return;
  }
  auto* dlg = new QFileDialog(window(), RvT("Choose a file to send to your listeners (up to 200 MB each)"));
  dlg->setFileMode(QFileDialog::ExistingFiles);
  dlg->setLabelText(QFileDialog::Accept, RvT("Send"));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  connect(dlg, &QFileDialog::filesSelected, this, [done](const QStringList& f) { done(f); });
  // open() returns at once and the choice arrives later by signal, so the panel keeps running
  // while the dialog is up. The dialog deletes itself on closing.
  dlg->open();
}

// Folders and files above the limit get a beep, while a path that isn't a regular file is ignored
// silently. A file of exactly 209715200 bytes still passes.
void RuvoStreamView::sendFileAt(const QString& path) {
  if (!filesOK()) return;
  const QFileInfo info(path);
  if (info.isDir()) {
    beep();
    return;
  }
  if (!info.isFile()) return;
  if (info.size() > kMaxFileBytes) {
    beep();
    return;
  }
  // The copy can take seconds: it runs on a pool thread, and the offer comes back here.
  const std::filesystem::path outbox = rv::AppPaths::process().outboxDir();
  const std::string src = path.toStdString();
  const std::string name = info.fileName().toStdString();
  QPointer<RuvoStreamView> self(this);
  // The task takes copies of the paths and doesn't touch the view on the pool thread; it merely
  // carries the guarded pointer along.
  QThreadPool::globalInstance()->start([self, outbox, src, name] {
    // The original path is the fallback: it is what gets offered if the folder can't be made or
    // the copy fails.
    std::string offered = src;
    std::error_code ec;
    // A new folder per file lets two files with the same name sit side by side and keep their
    // names.
    const auto dir = outbox / QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    if (rv::AppPaths::makePrivateDir(dir) &&
        std::filesystem::copy_file(src, dir / name, ec) && !ec)
      offered = (dir / name).string();
    // Queued to the application object, so this part runs on the main thread. The view may have
    // been destroyed or the connection lost during the copy, hence both tests before the offer.
    QMetaObject::invokeMethod(qApp, [self, offered] {
      if (self && self->filesOK()) self->_s->offerFile(offered);
    });
  });
}

// Accepts anything that carries URLs; whether they are local files is sorted out in dropEvent.
void RuvoStreamView::dragEnterEvent(QDragEnterEvent* e) {
  if (filesOK() && e->mimeData()->hasUrls()) e->acceptProposedAction();
  else e->ignore();
}

void RuvoStreamView::dropEvent(QDropEvent* e) {
  if (!filesOK()) {
    e->ignore();
    return;
  }
  int n = 0;
  for (const QUrl& u : e->mimeData()->urls()) {
    if (!u.isLocalFile()) continue;
    // n counts every local URL, but just the first five are sent. Seven files leave n at 7 with
    // five sent, and the drop still counts as accepted.
    if (n++ < kMaxFilesAtOnce) sendFileAt(u.toLocalFile());
  }
  if (n > 0) e->acceptProposedAction();
  else e->ignore();
}

// Shows a received file in the file manager, provided it is a regular file inside one of the
// receive folders. Anything else gets a beep.
void RuvoStreamView::chatLinkClick(const QString& path) {
  const QFileInfo info(path);
  bool inside = false;
  if (info.isFile()) {
    // Canonical paths resolve symbolic links and ".." on both sides, so the comparison is between
    // real locations.
    const QString real = info.canonicalFilePath();
    for (const auto& dir : rv::AppPaths::process().receiveDirs()) {
      const QString d = QFileInfo(QString::fromStdString(dir.string())).canonicalFilePath();
      // The added slash keeps a folder "/a/in" from matching "/a/inbox/x". An empty path means the
      // folder doesn't exist; without that test the prefix would be a bare slash and match any
      // absolute path.
      if (!d.isEmpty() && real.startsWith(d + QLatin1Char('/'))) inside = true;
    }
  }
  if (!inside) {
    beep();
    return;
  }
  const QString real = info.canonicalFilePath();
  if (_opt.reveal) {
    _opt.reveal(real);
    return;
  }
  // Asks the desktop's file manager over D-Bus to show the file selected in its folder. If there
  // is no such service or the call returns an error, control falls through to opening the folder.
  QDBusInterface fm(QStringLiteral("org.freedesktop.FileManager1"),
                    QStringLiteral("/org/freedesktop/FileManager1"),
                    QStringLiteral("org.freedesktop.FileManager1"));
  if (fm.isValid()) {
    const QDBusMessage r = fm.call(QStringLiteral("ShowItems"),
                                   QStringList{QUrl::fromLocalFile(real).toString()}, QString());
    if (r.type() != QDBusMessage::ErrorMessage) return;
  }
  // Only the folder is opened, never the file itself.
  QDesktopServices::openUrl(QUrl::fromLocalFile(info.canonicalPath()));
}
