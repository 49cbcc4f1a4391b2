/*
 * Checks what a press does at each place on the panel: which slot it calls, which menu it opens,
 * and what the lock screen changes. Most tests follow one path: fill the model, tick, render so
 * the hit rectangles exist, click, then compare the log or the open menu. Around that stand tests
 * of the inline menu's geometry, the view mode arithmetic, the size grip, the password dialog and
 * the A/B timeout. The last test holds slot calls back until the paint is over.
 */
#include "PanelRig.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>

namespace {

using Hits = RuvoStreamView::HitRects;

// One place to press and its expected outcome in both states. The point is a function because the
// rectangles are known only after that row's own panel has rendered; an empty outcome means the
// press does nothing.
struct Row {
  const char* name;
  std::function<QPointF(const Hits&)> at;
  const char* unlocked;  // the log, or "menu: <first row>"
  const char* locked;
};

QPointF centre(const QRectF& r) { return r.center(); }

// An open menu hides the log from the result; typing mode is added after the log entries.
std::string outcome(rig::Panel& r) {
  if (r.view->inlineMenu().isOpen()) return "menu: " + r.view->inlineMenu().row(0).title.toStdString();
  std::string s = r.joined();
  if (r.view->chatActive()) s += (s.empty() ? "" : "; ") + std::string("typing");
  return s;
}

// One fully bound model: every row of the dispatch has its rectangle drawn.
void fullModel(StreamStatus& s, bool locked) {
  s.talkKnown = true;
  s.micOn = true;
  // 2 means a reference is present, so the B tile chooses a side; with 0 it opens the reference
  // menu instead.
  s.abFlags = 2;
  s.onlineShareState = 2;
  s.shareLinkText = "https://ruvostream.com/s/abc";
  s.accountState = locked ? 0 : 2;
  s.savedEmail = "ann@example.com";
  // The first line is the chosen device id, empty for the system default; each later line is an
  // id, a tab and a name. Here m1 is both chosen and listed.
  s.setMicBlob("m1\nm1\tMic One\n");
  s.setOutBlob("o1\no1\tOut One\n");
  // Each listener line is id:muted, a tab and the name, so 7:1 is listener 7, muted.
  s.setPeopleBlob("\n7:1\tAnna\n");
}

}  // namespace

TEST(PanelPointer, DispatchRowsLockedAndUnlocked) {
  const Row rows[] = {
      {"header region", [](const Hits&) { return QPointF(60, 22); }, "menu: RuvoStream 1.0",
       "menu: RuvoStream 1.0"},
      {"chat field", [](const Hits&) { return QPointF(100, 487); }, "typing", ""},
      {"chat pop-out", [](const Hits&) { return QPointF(356, 487); }, "openChatWindow", ""},
      {"chat clip", [](const Hits&) { return QPointF(386, 487); }, "pickFile", ""},
      {"grip in the app", [](const Hits&) { return QPointF(605, 505); }, "", ""},
      {"sign in", [](const Hits& h) { return h.sign.isEmpty() ? QPointF(182, 261) : centre(h.sign); },
       "", "signIn ann@example.com pw"},
      {"browser", [](const Hits&) { return QPointF(182, 300); }, "menu: System Default", "browser 0"},
      {"create", [](const Hits& h) { return centre(h.create); }, "", "browser 1"},
      {"sign out", [](const Hits& h) { return centre(h.signOut); }, "signOut", ""},
      {"stop", [](const Hits& h) { return centre(h.stop); }, "setOnlineShare 0", ""},
      {"share", [](const Hits& h) { return centre(h.share); }, "setOnlineShare 1", ""},
      {"file tile", [](const Hits& h) { return centre(h.file); }, "pickFile", ""},
      {"password", [](const Hits& h) { return centre(h.pw); }, "changePassword secret", ""},
      {"talk", [](const Hits& h) { return centre(h.talk); }, "setTalk 0",
       "signIn ann@example.com pw"},  // under the lock the sign-in button lies there
      {"screen", [](const Hits& h) { return centre(h.view); }, "menu: Share DAW Window", ""},
      {"camera", [](const Hits& h) { return centre(h.cams); }, "chooseViewMode 3", ""},
      {"output", [](const Hits& h) { return centre(h.out); }, "menu: System Default", ""},
      {"A tile", [](const Hits& h) { return centre(h.abA); }, "chooseSide 0", ""},
      {"B tile", [](const Hits& h) { return centre(h.abB); }, "chooseSide 1", ""},
      {"listeners", [](const Hits& h) { return centre(h.people); }, "menu: Mute a listener's mic", ""},
      {"A line", [](const Hits& h) { return centre(h.srcAB); }, "popUpSourceMenu", ""},
      {"B line", [](const Hits& h) { return centre(h.ref); }, "popUpRefMenu", ""},
      {"microphone", [](const Hits& h) { return centre(h.mic); }, "menu: System Default",
       "browser 0"},  // and the browser button here
      {"nothing", [](const Hits&) { return QPointF(300, 40); }, "", ""},
  };
  for (bool locked : {false, true}) {
    for (const Row& row : rows) {
      // A new panel for each row, so a menu, typing mode or log entry from one press cannot reach
      // the next.
      rig::Panel r(false, [&](StreamStatus& s) { fullModel(s, false); });
      r.bindAll();
      // The spaces around the text must be gone from the logged "changePassword secret".
      r.passwordAnswer = {1, "  secret  "};
      // Drawn unlocked first, so the board's rectangles stand behind the lock.
      r.tick();
      r.render();
      if (locked) {
        r.s->accountState = 0;
        r.tick();
        r.view->emailField()->setText("ann@example.com");
        r.view->passField()->setText("pw");
        r.render();
      }
      ASSERT_EQ(r.view->locked(), locked);
      // Under the lock, the board's rectangles are still those of the unlocked drawing, so these
      // presses land where a control used to be and must reach only what the lock screen has
      // there.
      const QPointF at = row.at(r.view->hits());
      r.click(at);
      EXPECT_EQ(outcome(r), locked ? row.locked : row.unlocked)
          << row.name << (locked ? " (locked)" : "") << " at " << at.x() << "," << at.y();
    }
  }
}

TEST(PanelPointer, OpenMenuTakesTheClickAndTypingModeEndsElsewhere) {
  rig::Panel r(false, [](StreamStatus& s) { fullModel(s, false); });
  r.bindAll();
  r.tick();
  r.render();
  // A copy, so the points stay the same whatever the view does to its own rectangles later.
  const Hits h = r.view->hits();
  r.click(centre(h.people));
  ASSERT_TRUE(r.view->inlineMenu().isOpen());
  r.click(centre(h.talk));  // under or beside the menu: it only closes
  EXPECT_FALSE(r.view->inlineMenu().isOpen());
  EXPECT_EQ(r.joined(), "");
  r.click(QPointF(100, 487));
  EXPECT_TRUE(r.view->chatActive());
  // Unlike the press that closed the menu, this one does two things: it ends typing mode and still
  // works the talk button.
  r.click(centre(h.talk));
  EXPECT_FALSE(r.view->chatActive());
  EXPECT_EQ(r.joined(), "setTalk 0");
}

TEST(PanelPointer, MenusChooseWhatTheirRowsSay) {
  // setup changes the full model before the view is built. row counts separators too, and titles
  // lists all rows joined by "|".
  struct Case {
    const char* name;
    std::function<void(StreamStatus&)> setup;
    std::function<QRectF(const Hits&)> opener;
    int row;
    const char* log;
    const char* titles;
  };
  const Case cases[] = {
      {"muted listener 7 unmutes", [](StreamStatus& s) { s.setPeopleBlob("\n7:1\tAnna\n9:0\tBen\n"); },
       [](const Hits& h) { return h.people; }, 1, "muteListener 7 0",
       "Mute a listener's mic|✓🔇  Anna|Ben"},
      {"nobody listening", [](StreamStatus& s) { s.setPeopleBlob(""); },
       [](const Hits& h) { return h.people; }, 1, "", "Mute a listener's mic|Nobody is listening yet"},
      {"3-channel output offers one pair", [](StreamStatus& s) { s.setOutBlob("three|out=1\nthree\tCard\n"); },
       [](const Hits& h) { return h.out; }, 2, "chooseOutput three|out=1",
       "System Default|✓Card|✓Outputs 1–2"},
      {"4-channel output offers two pairs", [](StreamStatus& s) { s.setOutBlob("\nfour\tCard\n"); },
       [](const Hits& h) { return h.out; }, 3, "chooseOutput four|out=3",
       "✓System Default|Card|Outputs 1–2|Outputs 3–4"},
      {"3-channel input offers three inputs", [](StreamStatus& s) { s.setMicBlob("\nthree\t\n"); },
       [](const Hits& h) { return h.mic; }, 4, "chooseMic three|in=3",
       "✓System Default|Microphone|Input 1|Input 2|Input 3"},
      {"heading of a submenu cannot be chosen", [](StreamStatus& s) { s.setMicBlob("\nthree\tCard\n"); },
       [](const Hits& h) { return h.mic; }, 1, "", "✓System Default|Card|Input 1|Input 2|Input 3"},
      {"screen menu while sharing the screen", [](StreamStatus& s) { s.viewMode = 2 | 4; },
       [](const Hits& h) { return h.view; }, 3, "chooseViewMode 2",
       "Share DAW Window|✓Share Entire Screen|─|Stop Sharing Screen"},
  };
  for (const Case& c : cases) {
    rig::Panel r(false, [&](StreamStatus& s) {
      fullModel(s, false);
      c.setup(s);
    });
    r.bindAll();
    r.tick();
    r.render();
    const QRectF opener = c.opener(r.view->hits());
    r.click(opener.center());
    const panel::InlineMenu& m = r.view->inlineMenu();
    ASSERT_TRUE(m.isOpen()) << c.name;
    std::string titles;
    for (int i = 0; i < m.rowCount(); ++i) {
      if (i) titles += "|";
      titles += m.row(i).separator ? "─" : (m.row(i).checked ? "✓" : "") + m.row(i).title.toStdString();
    }
    EXPECT_EQ(titles, c.titles) << c.name;
    // Adds up the rows above the wanted one. For row 3 of the screen menu that is 4 + 22 + 22 + 9
    // = 57, and 11 more reaches the middle of the row.
    double y = m.rect().top() + 4;
    for (int i = 0; i < c.row; ++i) y += m.row(i).separator ? 9 : 22;
    r.click(QPointF(m.rect().left() + 30, y + 11));
    // The menu closes even when the row is a heading or a notice that chooses nothing.
    EXPECT_FALSE(m.isOpen()) << c.name;
    EXPECT_EQ(r.joined(), c.log) << c.name;
    if (std::string(c.name) == "screen menu while sharing the screen") {
      EXPECT_EQ(r.s->viewMode.load(), 4) << "stopping keeps the camera bit";
    }
  }
}

TEST(PanelMenu, GeometryAndRows) {
  // At 6 per letter, "Item 0" needs 36 + 44 = 80, so the cases below all show the minimum width of
  // 120.
  auto width = [](const QString& t) { return 6.0 * t.size(); };
  auto items = [](int n, bool withSeparator) {
    std::vector<panel::MenuItem> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      v[size_t(i)].title = QStringLiteral("Item %1").arg(i);
      v[size_t(i)].action = [](const panel::MenuItem&) {};
    }
    if (withSeparator) v.insert(v.begin() + 1, panel::MenuItem::separatorItem());
    return v;
  };
  struct Case { const char* name; QPointF click; int n; bool sep; QRectF want; };
  const QRectF bounds(0, 0, 620, 516);
  // Heights are 22 per item, 9 per separator and 8 of padding: 74, 83 and 492. The menu starts 4
  // below the click (104) or ends 4 above it (480 - 4 - 83 = 393), and keeps 6 from the edge (620
  // - 6 - 120 = 494).
  const Case cases[] = {
      {"opens below, right of the click", QPointF(100, 100), 3, false, QRectF(100, 104, 120, 74)},
      {"moves left at the right edge", QPointF(600, 100), 3, false, QRectF(494, 104, 120, 74)},
      {"opens above in the lower part", QPointF(100, 480), 3, true, QRectF(100, 393, 120, 83)},
      {"never above the top", QPointF(100, 60), 22, false, QRectF(100, 6, 120, 492)},
  };
  for (const Case& c : cases) {
    panel::InlineMenu m;
    m.open(items(c.n, c.sep), c.click, bounds, width);
    EXPECT_EQ(m.rect(), c.want) << c.name;
  }
  // Widest title + 44 + 14 per indent, rounded up.
  panel::InlineMenu m;
  // The shorter submenu title decides the width because of its indent: 114.95 + 44 + 14 = 172.95,
  // so 173, against 121 + 44 = 165 for its parent.
  std::vector<panel::MenuItem> v(1);
  v[0].title = QString(20, QLatin1Char('x'));
  v[0].submenu.resize(1);
  v[0].submenu[0].title = QString(19, QLatin1Char('y'));
  v[0].submenu[0].action = [](const panel::MenuItem&) {};
  m.open(v, QPointF(10, 10), bounds, [](const QString& t) { return 6.05 * t.size(); });
  EXPECT_EQ(m.rect().width(), std::ceil(6.05 * 19 + 44 + 14));
  EXPECT_EQ(m.indent(1), 1);
  // Rows: top padding 4, items 22, separators 9; a separator or the padding is no row.
  m.open(items(2, true), QPointF(100, 100), bounds, width);
  const double top = m.rect().top();
  struct Hit { double y; int row; };
  // Each row owns its top edge but not its bottom one: 4 up to 26 is row 0, 26 up to 35 the
  // separator, 35 up to 57 row 2.
  for (const Hit& h : {Hit{top + 2, -1}, Hit{top + 4, 0}, Hit{top + 25.9, 0}, Hit{top + 26, -1},
                       Hit{top + 35, 2}, Hit{top + 56.9, 2}, Hit{top + 57, -1}})
    EXPECT_EQ(m.rowAt(QPointF(m.rect().left() + 10, h.y)), h.row) << h.y - top;
  EXPECT_TRUE(m.hoverAt(QPointF(m.rect().left() + 10, top + 10)));
  EXPECT_EQ(m.hover(), 0);
  EXPECT_TRUE(m.hoverAt(QPointF(m.rect().left() + 10, top + 30)));  // a separator clears it
  EXPECT_EQ(m.hover(), -1);
}

TEST(PanelMenu, PickViewArithmetic) {
  struct Case { int mode; int tag; bool changed; int want; };
  // Tags 1 and 2 exclude each other and a second pick turns them off, unless another display was
  // chosen: 6 with tag 2 then stays 6. Tag 3 flips bit 4 alone, and bit 4 survives the other two:
  // 5 with tag 2 gives 6.
  const Case cases[] = {
      {1, 0, false, 0},    {5, 3, false, 1},  {1, 3, false, 5},  {1, 1, false, 0},
      {5, 1, false, 4},    {5, 2, false, 6},  {2, 2, false, 0},  {6, 2, true, 6},
      {0, 2, false, 2},    {4, 1, false, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RuvoStreamView::nextViewMode(c.mode, c.tag, c.changed), c.want)
        << c.mode << " tag " << c.tag << (c.changed ? " other display" : "");
}

TEST(PanelPointer, GripScaleIsClampedAndSaved) {
  struct Case { const char* name; QPointF move; double want; };
  // Each direction is measured against the design size of 620 by 516: 62 / 620 adds 0.1, and 129 /
  // 516 adds 0.25, which beats 10 / 620.
  const Case cases[] = {
      {"62 right and 10 down", QPointF(62, 10), 1.1},
      {"down wins over a smaller right", QPointF(10, 129), 1.25},
      {"far left stops at 0.6", QPointF(-2000, 0), 0.6},
      {"far down stops at 2.0", QPointF(0, 5000), 2.0},
  };
  for (const Case& c : cases) {
    // Plugin mode, because the grip does nothing in the app.
    rig::Panel r(true);
    r.tick();
    r.render();
    r.click(QPointF(605, 505));
    const QPointF start(1000, 500);
    // The press was sent with its own global point; the drag starts from where it was.
    r.mouse(QEvent::MouseMove, QPointF(r.widgetPoint(QPointF(605, 505))) + c.move);
    r.mouse(QEvent::MouseButtonRelease, QPointF(r.widgetPoint(QPointF(605, 505))) + c.move);
    (void)start;
    EXPECT_NEAR(r.view->scale(), c.want, 1e-9) << c.name;
    EXPECT_EQ(r.view->width(), int(std::lround(620 * c.want))) << c.name;
    // One save for the whole drag, not one for each move.
    ASSERT_EQ(r.saved.size(), 1u) << c.name;
    EXPECT_NEAR(r.saved[0], c.want, 1e-9) << c.name;
  }
  rig::Panel r(true);
  r.view->applyScale(1.7);
  r.tick();
  r.click(QPointF(605, 505), true);
  EXPECT_EQ(r.view->scale(), 1.0);
  // A double click on the grip returns to 1.0 and saves it; applyScale(1.7) saved nothing.
  EXPECT_EQ(r.saved, std::vector<double>{1.0});
}

TEST(PanelPointer, PasswordDialogAnswers) {
  struct Case { std::pair<int, QString> answer; bool wasSet; std::string log; bool nowSet; };
  // Blank text is ignored, 70 letters are cut to 64, code 2 clears the password by sending an
  // empty one, and code 0 changes nothing even with text present.
  const Case cases[] = {
      {{1, QStringLiteral("   ")}, false, "", false},
      {{1, QString(70, QLatin1Char('p'))}, false, "changePassword " + std::string(64, 'p'), true},
      {{2, QString()}, true, "changePassword ", false},
      {{0, QStringLiteral("x")}, true, "", true},
  };
  for (const Case& c : cases) {
    rig::Panel r(false, [&](StreamStatus& s) { s.passwordSet = c.wasSet; });
    r.bindAll();
    r.passwordAnswer = c.answer;
    r.tick();
    r.render();
    r.click(r.view->hits().pw.center());
    EXPECT_EQ(r.joined(), c.log);
    EXPECT_EQ(r.s->passwordSet.load(), c.nowSet);
  }
}

TEST(PanelAB, PendingSideFallsBackAfterOneAndAHalfSeconds) {
  rig::Panel r(false, [](StreamStatus& s) { s.abFlags = 2; });
  r.bindAll();
  r.tick();
  r.render();
  r.click(r.view->hits().abB.center());
  EXPECT_EQ(r.view->abPending(), 1);
  // The bound slot only logs, so nothing confirms the choice. After 1.0 s it is still pending; at
  // 1.6 s, past the limit, the next render drops it.
  r.t += 1.0;
  r.render();
  EXPECT_EQ(r.view->abPending(), 1);
  r.t += 0.6;
  r.render();
  EXPECT_EQ(r.view->abPending(), -1);
  // Without a reference the B tile opens the host's reference menu, never chooseSide.
  rig::Panel n(false, [](StreamStatus& s) { s.abFlags = 0; });
  n.bindAll();
  n.tick();
  n.render();
  n.click(n.view->hits().abB.center());
  EXPECT_EQ(n.joined(), "popUpRefMenu");
  // Without the host's menu the B line opens the panel's own reference menu.
  rig::Panel m(false, [](StreamStatus& s) { s.abFlags = 2; });
  m.bindAll();
  m.s->popUpRefMenu = nullptr;
  m.tick();
  m.render();
  m.click(m.view->hits().ref.center());
  ASSERT_TRUE(m.view->inlineMenu().isOpen());
  const auto& menu = m.view->inlineMenu();
  ASSERT_EQ(menu.rowCount(), 3);
  EXPECT_EQ(menu.row(0).title.toStdString(), "None");
  EXPECT_TRUE(menu.row(1).separator);
  EXPECT_EQ(menu.row(2).title.toStdString(), "Play something in Spotify, Music or a browser");
  // The hint is shown as a row but cannot be chosen.
  EXPECT_FALSE(menu.row(2).active());
}

// The app's slots take the model's locks; a paint never calls one, they run after it.
TEST(PanelView, SlotsRunAfterThePaintNeverInsideIt) {
  rig::Panel r;
  r.bindAll();
  int names = 0;
  r.s->sourceName = [&names] { ++names; return std::string("Reaper"); };
  r.tick();
  r.render();
  r.click(r.view->hits().share.center());  // not live yet: copy once it is
  EXPECT_EQ(r.joined(), "setOnlineShare 1");
  r.log.clear();
  r.s->shareLinkText = "https://ruvostream.com/s/abc";
  r.s->onlineShareState = 2;
  // Starts the count again, so it covers the paint alone and not the click before it.
  names = 0;
  r.render();
  EXPECT_EQ(names, 0);
  EXPECT_EQ(r.joined(), "");
  // The paint only queued the work; running the events now calls the slot a second time and copies
  // the link.
  QApplication::processEvents();
  EXPECT_EQ(r.joined(), "setOnlineShare 1");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "https://ruvostream.com/s/abc");
}
