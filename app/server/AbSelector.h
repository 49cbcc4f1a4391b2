// The A/B selector: which ingest connection feeds the mix (side A, the newest source
// without role B, or side B, the reference player), the short fade at each switch and
// the mark on the first block of the new side, and the A/B flags clients are shown.
// No I/O: the loop passes the sound through and writes what comes out into the ring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AbSelector {
 public:
  // The connections of either side; -1 = none.
  int32_t a() const { return a_; }
  int32_t b() const { return b_; }
  void setA(int32_t socket) { a_ = socket; }
  void setB(int32_t socket) { b_ = socket; }
  // Side B went away (or gave up its role): the sound is not faded any more.
  void dropB();
  // 0 = A, 1 = B: the side whose sound reaches the ring.
  int32_t applied() const { return applied_; }
  int32_t feeding() const { return applied_ == 1 && b_ >= 0 ? b_ : a_; }
  float gain() const { return gain_; }

  // Sound from the feeding side on its way to the ring. While the wanted side differs
  // from the applied one the sound fades out; at silence the side switches and the rest
  // of the block is dropped. After a switch the new side fades in.
  struct Faded {
    const float* frames;
    uint32_t count;     // to write; may be 0
    bool switched;      // after these frames: call markSwitch with the ring's end
  };
  Faded push(const float* frames, uint32_t n, int32_t target, double rate, uint64_t now);
  // A side that sent nothing for a while is not waited for: true when the side switched
  // (then call markSwitch); the new side fades in.
  bool settle(int32_t target, uint64_t now);
  // The switch mark goes on the first block that starts at or after this ring frame.
  void markSwitch(uint64_t frame);
  bool takeMark(uint64_t blockStart);
  uint64_t switchFrame() const { return switchFrame_; }
  bool markPending() const { return markPending_; }

  // A side reported playing (a stamp of 0 means never).
  void playing(int32_t socket, uint64_t now);
  uint64_t aPlaying() const { return aPlaying_; }
  uint64_t bPlaying() const { return bPlaying_; }
  // 1 = B applied, 2 = B ready, 4 = A playing lately, 8 = B playing lately.
  int32_t flagsAt(uint64_t now) const;
  // True when what clients were last told differs from this (and records it).
  bool publishDue(uint64_t clients, int32_t flags, const std::string& name);

 private:
  void switchTo(int32_t side);

  int32_t a_ = -1;
  int32_t b_ = -1;
  int32_t applied_ = 0;
  float gain_ = 1.0f;
  uint64_t lastPush_ = 0;
  uint64_t switchFrame_ = 0;
  bool markPending_ = false;
  uint64_t aPlaying_ = 0;
  uint64_t bPlaying_ = 0;
  std::vector<float> fade_;
  uint64_t sentClients_ = 0;
  int32_t sentFlags_ = -1;
  std::string sentName_;
};
