/*
 * Exercises the whole stream view against a model the tests write to and a clock they move by
 * hand. Each tick reads the model, updates meters, link and code, and records whether it asks for
 * a full redraw, a partial one or none. Rendering paints into an image and also stores the
 * rectangles that clicks are matched with, so the hit checks follow a render. Tests therefore
 * change the model, tick, render if needed, and then compare pixels, rectangles or counters.
 */
#include "PanelProbe.h"
#include "RuvoStreamView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The callbacks capture this, so a Rig must stay where it was built and not be moved. The view is
// declared last and is thus destroyed first, while the clock and the launch list still exist.
struct Rig {
  double t = 500;
  std::vector<std::string> launches;
  std::shared_ptr<StreamStatus> s = std::make_shared<StreamStatus>();
  std::unique_ptr<RuvoStreamView> view;

  Rig() {
    s->connected = true;
    s->localLink = "http://192.168.1.20:9420";
    RuvoStreamView::Options o;
    o.clock = [this] { return t; };
    o.test = [](const std::string&) { return false; };
    o.launchApp = [this](const std::string& id) { launches.push_back(id); };
    o.savedScale = [] { return std::optional<double>(); };
    view = std::make_unique<RuvoStreamView>(s, o);
  }
  // Time moves on after the view has ticked, so dt is the gap before the next tick, not the one
  // before this tick. A long step needs a further tick to take effect.
  void tick(double dt = 1.0 / 30) {
    view->tick();
    t += dt;
  }
  // An empty region means the whole view. The image starts black each time, so a partial region
  // leaves the rest black.
  QImage render(const QRegion& region = {}) {
    QImage img(view->size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    view->render(&img, QPoint(), region);
    return img;
  }
};

char ask(RuvoStreamView::Ask a) {
  return a == RuvoStreamView::Ask::Full ? 'F' : a == RuvoStreamView::Ask::Partial ? 'p' : '.';
}

}  // namespace

TEST(PanelTick, RedrawCadence) {
  struct Case { const char* name; int viewMode; bool locked; const char* pattern; };
  // One character per tick: F full, p the two partial rectangles, . nothing.
  const Case cases[] = {
      {"not sharing", 0, false, "pppppppFpppppppFpppppppF"},
      {"camera only", 4, false, "pppppppFpppppppFpppppppF"},
      {"sharing the DAW window", 1, false, "..p..p..p..p..p..p..p..F"},
      {"sharing the screen", 2 | 4, false, "..p..p..p..p..p..p..p..F"},
      {"sign-in screen up", 1, true, "FFFFFFFFFFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.s->viewMode = c.viewMode;
    if (c.locked) r.s->signIn = [](std::string, std::string) {};
    std::string got;
    for (int i = 0; i < 24; ++i) {
      r.tick();
      got += ask(r.view->lastAsk());
    }
    EXPECT_EQ(got, c.pattern) << c.name;
    EXPECT_EQ(r.view->locked(), c.locked) << c.name;
  }
}

TEST(PanelTick, ShownWindowGetsAFullRedrawEverySecond) {
  Rig r;
  r.s->viewMode = 1;
  r.view->show();
  QApplication::processEvents();  // the first paint notes its time
  std::string got;
  for (int i = 0; i < 40; ++i) {
    r.tick();
    got += ask(r.view->lastAsk());
  }
  // No paint runs in between, so 1 s after the last one a full redraw is asked for and
  // counts as the new drawing time.
  EXPECT_EQ(got.substr(0, 24), "..p..p..p..p..p..p..p..F") << got;
  // The view was painted at 500, and the tick at index 30 runs at about 501. The sum of thirty
  // steps of 1/30 can land just below that, so index 31 is accepted too. With the one at index 23
  // this makes two full redraws.
  EXPECT_TRUE(got[30] == 'F' || got[31] == 'F') << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), 'F'), 2) << got;
  r.view->hide();
}

TEST(PanelTick, MetersTakeThePeaksFromTheModel) {
  Rig r;
  r.s->leftPeak = 1.0f;
  r.s->rightPeak = 0.1f;
  r.tick();
  EXPECT_FLOAT_EQ(r.s->leftPeak.load(), 0) << "taken by exchange";
  EXPECT_FLOAT_EQ(r.view->meter(0).lv, 0);
  EXPECT_FLOAT_EQ(r.view->meter(1).lv, -20);
  // The peak was reset to 0 by the first tick, so these ticks see silence and the level falls by
  // 1.3 dB each.
  for (int i = 0; i < 30; ++i) r.tick();
  EXPECT_NEAR(r.view->meter(0).lv, -39, 1e-3);
  EXPECT_FLOAT_EQ(r.view->meter(0).hold, 0);
  // So small a peak counts as -90 dB, below the present level, and does not stop the fall: -39 -
  // 1.3 = -40.3.
  r.s->leftPeak = 0.00001f;
  r.tick();
  EXPECT_NEAR(r.view->meter(0).lv, -40.3, 1e-3);
}

TEST(PanelTick, LinkAndQrFollowTheModelEveryTwoSeconds) {
  Rig r;
  r.tick();
  EXPECT_EQ(r.view->qrBuilds(), 1) << "the first tick builds the code";
  EXPECT_GT(r.view->qr().n, 0);
  EXPECT_EQ(r.view->url().value_or(""), "http://192.168.1.20:9420");
  // These ticks cover about 6.7 s and so several looks at the model, none of which may encode the
  // same link again.
  for (int i = 0; i < 200; ++i) r.tick();
  EXPECT_EQ(r.view->qrBuilds(), 1) << "the same link is not encoded again";

  {
    // The lock ends with this block, before the next tick, because a std::mutex cannot be taken
    // twice by one thread.
    std::lock_guard<std::mutex> lock(r.s->modelMutex);
    r.s->localLink = "http://10.0.0.7:9420";
  }
  // The last look was at about 506. This tick runs at 506.7 and the next at 507.7, both too early;
  // the third, at 508.7, finds the new link.
  r.tick(1.0);
  EXPECT_EQ(r.view->url().value_or(""), "http://192.168.1.20:9420") << "within 2 s of the last look";
  r.tick(1.0);
  r.tick();
  EXPECT_EQ(r.view->qrFor().value_or(""), "http://10.0.0.7:9420");
  EXPECT_EQ(r.view->qrBuilds(), 2);

  r.s->connected = false;
  r.tick(2.1);
  r.tick();
  EXPECT_FALSE(r.view->url().has_value());
  EXPECT_FALSE(r.view->qrFor().has_value());
  EXPECT_EQ(r.view->qr().n, 0);
  EXPECT_TRUE(r.launches.empty()) << "the app's own view never launches the app";
}

TEST(PanelTick, PluginViewLaunchesTheMissingAppThreeTimes) {
  Rig r;
  r.s->connected = false;
  r.s->appBundleId = "audio.ruvostream.app";
  // About ten looks find the app missing, but the launches stop after three.
  for (int i = 0; i < 30 * 20; ++i) r.tick();  // 20 s, a look every 2 s
  EXPECT_EQ(r.launches.size(), 3u);
  r.s->connected = true;
  r.tick(2.1);
  r.tick();
  EXPECT_EQ(r.view->launchTries(), 0);
  r.s->connected = false;
  // Three seconds hold just one more look, so one launch is added to the earlier three.
  for (int i = 0; i < 30 * 3; ++i) r.tick();
  EXPECT_EQ(r.launches.size(), 4u) << "a reconnect resets the count";
}

// The level column's partial redraw leaves the right column as it was, and its buttons
// and tiles stay where the last full pass put them.
TEST(PanelBoard, PartialRedrawLeavesTheRightColumnUntouched) {
  // At 1.25 some edges fall between pixels, for example 230 * 1.25 = 287.5, so the rounding of the
  // areas is tested too.
  for (double scale : {1.0, 1.25, 2.0}) {
    Rig r;
    r.view->setScale(scale);
    r.s->setOnlineShare = [](bool) {};
    r.s->offerFile = [](std::string) {};
    r.s->chooseViewMode = [](int32_t) {};
    r.s->viewMode = 0;
    r.tick();
    QImage img = r.render();
    // QImage shares its pixels until one copy is written to, so painting on img later leaves this
    // picture as it was.
    const QImage before = img;
    const QRectF notLive = r.view->hits().share;
    EXPECT_EQ(notLive, QRectF(262, 169, 326, 32));
    const int passes = r.view->rightColumnPasses();

    // Now live with a listener and sound: both columns would change.
    r.s->onlineShareState = 2;
    {
      std::lock_guard<std::mutex> lock(r.s->modelMutex);
      r.s->shareLinkText = "https://ruvostream.com/s/abc/?k=1";
    }
    r.s->listenerCount = 1;
    r.s->leftPeak = 0.5f;
    r.tick();
    ASSERT_EQ(r.view->lastAsk(), RuvoStreamView::Ask::Partial);
    QRegion partial;
    partial += r.view->toWidget(QRectF(0, 46, 230, 294));
    partial += r.view->toWidget(QRectF(279, 0, 341, 46));
    {
      // Painting goes onto the existing picture, since Rig::render would start from black and the
      // right column could not be compared.
      QPainter p(&img);
      r.view->render(&p, QPoint(), partial);
    }
    EXPECT_EQ(r.view->rightColumnPasses(), passes) << scale;
    EXPECT_EQ(r.view->hits().share, notLive) << "kept for clicks";
    const QRect right = r.view->toWidget(QRectF(231, 46, 389, 294));
    EXPECT_EQ(img.copy(right), before.copy(right)) << scale;
    const QRect level = r.view->toWidget(QRectF(0, 46, 230, 294));
    EXPECT_NE(img.copy(level), before.copy(level)) << scale;

    // The bounding box of the same region would have covered the right column.
    r.render(QRegion(partial.boundingRect()));
    EXPECT_EQ(r.view->rightColumnPasses(), passes + 1);
    EXPECT_EQ(r.view->hits().share, QRectF(444, 172, 86, 26));
  }
}

TEST(PanelBoard, HitRectanglesFollowTheSlots) {
  Rig r;
  r.s->talkKnown = true;
  r.tick();
  r.render();
  EXPECT_EQ(r.view->hits().mic, QRectF(20, 298, 190, 20));
  EXPECT_TRUE(r.view->hits().out.isNull()) << "no chooseOutput slot";
  EXPECT_TRUE(r.view->hits().people.isNull()) << "no muteListener slot";
  EXPECT_EQ(r.view->hits().talk, QRectF(250, 220, 63.6, 102));
  r.s->chooseOutput = [](std::string) {};
  r.s->muteListener = [](int32_t, bool) {};
  r.render();
  EXPECT_EQ(r.view->hits().out, QRectF(20, 318, 190, 20));
  // Five tiles of 63.6 with gaps of 8 start at 250, so the last one begins at 250 + 4 * 71.6 =
  // 536.4.
  EXPECT_EQ(r.view->hits().people, QRectF(536.4, 220, 63.6, 102));
}

// Edges found in the picture sit where the design puts them, within a pixel.
TEST(PanelBoard, LayoutMatchesTheDesignAtScaleOneAndTwo) {
  for (double s : {1.0, 2.0}) {
    Rig r;
    r.view->setScale(s);
    r.s->talkKnown = true;
    r.s->chooseViewMode = [](int32_t) {};
    r.s->offerFile = [](std::string) {};
    r.s->muteListener = [](int32_t, bool) {};
    r.tick();
    const QImage img = r.render();
    auto px = [&](double v) { return int(std::lround(v * s)); };
    using probe::near;
    namespace c = panel::colour;
    EXPECT_TRUE(near(img.pixelColor(px(10), px(45)), c::rule, 1)) << s;
    EXPECT_TRUE(near(img.pixelColor(px(230), px(300)), c::rule, 1)) << s;
    EXPECT_TRUE(near(img.pixelColor(px(10), px(340)), c::rule, 1)) << s;
    EXPECT_TRUE(near(img.pixelColor(px(10), px(44)), c::background, 1)) << s;

    auto notBackground = [](const QColor& col) { return !near(col, c::background, 3); };
    // Scans one row to the right from a start in design units and takes the first matching pixel
    // as the edge. The start must lie before the wanted edge and beyond any earlier match.
    auto expectEdge = [&](double y, double from, double edge, const char* what,
                          const std::function<bool(const QColor&)>& pred) {
      const int x = probe::firstInRow(img, px(y), px(from), img.width(), pred);
      EXPECT_NEAR(x, edge * s, 1.0) << what << " at scale " << s;
    };
    expectEdge(95, 240, 250, "phone panel", notBackground);
    expectEdge(175, 240, 250, "link panel", notBackground);
    // The backing lies on the phone panel, which already differs from the background, so only its
    // brightness can mark the edge.
    expectEdge(95, 252, 260, "QR backing", [](const QColor& col) { return col.red() > 200; });
    const double tiles[] = {250, 321.6, 393.2, 464.8, 536.4};
    double from = 240;
    for (double x : tiles) {
      expectEdge(300, from, x, "tile", notBackground);
      // The next scan starts 1 unit into the gap of 8, or it would stop at once on the tile just
      // found.
      from = x + 63.6 + 1;
    }
    // The scan starts at 28 because the ticks near 24 would match first; the inner one starts at
    // 34, past the outer ring.
    expectEdge(154, 28, 30, "outer ring", notBackground);
    expectEdge(154, 34, 42, "inner ring", notBackground);
    // The ticks beside the rings.
    EXPECT_TRUE(near(img.pixelColor(px(24), px(153.5)), c::tick, 2)) << s;
    EXPECT_TRUE(near(img.pixelColor(px(205), px(153.5)), c::tick, 2)) << s;
  }
}

TEST(PanelView, PluginEditorTakesTheSavedScale) {
  struct Case { const char* bundle; std::optional<double> saved; QSize size; };
  // Only a view with a bundle id uses the saved scale. 0.6 gives 516 * 0.6 = 309.6, rounded to
  // 310, and 2.5 is out of range and falls back to scale 1 instead of being cut to the limit.
  const Case cases[] = {{nullptr, 1.5, QSize(620, 516)},
                        {"audio.ruvostream.app", 1.5, QSize(930, 774)},
                        {"audio.ruvostream.app", 0.6, QSize(372, 310)},
                        {"audio.ruvostream.app", 2.5, QSize(620, 516)},
                        {"audio.ruvostream.app", std::nullopt, QSize(620, 516)}};
  for (const auto& c : cases) {
    auto s = std::make_shared<StreamStatus>();
    s->appBundleId = c.bundle;
    RuvoStreamView::Options o;
    o.test = [](const std::string&) { return false; };
    o.launchApp = [](const std::string&) {};
    o.savedScale = [&] { return c.saved; };
    RuvoStreamView v(s, o);
    EXPECT_EQ(v.size(), c.size) << (c.bundle ? c.bundle : "app") << " " << c.saved.value_or(0);
  }
}

// A main thread blocked for half a second shows up in the stall log with the time the
// tick came late, minus its own period.
TEST(PanelTick, LateTickIsLoggedAsAStall) {
  Rig r;
  r.tick();
  // The first tick has already moved the clock by 1/30, so this makes the gap exactly 0.5 s. Less
  // the period of 33.3 ms, that leaves the 467 ms looked for in the log.
  r.t += 0.5 - 1.0 / 30;
  r.tick();
  // XDG_STATE_HOME must be set for the test run, as a std::string cannot be built from a null
  // pointer.
  const std::string path = std::string(std::getenv("XDG_STATE_HOME")) + "/RuvoStream/RuvoStream Plugin.log";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("  main thread busy between ticks took 467 ms\n"), std::string::npos)
      << text.str();
}
