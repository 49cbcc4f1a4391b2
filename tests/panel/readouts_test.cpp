/*
 * Checks the values and texts behind the panel without drawing anything. LevelMeter is fed peaks
 * with explicit times, so its rise, fall and hold can be followed tick by tick. The remaining
 * tests use tables of inputs and expected results for plain functions that turn model state into
 * display strings or a meter value, with the edge cases of each among the rows.
 */
#include "PanelReadouts.h"

#include <gtest/gtest.h>

#include <vector>

using namespace panel;

TEST(PanelMeter, RisesAtOnceFallsPerTickAndHolds) {
  LevelMeter m;
  double t = 100;
  m.take(0, t);
  EXPECT_FLOAT_EQ(m.lv, -90);
  m.take(1.0f, t);
  EXPECT_FLOAT_EQ(m.lv, 0);
  EXPECT_FLOAT_EQ(m.hold, 0);
  // Thirty silent ticks lower the level by 1.3 dB each, 39 dB in all. With the next twelve, 42
  // ticks or 1.4 s have passed, and the hold starts to fall only on the tick after that, by 1.5 dB
  // each time.
  for (int i = 0; i < 30; ++i) m.take(0, t += 1.0 / 30);
  EXPECT_NEAR(m.lv, -39, 1e-3);
  EXPECT_FLOAT_EQ(m.hold, 0) << "the hold stays 1.4 s";
  for (int i = 0; i < 12; ++i) m.take(0, t += 1.0 / 30);  // 1.4 s after the peak
  EXPECT_FLOAT_EQ(m.hold, 0);
  m.take(0, t += 1.0 / 30);
  EXPECT_FLOAT_EQ(m.hold, -1.5);
  m.take(0, t += 1.0 / 30);
  EXPECT_FLOAT_EQ(m.hold, -3);
  m.take(0.5f, t += 1.0 / 30);  // -6 dB: below the hold, which keeps falling
  EXPECT_FLOAT_EQ(m.hold, -4.5);
  m.take(0.9f, t += 1.0 / 30);  // above it: caught at once
  EXPECT_NEAR(m.hold, -0.915, 0.001);
}

TEST(PanelMeter, PeakToDecibels) {
  // The result is 20 * log10(peak), but a peak of 0.00001 or less gives -90. Just above that limit
  // the logarithm applies again, so 0.0000101 gives -99.914.
  struct Case { float peak; float db; };
  for (const Case& c : std::vector<Case>{
           {0, -90}, {0.00001f, -90}, {0.0000101f, -99.914f}, {0.001f, -60}, {0.1f, -20}, {1, 0}, {2, 6.0206f}})
    EXPECT_NEAR(LevelMeter::peakDb(c.peak), c.db, 2e-3) << c.peak;
}

TEST(PanelReadout, CentreTextAndCaption) {
  struct Case { bool connected; double pos; int listeners; bool live; const char* big; const char* caption; };
  // The order of the choices matters: a lost connection wins over everything, then a position of 0
  // or more, and only a negative position looks at the listeners and the live flag. Seconds are
  // cut, not rounded, so 3599.9 stays 59:59.
  const Case cases[] = {
      {true, 0, 0, false, "0:00", "POSITION"},
      {true, 3599.9, 0, false, "59:59", "POSITION"},
      {true, 3600, 0, false, "1:00:00", "POSITION"},
      {true, 36000 + 61, 2, true, "10:01:01", "POSITION"},
      {true, -1, 0, true, "READY", "WAITING"},
      {true, -1, 2, true, "LIVE", "STREAMING"},
      {true, -1, 2, false, "READY", "WAITING"},
      {false, 12, 2, true, "OFF", "APP NOT RUNNING"},
  };
  for (const auto& c : cases) {
    const Readout r = centreReadout(c.connected, c.pos, c.listeners, c.live);
    EXPECT_EQ(r.big.toStdString(), c.big) << c.pos;
    EXPECT_EQ(r.caption.toStdString(), c.caption) << c.pos;
  }
}

TEST(PanelReadout, HoldTexts) {
  struct Case { int ch; double hold; const char* text; };
  // Values above 0 show as 0.0, and -60 or lower shows as infinity with an en dash, while numbers
  // carry a plain hyphen.
  const Case cases[] = {{0, 0.4, "L 0.0"},      {0, -60, "L \u2013\u221E"}, {1, -90, "R \u2013\u221E"},
                        {1, -59.94, "R -59.9"}, {0, -3.25, "L -3.2"},       {1, -0.1, "R -0.1"}};
  for (const auto& c : cases) EXPECT_EQ(holdText(c.ch, c.hold).toStdString(), c.text) << c.hold;
}

TEST(PanelReadout, PillAndListenerLine) {
  EXPECT_EQ(pillText(false, 3).toStdString(), "OFFLINE");
  EXPECT_EQ(pillText(true, 0).toStdString(), "READY");
  EXPECT_EQ(pillText(true, 1).toStdString(), "LIVE  ·  1");
  EXPECT_EQ(listenerLine(true, 0, {}).toStdString(), "WAITING FOR A LISTENER");
  EXPECT_EQ(listenerLine(true, 1, {}).toStdString(), "1 LISTENER");
  EXPECT_EQ(listenerLine(true, 2, {}).toStdString(), "2 LISTENERS");
  EXPECT_EQ(listenerLine(false, 2, "Stream unavailable").toStdString(), "Stream unavailable");
}

TEST(PanelReadout, TalkMeterValue) {
  struct Case { float level; double v; };
  // The value is (dB + 50) / 50, kept within 0 and 1: 0.01 is -40 dB and gives 0.2, and 4 is over
  // the top and gives 1.
  for (const Case& c : std::vector<Case>{{0, 0}, {0.0001f, 0}, {0.00316f, 0}, {0.01f, 0.2}, {0.1f, 0.6}, {1, 1}, {4, 1}})
    EXPECT_NEAR(talkMeterValue(c.level), c.v, 0.002) << c.level;
}

TEST(PanelReadout, DeviceNames) {
  const std::vector<StreamStatus::Mic> mics = {{"builtin", "Built-in Microphone"}, {"usb", "Scarlett"}};
  const std::vector<StreamStatus::Mic> outs = {{"spk", "Speakers"}, {"mon|out=x", "Monitors"}};
  struct Case { bool out; std::string current; const char* name; };
  // The text after the device id picks a channel: an input shows alone, an output as a pair, so 3
  // becomes 3–4. An id that is not in the list falls back to the default and drops its channel.
  const Case cases[] = {
      {false, "usb", "Scarlett"},
      {false, "usb|in=2", "Scarlett · In 2"},
      {false, "missing|in=1", "System Default"},
      {false, "", "System Default"},
      {true, "spk|out=3", "Speakers · Out 3\u20134"},
      {true, "spk", "Speakers"},
      {true, "mon|out=x|out=5", "Monitors · Out 5\u20136"},  // the marker counts at its last place
  };
  for (const auto& c : cases) {
    const QString got = c.out ? outLineName(outs, c.current) : micLineName(mics, c.current);
    EXPECT_EQ(got.toStdString(), c.name) << c.current;
  }
  // A name that is not UTF-8 gives the caller's fallback.
  EXPECT_TRUE(micLineName({{"bad", std::string("\xff\xfe", 2)}}, "bad").isEmpty());
}
