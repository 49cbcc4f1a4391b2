/*
 * Turns the browser's offer text into an SdpOffer and builds the relay's answer from it, section
 * by section. readOffer walks the lines once: an m= line opens a section, and each a= line goes
 * through readAttribute to the open section, or to the session while none is open. writeAnswer
 * walks the parsed sections in the offered order, picks a role and codecs for each, and appends
 * its text. No state survives between calls, and a refused offer comes back as an error text with
 * no offer set.
 */
#include "Sdp.h"

#include <algorithm>
#include <charconv>
#include <cctype>

namespace rv::rtc {

namespace {
// These caps bound what one offer can make the reader store; kMaxSections also limits the mids
// taken from a BUNDLE group, and kMaxCodecs the formats of an m= line.
constexpr std::size_t kMaxOffer = 65535;
constexpr std::size_t kMaxSections = 16;
constexpr std::size_t kMaxCodecs = 64;

// Splits at runs of spaces, so doubled, leading or trailing spaces give no empty words. The words
// are views into `s` and must not outlive its text.
std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be a decimal number: an empty string, "96x" or a value too large for long
// long gives nullopt, because from_chars must stop exactly at the end.
std::optional<long long> number(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}


std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The codec for payload type `pt` in `m`, made when absent (fmtp may precede rtpmap).
SdpCodec* codecFor(SdpMedia& m, std::string_view ptText) {
  auto pt = number(ptText);
  // RTP payload types have seven bits. For anything else, as for a full codec list, callers get
  // nullptr and drop the line.
  if (!pt || *pt < 0 || *pt > 127) return nullptr;
  for (auto& c : m.codecs)
    if (c.pt == *pt) return &c;
  if (m.codecs.size() >= kMaxCodecs) return nullptr;
  // The entry starts with no name and clock 0, so a payload type that no rtpmap names is not
  // chosen by writeAnswer. The returned pointer holds only until the next codec is added, hence
  // callers use it at once.
  m.codecs.push_back(SdpCodec{int(*pt), "", 0, 1, "", {}});
  return &m.codecs.back();
}

// "a=<name>:<value>" lines of one section or of the session.
void readAttribute(std::string_view line, SdpMedia* m, SdpOffer& o) {
  // The caller has checked that the line has at least two characters, so skipping "a=" stays in
  // range. Without a colon, as in "a=sendrecv", the whole rest is the name and the value is empty.
  std::string_view a = line.substr(2);
  std::size_t colon = a.find(':');
  std::string_view name = a.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : a.substr(colon + 1);
  // Attributes that may stand at either level are stored by member pointer: in the open section if
  // there is one, otherwise in the session.
  auto target = [&](std::string SdpMedia::*mf, std::string SdpOffer::*of) {
    if (m) (m->*mf) = std::string(value);
    else (o.*of) = std::string(value);
  };
  if (name == "ice-ufrag") target(&SdpMedia::iceUfrag, &SdpOffer::iceUfrag);
  else if (name == "ice-pwd") target(&SdpMedia::icePwd, &SdpOffer::icePwd);
  else if (name == "setup") target(&SdpMedia::setup, &SdpOffer::setup);
  else if (name == "fingerprint") {
    auto w = splitWords(value);
    // Only sha-256 is kept. A line with another hash leaves an earlier sha-256 value in place, and
    // the hash name may be in either case.
    if (w.size() == 2 && lower(w[0]) == "sha-256") {
      std::string fp(w[1]);
      for (char& c : fp) c = char(std::toupper(static_cast<unsigned char>(c)));
      if (m) m->fingerprint = fp;
      else o.fingerprint = fp;
    }
  } else if (name == "group") {
    auto w = splitWords(value);
    if (!w.empty() && w[0] == "BUNDLE") {
      // A later BUNDLE line replaces the earlier one instead of adding to it. Word 0 is "BUNDLE"
      // itself, so the mids start at 1.
      o.bundle.clear();
      for (std::size_t i = 1; i < w.size() && i <= kMaxSections; ++i) o.bundle.emplace_back(w[i]);
    }
  } else if (!m) {
    // Everything below needs a section, so such attributes at session level end here.
    return;
  } else if (name == "mid") m->mid = std::string(value);
  else if (name == "sendrecv") m->direction = Direction::SendRecv;
  else if (name == "sendonly") m->direction = Direction::SendOnly;
  else if (name == "recvonly") m->direction = Direction::RecvOnly;
  else if (name == "inactive") m->direction = Direction::Inactive;
  else if (name == "rtpmap") {
    std::size_t sp = value.find(' ');
    if (sp == std::string_view::npos) return;
    SdpCodec* c = codecFor(*m, value.substr(0, sp));
    if (!c) return;
    std::string_view enc = value.substr(sp + 1);
    std::size_t s1 = enc.find('/');
    // For "111 opus/48000/2" this stores name opus, clock 48000 and channels 2. With "96
    // H264/90000" there is no second slash and channels keeps its default of 1.
    c->name = std::string(enc.substr(0, s1));
    if (s1 == std::string_view::npos) return;
    std::string_view rest = enc.substr(s1 + 1);
    std::size_t s2 = rest.find('/');
    c->clock = int(number(rest.substr(0, s2)).value_or(0));
    if (s2 != std::string_view::npos) c->channels = int(number(rest.substr(s2 + 1)).value_or(1));
  } else if (name == "fmtp") {
    std::size_t sp = value.find(' ');
    if (sp == std::string_view::npos) return;
    if (SdpCodec* c = codecFor(*m, value.substr(0, sp))) c->fmtp = std::string(value.substr(sp + 1));
  } else if (name == "rtcp-fb") {
    std::size_t sp = value.find(' ');
    // The wildcard names no single payload type, so it is passed over before codecFor would see
    // it; at most eight feedback entries are kept for a codec.
    if (sp == std::string_view::npos || value.substr(0, sp) == "*") return;
    if (SdpCodec* c = codecFor(*m, value.substr(0, sp)); c && c->feedback.size() < 8)
      c->feedback.emplace_back(value.substr(sp + 1));
  } else if (name == "ssrc" && !m->ssrc) {
    auto w = splitWords(value);
    if (!w.empty())
      if (auto v = number(w[0]); v && *v >= 0 && *v <= 0xFFFFFFFFll) m->ssrc = std::uint32_t(*v);
  }
}

// The value of `key` in an fmtp line ("a=1;b=2"), lower-cased.
std::string fmtpValue(std::string_view fmtp, std::string_view key) {
  std::size_t i = 0;
  while (i <= fmtp.size()) {
    std::size_t j = fmtp.find(';', i);
    if (j == std::string_view::npos) j = fmtp.size();
    std::string_view kv = fmtp.substr(i, j - i);
    while (!kv.empty() && kv.front() == ' ') kv.remove_prefix(1);
    std::size_t eq = kv.find('=');
    // Only the name found in the line is lower-cased, so callers must pass `key` in lower case.
    // The value is lower-cased too, which lets writeAnswer compare it with the lower-case profile
    // ids.
    if (eq != std::string_view::npos && lower(kv.substr(0, eq)) == key) return lower(kv.substr(eq + 1));
    i = j + 1;
  }
  return {};
}

// Both helpers read the direction from the browser's point of view; writeAnswer swaps them to get
// the relay's.
bool sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

const char* directionText(bool weSend, bool weReceive) {
  if (weSend && weReceive) return "sendrecv";
  if (weSend) return "sendonly";
  if (weReceive) return "recvonly";
  return "inactive";
}
}  // namespace

SdpRead readOffer(std::string_view text) {
  SdpRead r;
  if (text.size() > kMaxOffer) {
    r.error = "offer too large";
    return r;
  }
  SdpOffer o;
  // Null until the first m= line, which is how readAttribute tells session lines from section
  // lines.
  SdpMedia* m = nullptr;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    // Lines may end in CRLF or a bare LF; the carriage return must go or it would become part of
    // the last value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    i = j + 1;
    if (line.size() < 2 || line[1] != '=') continue;
    if (line[0] == 'm') {
      auto w = splitWords(line.substr(2));
      if (w.size() < 3 || o.media.size() == kMaxSections) {
        r.error = "bad media line";
        return r;
      }
      SdpMedia sec;
      sec.kind = std::string(w[0]);
      // The port may carry a count, as in "9/2", of which only the 9 is read. A port that does not
      // parse becomes -1.
      sec.port = int(number(w[1].substr(0, w[1].find('/'))).value_or(-1));
      sec.proto = std::string(w[2]);
      for (std::size_t k = 3; k < w.size() && k < 3 + kMaxCodecs; ++k) sec.formats.emplace_back(w[k]);
      o.media.push_back(std::move(sec));
      // Taken anew after each push_back, since growing the vector may move the sections and leave
      // the old pointer dangling.
      m = &o.media.back();
    } else if (line[0] == 'a') {
      readAttribute(line, m, o);
    }
  }
  if (o.media.empty()) {
    r.error = "no media";
    return r;
  }
  const SdpMedia& first = o.media.front();
  // Each value falls back on its own, so an offer may give the fingerprint for the session and the
  // ICE credentials only in its first section.
  if (o.iceUfrag.empty()) o.iceUfrag = first.iceUfrag;
  if (o.icePwd.empty()) o.icePwd = first.icePwd;
  if (o.fingerprint.empty()) o.fingerprint = first.fingerprint;
  if (o.setup.empty()) o.setup = first.setup;
  if (o.iceUfrag.empty() || o.icePwd.empty()) {
    r.error = "no ICE credentials";
    return r;
  }
  if (o.fingerprint.empty()) {
    r.error = "no sha-256 fingerprint";
    return r;
  }
  // The answer always says setup:passive, so with a passive browser neither side would start the
  // handshake. An empty setup is let through.
  if (o.setup == "passive") {
    r.error = "the browser must take the DTLS client role";
    return r;
  }
  r.offer = std::move(o);
  return r;
}

Answer writeAnswer(const SdpOffer& offer, const AnswerParams& p) {
  Answer a;
  std::string body;
  std::vector<std::string> bundle;
  int videoSeen = 0;
  for (const SdpMedia& m : offer.media) {
    AnswerSection s;
    s.mid = m.mid;
    // Port 0 marks a section the offer itself has switched off, and without a mid it could not be
    // named in the BUNDLE group.
    bool usable = m.port != 0 && m.proto.find("SAVPF") != std::string::npos && !m.mid.empty();
    std::vector<const SdpCodec*> chosen;
    // a.voice is set only once a stereo 48 kHz Opus codec is found, so an audio section lacking
    // one is rejected and leaves the role to a later section.
    if (usable && m.kind == "audio" && !a.voice) {
      for (const auto& c : m.codecs)
        if (lower(c.name) == "opus" && c.clock == 48000 && c.channels == 2) {
          chosen.push_back(&c);
          break;
        }
      if (!chosen.empty()) {
        s.role = MediaRole::Voice;
        a.voice = true;
        s.sends = receives(m.direction);
        s.receives = sends(m.direction);
      }
    } else if (usable && m.kind == "video" && receives(m.direction) && videoSeen < 2) {
      // The relay's preference is the outer loop, so it decides the order, not the browser's list.
      // With 42e01f offered as 106 and 4d001f as 112, acceptedPts becomes 112, 106 and sendPt is
      // 112.
      for (const auto& prof : kH264Profiles)
        for (const auto& c : m.codecs)
          if (lower(c.name) == "h264" && c.clock == 90000 && fmtpValue(c.fmtp, "packetization-mode") == "1" &&
              fmtpValue(c.fmtp, "profile-level-id") == prof.profileLevelId) {
            chosen.push_back(&c);
            break;
          }
      if (!chosen.empty()) {
        s.role = videoSeen == 0 ? MediaRole::Screen : MediaRole::Camera;
        // Counts accepted sections only: a video section without a matching codec does not use up
        // the screen's place.
        ++videoSeen;
        s.sends = true;
      }
    }
    for (const SdpCodec* c : chosen) s.acceptedPts.push_back(c->pt);
    if (!chosen.empty()) s.sendPt = chosen.front()->pt;

    if (s.role == MediaRole::Rejected) {
      // A rejected section still gets its m= line, with port 0, because an answer must match the
      // offer line for line. An m= line also needs a format, so "0" fills in when none was listed.
      body += "m=" + m.kind + " 0 " + m.proto + " " + (m.formats.empty() ? std::string("0") : m.formats.front()) +
              "\r\nc=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) body += "a=mid:" + m.mid + "\r\n";
      body += "a=inactive\r\n";
      a.sections.push_back(std::move(s));
      continue;
    }
    bundle.push_back(m.mid);
    body += "m=" + m.kind + " " + std::to_string(p.port) + " UDP/TLS/RTP/SAVPF";
    for (int pt : s.acceptedPts) body += " " + std::to_string(pt);
    body += "\r\nc=IN IP4 " + p.address + "\r\n";
    // The UDP candidate has the higher priority, so ICE prefers it to the TCP one at the same
    // address and port.
    body += "a=candidate:1 1 udp 2130706431 " + p.address + " " + std::to_string(p.port) + " typ host\r\n";
    body += "a=candidate:2 1 tcp 1671430143 " + p.address + " " + std::to_string(p.port) +
            " typ host tcptype passive\r\n";
    body += "a=end-of-candidates\r\n";
    body += "a=ice-ufrag:" + p.iceUfrag + "\r\na=ice-pwd:" + p.icePwd + "\r\n";
    body += "a=fingerprint:sha-256 " + p.fingerprint + "\r\na=setup:passive\r\n";
    body += "a=mid:" + m.mid + "\r\n";
    body += std::string("a=") + directionText(s.sends, s.receives) + "\r\na=rtcp-mux\r\n";
    for (const SdpCodec* c : chosen) {
      std::string pt = std::to_string(c->pt);
      if (s.role == MediaRole::Voice) {
        body += "a=rtpmap:" + pt + " opus/48000/2\r\na=fmtp:" + pt + " minptime=10;useinbandfec=1\r\n";
      } else {
        body += "a=rtpmap:" + pt + " H264/90000\r\n";
        body += "a=fmtp:" + pt + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" +
                fmtpValue(c->fmtp, "profile-level-id") + "\r\n";
        for (const char* fb : {"nack", "nack pli", "ccm fir", "goog-remb"})
          body += "a=rtcp-fb:" + pt + " " + fb + "\r\n";
      }
    }
    if (s.sends) {
      const bool voice = s.role == MediaRole::Voice;
      std::uint32_t ssrc = voice ? p.voiceSsrc : s.role == MediaRole::Screen ? p.screenSsrc : p.cameraSsrc;
      std::string msid = voice ? "studio voice" : s.role == MediaRole::Screen ? "studio-video screen"
                                                                              : "studio-video camera";
      // The first word is the stream's id, the second the track's. The two stream ids are repeated
      // in the msid-semantic line below and must be changed together with it.
      body += "a=msid:" + msid + "\r\n";
      body += "a=ssrc:" + std::to_string(ssrc) + " cname:" + p.cname + "\r\n";
      body += "a=ssrc:" + std::to_string(ssrc) + " msid:" + msid + "\r\n";
    }
    a.sections.push_back(std::move(s));
  }
  // The session part is put together last because the BUNDLE line may list only the accepted mids.
  std::string head = "v=0\r\no=- " + std::to_string(p.sessionId) + " 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  if (!bundle.empty()) {
    head += "a=group:BUNDLE";
    for (const auto& mid : bundle) head += " " + mid;
    head += "\r\n";
  }
  head += "a=ice-lite\r\na=msid-semantic: WMS studio studio-video\r\n";
  a.sdp = head + body;
  return a;
}

}  // namespace rv::rtc
