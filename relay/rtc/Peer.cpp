/*
 * Sets up a call from an SDP offer, then passes each datagram through ICE, DTLS or SRTP handling
 * and sends voice, pictures and reports under the keys of the finished handshake. One mutex covers
 * the protocol layers and stream counters. Event callbacks are collected in a Pending list while
 * it is held and run after its release, so they may call back into the peer. The send callback
 * does run under the mutex, so it must not call a method that locks it.
 */
#include "Peer.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "Demux.h"
#include "H264Packetizer.h"
#include "Rtcp.h"

namespace rv::rtc {

using namespace std::chrono_literals;

namespace {
template <typename T>
T randomValue() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// ICE credentials: 16 and 32 characters of the ice-char alphabet (letters and digits here).
std::string randomToken(std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> raw(n);
  RAND_bytes(raw.data(), int(n));
  std::string s;
  for (unsigned char c : raw) s += alphabet[c % 62];
  return s;
}

// NTP time counts seconds from 1900 in the upper 32 bits and the fraction of a second in the lower
// 32; half a second is 0x80000000.
std::uint64_t ntpNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::uint64_t ntpSecs = std::uint64_t(secs.count()) + 2208988800ull;
  return (ntpSecs << 32) | std::uint64_t((double(frac) / 1e9) * 4294967296.0);
}

// A test hook, read once: with RVRELAY_TEST_DROP_VIDEO=N every Nth picture packet is not
// sent the first time (its resend on the browser's NACK always goes), so tests can show
// the recovery. 0 (unset) drops nothing.
int testDropVideoEvery() {
  static const int every = [] {
    const char* v = std::getenv("RVRELAY_TEST_DROP_VIDEO");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 0;
  }();
  return every;
}
}  // namespace

// Every failure returns with `error` set and `peer` null, so a caller tests the pointer. The
// tracks are created from the answer rather than the offer: a section the answer does not send on
// gets no voice stream, and later calls for it do nothing.
Peer::Made Peer::make(const PeerSetup& setup, std::string_view offerSdp, Send send, Events events,
                      Clock::time_point now) {
  Made made;
  if (!setup.cert) {
    made.error = "webrtc off";
    return made;
  }
  SdpRead read = readOffer(offerSdp);
  if (!read.offer) {
    made.error = "offer: " + read.error;
    return made;
  }
  std::shared_ptr<Peer> p(new Peer);
  p->send_ = std::move(send);
  p->events_ = std::move(events);
  p->ufrag_ = randomToken(16);
  AnswerParams ap;
  ap.iceUfrag = p->ufrag_;
  ap.icePwd = randomToken(32);
  ap.fingerprint = setup.cert->fingerprint();
  ap.address = setup.address;
  ap.port = setup.port;
  ap.voiceSsrc = randomValue<std::uint32_t>();
  ap.screenSsrc = randomValue<std::uint32_t>();
  ap.cameraSsrc = randomValue<std::uint32_t>();
  ap.cname = randomToken(16);
  // The shift keeps the id below 2^62, so it also fits a signed 64-bit number.
  ap.sessionId = randomValue<std::uint64_t>() >> 2;
  Answer answer = writeAnswer(*read.offer, ap);
  for (const auto& s : answer.sections) {
    if (s.role == MediaRole::Voice) {
      if (s.sends)
        p->voiceOut_.emplace(ap.voiceSsrc, std::uint8_t(s.sendPt), 48000, randomValue<std::uint16_t>(),
                             randomValue<std::uint32_t>());
      // Without a receiving voice section this stays -1, which makes onRtp drop what arrives.
      if (s.receives) p->voiceInPt_ = s.sendPt;
    } else if (s.role == MediaRole::Screen || s.role == MediaRole::Camera) {
      int ch = s.role == MediaRole::Screen ? 0 : 1;
      p->video_[ch].emplace(ch == 0 ? ap.screenSsrc : ap.cameraSsrc, std::uint8_t(s.sendPt), 90000,
                            randomValue<std::uint16_t>(), randomValue<std::uint32_t>());
    }
  }
  // "m=audio" anywhere in the offer makes the call a voice call for the studio.
  p->voice_ = answer.voice || offerSdp.find("m=audio") != std::string_view::npos;
  p->ice_ = std::make_unique<IceLite>(p->ufrag_, ap.icePwd, read.offer->iceUfrag, now);
  p->dtls_ = std::make_unique<DtlsTransport>(setup.cert, read.offer->fingerprint);
  // The transport can already have failed in its constructor, so its state is checked before the
  // peer is handed out.
  if (p->dtls_->state() == DtlsTransport::State::Failed) {
    made.error = "dtls: " + p->dtls_->error();
    return made;
  }
  p->lastReport_ = now;
  made.peer = std::move(p);
  made.answer = std::move(answer.sdp);
  return made;
}

Peer::~Peer() = default;

// Call with mu_ released: the mutex is not recursive, and a callback that calls up() or close()
// would otherwise deadlock.
void Peer::run(Pending& pending) {
  for (auto& f : pending) f();
}

bool Peer::up() const {
  std::lock_guard lock(mu_);
  return up_;
}

bool Peer::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Goes to the address ICE has selected; until a check has selected one, the datagram is dropped.
void Peer::sendTo(ByteView datagram) {
  if (auto to = ice_->selected(); to && send_) send_(datagram, *to);
}

// Takes its own copy because protection rewrites the packet in place. With no SRTP session, or
// when protection fails, nothing is sent, so media does not leave in the clear.
void Peer::sendRtp(Bytes plain) {
  if (srtp_ && srtp_->protectRtp(plain)) sendTo(plain);
}

bool Peer::incoming(ByteView datagram, const Endpoint& from, Clock::time_point now) {
  Pending pending;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    switch (classifyPacket(datagram)) {
      case PacketKind::Stun:
        // The reply goes to the address the check came from, which need not be the selected one.
        if (auto reply = ice_->onStun(datagram, from, now); reply && send_) send_(*reply, from);
        break;
      case PacketKind::Dtls:
        if (ice_->validated(from)) onDtls(datagram, from, pending);
        break;
      case PacketKind::Rtp:
        if (ice_->validated(from)) onRtp(datagram, pending);
        break;
      case PacketKind::Rtcp:
        if (ice_->validated(from)) onRtcp(datagram, pending);
        break;
      case PacketKind::Other:
        break;
    }
    // Asked after the switch, so the very check that validates an address already returns true.
    known = ice_->validated(from);
  }
  run(pending);
  return known;
}

void Peer::onDtls(ByteView datagram, const Endpoint& from, Pending& pending) {
  DtlsTransport::Datagrams out;
  const bool wasConnected = dtls_->state() == DtlsTransport::State::Connected;
  dtls_->incoming(datagram, out);
  // Handshake answers go back where the flight came from; the media address may differ
  // only until the browser nominates.
  for (const auto& d : out)
    if (send_) send_(d, from);
  auto st = dtls_->state();
  // Comparing with the state before the call makes the keys be taken once, on the datagram that
  // completes the handshake.
  if (!wasConnected && st == DtlsTransport::State::Connected) {
    srtp_ = std::make_unique<SrtpSession>(dtls_->keys(), true);
    // up_ is still false here, so the state callback is not told of a call that never came up.
    if (!srtp_->ok()) return goDown(pending);
    up_ = true;
    if (events_.state) pending.push_back([f = events_.state] { f(true); });
  } else if (st == DtlsTransport::State::Failed || st == DtlsTransport::State::Closed) {
    goDown(pending);
  }
}

// The packet is unprotected before its header is believed, so one that fails cannot move
// voiceInSeq_ and shut out the real stream.
void Peer::onRtp(ByteView datagram, Pending& pending) {
  if (!srtp_ || voiceInPt_ < 0) return;
  Bytes p(datagram.begin(), datagram.end());
  if (!srtp_->unprotectRtp(p)) return;
  RtpRead r = readRtp(p);
  if (r.status != RtpStatus::Packet || r.packet.pt != voiceInPt_) return;
  // Only newer packets count; a late or repeated one is dropped.
  if (voiceInSeq_ && !seqNewer(r.packet.seq, *voiceInSeq_)) return;
  voiceInSeq_ = r.packet.seq;
  const std::size_t n = r.packet.payload.size();
  if (n < 3 || n > 1400 || !events_.voice) return;
  // The payload is copied because `p` is gone by the time the callback runs.
  pending.push_back([f = events_.voice, frame = Bytes(r.packet.payload.begin(), r.packet.payload.end())] {
    f(frame);
  });
}

void Peer::onRtcp(ByteView datagram, Pending& pending) {
  if (!srtp_) return;
  Bytes p(datagram.begin(), datagram.end());
  if (!srtp_->unprotectRtcp(p)) return;
  RtcpRead r = readRtcp(p);
  if (r.status != RtcpStatus::Compound) return;
  // Reports and requests can name the voice track or an unknown SSRC as well; those give -1.
  auto channelOf = [&](std::uint32_t ssrc) {
    for (int ch = 0; ch < 2; ++ch)
      if (video_[ch] && video_[ch]->ssrc() == ssrc) return ch;
    return -1;
  };
  if (r.news.remb) remb_ = *r.news.remb;
  for (const auto& rep : r.news.reports)
    if (channelOf(rep.ssrc) >= 0) {
      // Keeps the maximum: after 40, a report of 25 changes nothing. takeLost() resets the value
      // without the mutex, so a plain compare and store could lose an update; a failed exchange
      // reloads `cur` and tests again.
      int cur = lost_.load();
      while (rep.fractionLost > cur && !lost_.compare_exchange_weak(cur, rep.fractionLost)) {
      }
    }
  for (std::uint32_t ssrc : r.news.keyRequests)
    if (int ch = channelOf(ssrc); ch >= 0 && events_.keyRequest)
      pending.push_back([f = events_.keyRequest, ch] { f(ch); });
  for (const auto& [ssrc, seq] : r.news.nacks) {
    RtpStream* s = nullptr;
    if (int ch = channelOf(ssrc); ch >= 0) s = &*video_[ch];
    else if (voiceOut_ && voiceOut_->ssrc() == ssrc) s = &*voiceOut_;
    // An SSRC that is not ours is ignored. A resend passes through sendRtp and is protected like a
    // first send.
    if (!s) continue;
    if (auto again = s->resend(seq)) sendRtp(std::move(*again));
  }
}

// Runs once per peer, however many causes meet. Dropping the SRTP session stops media both ways,
// and the callback hears false only if it had heard true before.
void Peer::goDown(Pending& pending) {
  if (down_) return;
  down_ = true;
  const bool wasUp = up_;
  up_ = false;
  srtp_.reset();
  if (events_.state) pending.push_back([f = events_.state, wasUp] {
    if (wasUp) f(false);
  });
}

void Peer::tick(Clock::time_point now) {
  Pending pending;
  {
    std::lock_guard lock(mu_);
    if (closed_ || down_) return;
    // An ICE-lite side sends no checks of its own: only the browser's keep the call alive.
    if (ice_->expired(now)) {
      goDown(pending);
    } else if (dtls_->state() == DtlsTransport::State::Handshaking && dtls_->timeoutMs() == 0) {
      DtlsTransport::Datagrams out;
      dtls_->onTimeout(out);
      for (const auto& d : out) sendTo(d);
    }
    if (up_ && now - lastReport_ >= 1s) {
      lastReport_ = now;
      senderReports(now);
    }
  }
  run(pending);
}

void Peer::senderReports(Clock::time_point) {
  // One clock reading serves all the reports, so the browser can line voice and pictures up on the
  // same instant.
  const std::uint64_t ntp = ntpNow();
  auto report = [&](const std::optional<RtpStream>& s) {
    // A stream that has sent nothing has no timestamp to report.
    if (!s || !s->sent()) return;
    Bytes sr = senderReport(s->ssrc(), ntp, s->lastTimestamp(), s->packets(), s->octets());
    if (srtp_ && srtp_->protectRtcp(sr)) sendTo(sr);
  };
  report(voiceOut_);
  report(video_[0]);
  report(video_[1]);
}

void Peer::writeVoice(ByteView opus, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!voiceOut_ || closed_) return;
  // The count advances even while the call is not up, so timestamps follow real time. After a 140
  // ms gap, 6 missing frames are added to the usual one, and the timestamp moves by 7 * 960 = 6720
  // ticks, which is 140 ms at 48 kHz.
  if (voiceLast_) voiceFrames_ += std::uint32_t(missingVoiceFrames(now - *voiceLast_));
  voiceLast_ = now;
  const std::uint32_t ts = voiceFrames_ * 960;
  ++voiceFrames_;
  if (!up_ || opus.empty()) return;
  sendRtp(voiceOut_->packet(opus, false, ts));
}

std::size_t Peer::sendPicture(int channel, ByteView au, Clock::duration duration) {
  std::lock_guard lock(mu_);
  if (channel < 0 || channel > 1 || !video_[channel] || closed_ || !up_) return 0;
  RtpStream& s = *video_[channel];
  // All packets of a picture share this timestamp; its duration moves only the next picture's.
  const std::uint32_t ts = videoTicks_[channel];
  // Microseconds to 90 kHz ticks: 33 ms is 33000 * 9 / 100 = 2970. The counter wraps at 32 bits,
  // as RTP timestamps do.
  videoTicks_[channel] += std::uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * 9 / 100);
  auto payloads = packetizeH264(au, kMaxRtpPayload);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    bytes += payloads[i].size();
    // The marker bit goes on the last payload, telling the browser that the picture is complete.
    Bytes plain = s.packet(payloads[i], i + 1 == payloads.size(), ts);
    // Skipped only after the packet was built, so the browser sees a gap in the sequence and can
    // ask for it.
    if (const int every = testDropVideoEvery(); every > 0 && ++videoPackets_ % std::uint64_t(every) == 0) continue;
    sendRtp(std::move(plain));
  }
  return bytes;
}

void Peer::close() {
  Pending pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // goDown comes under the same lock as closed_, so no other thread sees a closed peer that
    // still counts as up.
    goDown(pending);
    closed_ = true;
  }
  run(pending);
}

}  // namespace rv::rtc
