/*
 * Paints single pieces of the panel, such as rings, text, tiles and buttons, into small off-screen
 * images and judges the result by its pixels. A drawing test starts from a background-filled
 * canvas, lets PanelDraw paint through a QPainter, then samples points or counts pixels with
 * colour predicates. The symbol tests ask SymbolCache for bitmaps directly and watch its counters.
 */
#include "PanelDraw.h"
#include "PanelProbe.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>

using namespace panel;

namespace {

QImage canvas(int w = 200, int h = 200) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(colour::background);
  return img;
}

// The centre (100, 100) and radius 60 are repeated in onRing, so the two must change together.
QImage ring(double lv, double hold) {
  QImage img = canvas();
  SymbolCache cache;
  QPainter p(&img);
  PanelDraw(p, cache).drawRing(lv, hold, QPointF(100, 100), 60, kTeal);
  return img;
}

// The pixel on the ring at an angle measured clockwise from the top.
QColor onRing(const QImage& img, double degrees) {
  // Image y grows downwards, so the cosine is subtracted: 0 degrees gives (100, 40) and 90 degrees
  // gives (160, 100).
  const double a = degrees * M_PI / 180;
  return img.pixelColor(int(std::lround(100 + 60 * std::sin(a))),
                        int(std::lround(100 - 60 * std::cos(a))));
}

int tealPixels(const QImage& img) { return probe::countWhere(img, img.rect(), probe::tealish); }

}  // namespace

TEST(PanelRing, FillsClockwiseFromTheTop) {
  // The scale runs from -60 to 0, so -45 lights (60 - 45) / 60 = 0.25 of the circle, from 0 to 90
  // degrees.
  const QImage img = ring(-45, -90);  // a quarter
  EXPECT_TRUE(probe::tealish(onRing(img, 45))) << "upper right must be lit";
  EXPECT_FALSE(probe::tealish(onRing(img, -45))) << "upper left must stay dark";
  EXPECT_FALSE(probe::tealish(onRing(img, 180)));
  EXPECT_TRUE(probe::near(onRing(img, 180), colour::ringTrack, 12));
}

TEST(PanelRing, MinusSixtyIsEmptyAndZeroIsFull) {
  struct Case { double lv; bool anyArc; bool closed; };
  // -59.8 would be an arc of about 1.2 degrees, yet it must leave no teal. -30 lights half the
  // circle and stops short of 270 degrees; +3 looks as full as 0.
  const Case cases[] = {{-90, false, false}, {-60, false, false}, {-59.8, false, false},
                        {-30, true, false}, {0, true, true}, {+3, true, true}};
  for (const auto& c : cases) {
    const QImage img = ring(c.lv, -90);
    EXPECT_EQ(tealPixels(img) > 0, c.anyArc) << c.lv;
    EXPECT_EQ(probe::tealish(onRing(img, 270)), c.closed) << c.lv;  // nine o'clock
    if (!c.anyArc) {
      EXPECT_TRUE(probe::near(onRing(img, 90), colour::ringTrack, 12)) << c.lv;
    }
  }
}

TEST(PanelRing, HoldAtTheTopTurnsItRedAndItGlows) {
  // A level of -6 lights 324 degrees, so the point at 90 is on the arc in both pictures. Only the
  // hold decides the colour: -0.1 counts as the top, -0.2 does not.
  const QImage clipped = ring(-6, -0.1);
  EXPECT_TRUE(probe::reddish(onRing(clipped, 90)));
  const QImage fine = ring(-6, -0.2);
  EXPECT_TRUE(probe::tealish(onRing(fine, 90)));
  // The glow reaches past the 2-point stroke.
  const QColor beside = fine.pixelColor(100 + 60 + 4, 100);
  EXPECT_GT(beside.green(), colour::background.green() + 10);
  EXPECT_TRUE(probe::near(fine.pixelColor(100 + 60 + 30, 100), colour::background, 2));
}

TEST(PanelText, LongTextIsShortenedInTheMiddle) {
  QImage img = canvas(400, 40);
  const QFont f = makeFont(&img, 10, Weight::Medium);
  const QString text = QStringLiteral("ruvostream.com/s/2f9c41d7e0a8b6c35d14e9f7/?k=TAILEND");
  const QString shown = elideMiddle(text, f, &img, 120);
  EXPECT_TRUE(shown.startsWith(QStringLiteral("ruvo"))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("END"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_LE(QFontMetricsF(f, &img).horizontalAdvance(shown), 120);
  EXPECT_EQ(elideMiddle(QStringLiteral("short"), f, &img, 120), QStringLiteral("short"));

  // Drawn in a rectangle: one line, nothing right of or below it.
  SymbolCache cache;
  {
    QPainter p(&img);
    PanelDraw(p, cache).drawLine(text, QRectF(10, 10, 120, 14), f, colour::whiteText, false);
  }
  auto lit = [](const QColor& c) { return c.red() > 60; };
  // The text rectangle ends at x = 130 and y = 24; the dark areas checked next start at 132 and
  // 28, which leaves room for smoothing and descenders.
  EXPECT_GT(probe::countWhere(img, QRect(10, 10, 120, 16), lit), 20);
  EXPECT_EQ(probe::countWhere(img, QRect(132, 0, 268, 40), lit), 0);
  EXPECT_EQ(probe::countWhere(img, QRect(0, 28, 400, 12), lit), 0);
}

TEST(PanelSymbols, CacheKeepsOneBitmapPerSymbolAndTint) {
  SymbolCache cache;
  const QImage a = cache.tinted("mic", colour::teal);
  ASSERT_FALSE(a.isNull());
  EXPECT_EQ(a.size(), QSize(40, 40));  // twice the 20-point symbol
  cache.tinted("mic", colour::teal);
  EXPECT_EQ(cache.made(), 1);
  EXPECT_EQ(cache.size(), 1);
  cache.tinted("mic", colour::violet);
  EXPECT_EQ(cache.size(), 2);
  EXPECT_TRUE(cache.tinted("no.such.symbol", colour::teal).isNull());
  EXPECT_EQ(cache.size(), 2);
  EXPECT_EQ(SymbolCache::key("mic", colour::teal), QStringLiteral("mic|0.220|0.910|0.816|1.000"));

  // Only the symbol's pixels take the tint, with no other hue.
  int coloured = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QColor c = a.pixelColor(x, y);
      // Smoothed edge pixels are left out, and the count after the loop keeps an empty bitmap from
      // passing.
      if (c.alpha() < 250) continue;
      ++coloured;
      EXPECT_TRUE(probe::near(c, colour::teal, 2)) << x << "," << y;
    }
  EXPECT_GT(coloured, 40);
  EXPECT_EQ(a.pixelColor(0, 0).alpha(), 0);

  // The 65th distinct entry first empties the cache.
  SymbolCache full;
  // Keys keep three decimals per channel and neighbouring reds differ by about 0.004, so these
  // entries are distinct. Red 200 is a new key too.
  for (int i = 0; i < SymbolCache::kLimit; ++i) full.tinted("video", QColor(i, 0, 0));
  EXPECT_EQ(full.size(), SymbolCache::kLimit);
  full.tinted("video", QColor(200, 0, 0));
  EXPECT_EQ(full.size(), 1);
}

TEST(PanelSymbols, EverySymbolOfTheBoardDraws) {
  for (const char* name :
       {"mic", "mic.slash", "video", "rectangle.on.rectangle", "paperclip", "person.2"}) {
    SymbolCache cache;
    const QImage img = cache.tinted(name, colour::teal);
    ASSERT_FALSE(img.isNull()) << name;
    const int ink = probe::countWhere(img, img.rect(), [](const QColor& c) { return c.alpha() > 128; });
    EXPECT_GT(ink, 80) << name;
    EXPECT_LT(ink, 1000) << name;  // an outline, not a filled square
  }
}

TEST(PanelTile, UnknownSymbolKeepsFrameAndLabel) {
  QImage img = canvas(100, 120);
  SymbolCache cache;
  {
    QPainter p(&img);
    PanelDraw(p, cache).drawTile(QRectF(10, 10, 63.6, 102), "no.such.symbol", "File", kTeal, false);
  }
  // A block 62 high is centred in the tile's 102: 10 + floor(40 / 2) = 30. The symbol area then
  // starts at (30, 41) and the label row at y = 70.
  const double top = 10 + std::floor((102 - 62) / 2.0);
  const QRect symbolArea(int(10 + 31.8 - 11), int(top + 11), 22, 20);
  auto lit = [](const QColor& c) { return c.red() > 80; };
  EXPECT_EQ(probe::countWhere(img, symbolArea, lit), 0);
  EXPECT_GT(probe::countWhere(img, QRect(13, int(top + 40), 57, 14), lit), 10);
  EXPECT_TRUE(probe::near(img.pixelColor(10, 60), colour::panelEdge, 12));
  EXPECT_TRUE(probe::near(img.pixelColor(40, 30), colour::panelFill, 2));
}

TEST(PanelButton, FilledButtonGlowsAndTakesTheTint) {
  QImage img = canvas(200, 80);
  SymbolCache cache;
  {
    QPainter p(&img);
    PanelDraw(p, cache).drawButton(QRectF(40, 20, 86, 26), "Copy link", true, colour::teal);
  }
  // Both points are at mid-height, 4 pixels inside and 4 pixels outside the left edge at x = 40.
  EXPECT_TRUE(probe::near(img.pixelColor(44, 33), colour::teal, 4));
  EXPECT_GT(img.pixelColor(36, 33).green(), colour::background.green() + 8);  // glow
}
