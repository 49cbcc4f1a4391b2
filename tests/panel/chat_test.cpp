/*
 * Exercises the chat log, the draft line and file sending through real key, wheel, mouse and drop
 * events on a rig::Panel. Chat lines enter through the model, tick turns them into messages, and
 * render lays them out, giving the link areas and scroll range that later steps rely on. Sent text
 * and offered files come back as log entries. The file tests use real files, because the receive
 * folder check, the outbox copy and the size limit all work on the disk.
 */
#include "AppPaths.h"
#include "PanelRig.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <filesystem>

namespace {

void key(QWidget* w, int k, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent e(QEvent::KeyPress, k, mods, text);
  QApplication::sendEvent(w, &e);
}

void signedIn(StreamStatus& s) { s.accountState = 2; }

// Joins the runs of a message, so a test compares the whole text however it is split into runs.
QString runText(const RuvoStreamView::ChatMsg& m) {
  QString t;
  for (const auto& r : m.runs) t += r.text;
  return t;
}

// A plain wheel leaves pixel null and fills only angle, where 120 is one notch; a trackpad fills
// pixel as well, and the view then follows pixel.
void wheel(rig::Panel& r, QPointF design, QPoint pixel, QPoint angle) {
  const QPointF w = r.widgetPoint(design);
  QWheelEvent e(w, w, pixel, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(r.view.get(), &e);
}

}  // namespace

TEST(PanelChat, SizeTexts) {
  struct Case { uint64_t bytes; const char* text; };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and rounds up to 1024. KB has no decimals (1536 / 1024 = 1.5 gives 2), while MB and GB show
  // one.
  const Case cases[] = {{0, "0 bytes"},          {1023, "1023 bytes"},   {1536, "2 KB"},
                        {1048575, "1024 KB"},    {5242880, "5.0 MB"},     {1610612736ull, "1.5 GB"}};
  for (const Case& c : cases) EXPECT_EQ(RuvoStreamView::sizeText(c.bytes).toStdString(), c.text);
}

TEST(PanelChat, FileLinesCarryLinksOnlyForListenersFiles) {
  rig::Panel r(false, [](StreamStatus& s) { signedIn(s); });
  r.bindAll();
  const auto dir = rv::AppPaths::process().receiveDirs().at(0);
  ASSERT_TRUE(rv::AppPaths::makePrivateDir(dir));
  const std::string inside = (dir / "take.wav").string();
  { QFile f(QString::fromStdString(inside)); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); f.write("x"); }
  QTemporaryDir elsewhere;
  const std::string outside = (elsewhere.path() + "/run.sh").toStdString();
  { QFile f(QString::fromStdString(outside)); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); f.write("x"); }
  r.s->addChatLine(false, "Ann", StreamStatus::fileLine(1536, inside, "take.wav"));
  r.s->addChatLine(true, "", StreamStatus::fileLine(5242880, "/tmp/out/mix.wav", "mix.wav"));
  r.s->addChatLine(false, "Ben", StreamStatus::fileLine(10, outside, "run.sh"));
  // The line break splits this into two messages, so the four added lines give the five expected
  // below.
  r.s->addChatLine(false, "Ann", "two\nlines");
  r.tick();
  const auto& msgs = r.view->chatMsgs();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(runText(msgs[0]).toStdString(), "ANN  📎 take.wav  ·  2 KB  ·  click to show in Finder");
  EXPECT_EQ(msgs[0].link.toStdString(), inside);
  EXPECT_EQ(runText(msgs[1]).toStdString(), "YOU  📎 mix.wav  ·  5.0 MB  ·  sent");
  EXPECT_TRUE(msgs[1].link.isEmpty());
  EXPECT_EQ(runText(msgs[3]).toStdString(), "ANN  two");
  EXPECT_EQ(runText(msgs[4]).toStdString(), "lines") << "only the first paragraph has the label";
  r.render();
  // Only the two received files have a link area; the user's own sent file has none.
  ASSERT_EQ(r.view->chatHits().size(), 2u);
  // Newest lowest: Ben's file is above Ann's two lines, Ann's first file above it.
  QRectF annFile, benFile;
  // Whatever is not Ann's file counts as Ben's, which is sound only because exactly two areas were
  // asserted above.
  for (const auto& [rect, path] : r.view->chatHits())
    (path.toStdString() == inside ? annFile : benFile) = rect;
  EXPECT_LT(annFile.top(), benFile.top());
  r.click(annFile.center());
  ASSERT_EQ(r.revealed.size(), 1u);
  // The revealed path is the canonical one, so the comparison resolves links in the temporary
  // folder's path too.
  EXPECT_EQ(r.revealed[0].toStdString(), std::filesystem::canonical(inside).string());
  r.click(benFile.center());  // outside the receive folders: only the beep
  EXPECT_EQ(r.revealed.size(), 1u);
  EXPECT_EQ(r.beeps, 1);
  // Signed out: the old link areas and typing mode are gone.
  r.click(QPointF(100, 487));
  EXPECT_TRUE(r.view->chatActive());
  r.s->signIn = [](std::string, std::string) {};
  r.s->accountState = 0;
  // No render follows, so the tick alone has to clear the areas; otherwise the click on Ann's old
  // rectangle would still reveal her file.
  r.tick();
  EXPECT_FALSE(r.view->chatActive());
  EXPECT_TRUE(r.view->chatHits().empty());
  r.click(annFile.center());
  EXPECT_EQ(r.revealed.size(), 1u);
}

TEST(PanelChat, DraftLimitsPasteAndSend) {
  rig::Panel r;
  r.bindAll();
  r.tick();
  key(r.view.get(), Qt::Key_A, QStringLiteral("a"));
  EXPECT_TRUE(r.view->chatDraft().isEmpty()) << "keys need typing mode";
  r.click(QPointF(100, 487));
  ASSERT_TRUE(r.view->chatActive());
  for (int i = 0; i < 1999; ++i) key(r.view.get(), Qt::Key_A, QStringLiteral("a"));
  EXPECT_EQ(r.view->chatDraft().size(), 1999);
  QGuiApplication::clipboard()->setText(QStringLiteral("bc"));
  // A paste that does not fit is refused whole: 1999 + 2 = 2001, and the draft stays at 1999
  // instead of taking one letter.
  key(r.view.get(), Qt::Key_V, QString(), Qt::ControlModifier);
  EXPECT_EQ(r.view->chatDraft().size(), 1999) << "2 pasted onto 1999 pass 2000";
  key(r.view.get(), Qt::Key_B, QStringLiteral("b"));
  EXPECT_EQ(r.view->chatDraft().size(), 2000);
  key(r.view.get(), Qt::Key_B, QStringLiteral("b"));
  EXPECT_EQ(r.view->chatDraft().size(), 2000);
  key(r.view.get(), Qt::Key_Return, QStringLiteral("\r"));
  // The one entry is the post of the full draft; the refused keys and paste logged nothing.
  EXPECT_EQ(r.log.size(), 1u);
  EXPECT_TRUE(r.view->chatDraft().isEmpty());

  QGuiApplication::clipboard()->setText(QStringLiteral("a\nb"));
  key(r.view.get(), Qt::Key_V, QString(), Qt::ControlModifier);
  EXPECT_EQ(r.view->chatDraft().toStdString(), "a b");
  // A thumbs-up with a skin tone is one character to delete; control characters never enter.
  key(r.view.get(), 0, QStringLiteral("👍🏽"));
  key(r.view.get(), 0, QStringLiteral("\x07"));
  EXPECT_EQ(r.view->chatDraft().toStdString(), "a b👍🏽");
  // The emoji is two code points, four QChars in all, and one Backspace has to remove them
  // together.
  key(r.view.get(), Qt::Key_Backspace, QStringLiteral("\b"));
  EXPECT_EQ(r.view->chatDraft().toStdString(), "a b");
  key(r.view.get(), Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(r.log.back(), "postChat a b");

  for (int i = 0; i < 3; ++i) key(r.view.get(), Qt::Key_Space, QStringLiteral(" "));
  key(r.view.get(), Qt::Key_Return, QStringLiteral("\r"));
  // Still the two earlier posts. The spaces also stay in the draft, where a real send empties it.
  EXPECT_EQ(r.log.size(), 2u) << "only spaces send nothing";
  EXPECT_EQ(r.view->chatDraft().toStdString(), "   ");
  key(r.view.get(), Qt::Key_Escape);
  EXPECT_FALSE(r.view->chatActive());
}

TEST(PanelChat, ScrollStaysWithinTheLog) {
  rig::Panel r;
  r.bindAll();
  for (int i = 0; i < 3; ++i) r.s->addChatLine(false, "Ann", "hi");
  r.tick();
  r.render();
  EXPECT_EQ(r.view->chatMaxScroll(), 0);
  wheel(r, QPointF(100, 400), QPoint(), QPoint(0, 120));
  EXPECT_EQ(r.view->chatScrollY(), 0);
  for (int i = 0; i < 20; ++i) r.s->addChatLine(false, "Ann", "line " + std::to_string(i));
  r.tick();
  r.render();
  const double max = r.view->chatMaxScroll();
  // The steps below need room: with a shorter range, 8 + 1 could hit the limit and hide a wrong
  // step size.
  ASSERT_GT(max, 20);
  wheel(r, QPointF(100, 400), QPoint(), QPoint(0, 120));
  EXPECT_EQ(r.view->chatScrollY(), 8) << "a wheel step";
  wheel(r, QPointF(100, 400), QPoint(0, 1), QPoint(0, 120));
  EXPECT_EQ(r.view->chatScrollY(), 9) << "a trackpad point";
  wheel(r, QPointF(100, 200), QPoint(), QPoint(0, 120));
  EXPECT_EQ(r.view->chatScrollY(), 9) << "outside the log";
  // Ten notches back are 80 points, far more than the 9 scrolled, so the offset stops at 0, the
  // newest line.
  wheel(r, QPointF(100, 400), QPoint(), QPoint(0, -1200));
  EXPECT_EQ(r.view->chatScrollY(), 0);
  wheel(r, QPointF(100, 400), QPoint(), QPoint(0, 120000));
  EXPECT_EQ(r.view->chatScrollY(), max);
  r.s->addChatLine(false, "Ann", "new");
  r.tick();
  EXPECT_EQ(r.view->chatScrollY(), 0) << "a new line jumps to the newest";
}

TEST(PanelFiles, SevenChosenFiveSentFolderBeepsDropRefusedSignedOut) {
  rig::Panel r(false, [](StreamStatus& s) { signedIn(s); });
  r.bindAll();
  r.tick();
  r.render();
  QTemporaryDir dir;
  QStringList files;
  for (int i = 0; i < 7; ++i) {
    const QString p = dir.path() + QStringLiteral("/f%1.txt").arg(i);
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("data");
    files << p;
  }
  r.click(r.view->hits().file.center());
  ASSERT_EQ(r.pickers.size(), 1u);
  r.pickers[0](files);
  // Six entries are the "pickFile" from the click and five offers. Files are offered from the
  // event loop, so the events run once more before the exact count, to let a wrong sixth offer
  // show up.
  ASSERT_TRUE(r.waitFor([&] { return r.log.size() >= 6; }));
  QApplication::processEvents();
  ASSERT_EQ(r.log.size(), 6u) << r.joined();
  const auto outbox = rv::AppPaths::process().outboxDir();
  for (size_t i = 1; i < r.log.size(); ++i) {
    const std::string path = r.log[i].substr(std::string("offerFile ").size());
    // rfind with position 0 is a prefix test: the offered path must be the copy in the outbox, not
    // the chosen file.
    EXPECT_EQ(path.rfind(outbox.string(), 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
  // A folder beeps; an oversized file beeps and nothing is copied.
  const size_t before = r.log.size();
  // One byte over 200 MiB; resize sets the length without the test writing that much data.
  const QString big = dir.path() + QStringLiteral("/big.bin");
  { QFile f(big); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); ASSERT_TRUE(f.resize(200LL * 1024 * 1024 + 1)); }
  const auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(outbox), std::filesystem::directory_iterator());
  };
  const auto inOutbox = count();
  r.pickers[0]({dir.path(), big});
  QApplication::processEvents();
  EXPECT_EQ(r.beeps, 2);
  EXPECT_EQ(r.log.size(), before);
  EXPECT_EQ(count(), inOutbox);

  // A drop while signed out is refused.
  r.s->accountState = 0;
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(files[0])});
  QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(r.view.get(), &drop);
  EXPECT_FALSE(drop.isAccepted());
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(r.view.get(), &enter);
  EXPECT_FALSE(enter.isAccepted());
  QApplication::processEvents();
  EXPECT_EQ(r.log.size(), before);
  // The same mime data is accepted once signed in, so the refusals above came from the account
  // state and not from the data.
  r.s->accountState = 2;
  QDragEnterEvent enterOk(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(r.view.get(), &enterOk);
  EXPECT_TRUE(enterOk.isAccepted());
  QDropEvent ok(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(r.view.get(), &ok);
  EXPECT_TRUE(ok.isAccepted());
  EXPECT_TRUE(r.waitFor([&] { return r.log.size() == before + 1; }));
}
