/*
 * Turns raw model values into what the board displays: meter levels and holds in decibels, readout
 * and status texts, and device names. LevelMeter carries state from one tick to the next, so it
 * must be advanced in time order; the other functions keep no state of their own. The device lines
 * split a stored id, look up its device part in the list and pass the name through decodeUtf8.
 */
#include "PanelReadouts.h"

#include "RvT.h"

#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace panel {

float LevelMeter::peakDb(float peak) {
  // The floor keeps log10 away from zero: silence gives -90 instead of minus infinity, while a
  // peak of 0.5 gives about -6.0.
  return peak > 0.00001f ? 20.0f * std::log10(peak) : -90.0f;
}

void LevelMeter::take(float peak, double now) {
  const float db = peakDb(peak);
  // Falls 1.3 dB per tick at most, rises at once.
  lv = std::max(lv - 1.3f, db);
  // The hold is compared with the raw peak, not the smoothed level. After 1.4 s without a new high
  // it drops 1.5 dB per tick until the current peak meets it, which also restarts the wait.
  if (db >= hold) {
    hold = db;
    holdT = now;
  } else if (now - holdT > 1.4) {
    hold -= 1.5f;
  }
}

Readout centreReadout(bool connected, double pos, int listeners, bool shareLive) {
  if (!connected) return {QStringLiteral("OFF"), QStringLiteral("APP NOT RUNNING")};
  if (pos >= 0) {
    // Fractions are cut, not rounded: 3725.9 becomes 3725 and shows as 1:02:05.
    const long s = long(std::floor(pos));
    QString big = s < 3600 ? QString::asprintf("%ld:%02ld", s / 60, s % 60)
                           : QString::asprintf("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    return {big, QStringLiteral("POSITION")};
  }
  if (listeners > 0 && shareLive) return {QStringLiteral("LIVE"), QStringLiteral("STREAMING")};
  return {QStringLiteral("READY"), QStringLiteral("WAITING")};
}

QString holdText(int channel, double holdDb) {
  const QString side = channel == 0 ? QStringLiteral("L") : QStringLiteral("R");
  if (holdDb <= -60) return side + QStringLiteral(" \u2013\u221E");
  // The C library's rounding (halves to even), as the readout has always shown it.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::min(holdDb, 0.0));
  return side + QLatin1Char(' ') + QString::fromLatin1(buf);
}

QString pillText(bool connected, int listeners) {
  if (!connected) return RvT("OFFLINE");
  if (listeners <= 0) return RvT("READY");
  return RvT("LIVE  ·  %d").replace(QLatin1String("%d"), QString::number(listeners));
}

QString listenerLine(bool connected, int listeners, const QString& statusText) {
  if (!connected) return statusText;
  if (listeners <= 0) return RvT("WAITING FOR A LISTENER");
  return RvT("%d LISTENER%s")
      .replace(QLatin1String("%d"), QString::number(listeners))
      .replace(QLatin1String("%s"), listeners == 1 ? QString() : QStringLiteral("S"));
}

double talkMeterValue(float level) {
  // Maps -50..0 dB onto 0..1: a level of 0.1 is -20 dB, so 30 / 50 gives 0.6. The -40 for near
  // silence clamps to 0.
  const double v = level > 0.0001f ? 20.0 * std::log10(level) + 50.0 : -40.0;
  return std::clamp(v / 50.0, 0.0, 1.0);
}

bool decodeUtf8(const std::string& bytes, QString* out) {
  // Stateless makes a sequence cut off at the end count as an error instead of being kept for a
  // later call. On failure `out` is left untouched.
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = dec.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  if (dec.hasError()) return false;
  *out = s;
  return true;
}

namespace {

// The device part and the channel part of an id "uid|in=n"; the marker counts at its
// last occurrence.
QString deviceName(const std::vector<StreamStatus::Mic>& list, const std::string& current,
                   const std::string& marker, bool pair) {
  std::string uid = current, channel;
  bool hasChannel = false;
  const size_t at = current.rfind(marker);
  if (at != std::string::npos) {
    uid = current.substr(0, at);
    channel = current.substr(at + marker.size());
    hasChannel = true;
  }
  for (const auto& m : list) {
    if (m.id != uid) continue;
    QString name;
    if (!decodeUtf8(m.name, &name)) return {};
    if (!hasChannel) return name;
    const QString n = QString::fromStdString(channel);
    if (!pair) return name + QStringLiteral(" · In ") + n;
    bool ok = false;
    // An output id holds only the first channel of its pair: "|out=3" reads "Out 3–4".
    const long first = n.toLong(&ok);
    return name + QStringLiteral(" · Out ") + n + QStringLiteral("\u2013") +
           (ok ? QString::number(first + 1) : QString());
  }
  return RvT("System Default");
}

}  // namespace

QString micLineName(const std::vector<StreamStatus::Mic>& mics, const std::string& current) {
  return deviceName(mics, current, "|in=", false);
}

QString outLineName(const std::vector<StreamStatus::Mic>& outs, const std::string& current) {
  return deviceName(outs, current, "|out=", true);
}

}  // namespace panel
