// Pictures to viewers: which picture each viewer gets. Every viewer has a byte budget
// per one-second window that shrinks while its output backs up and grows while it keeps
// up; delta pictures wait for a key after any drop; while the viewer's own sound backs
// up, only a key now and then goes out. Pure rules, no I/O: the loop asks, then sends.
#pragma once

#include <cstddef>
#include <cstdint>

class PicturePacer {
 public:
  static constexpr uint64_t kStartBudget = 409600;

  // What a viewer asked for and how its pictures have gone so far.
  struct Viewer {
    bool h264 = false;
    bool light = false;  // the low-resolution H.264 variant
    bool keyWanted[2] = {true, true};
    uint64_t lastSent[2] = {0, 0};
    uint64_t windowStart = 0;
    uint64_t windowBytes = 0;
    uint64_t budget = kStartBudget;
    bool grow = false;
    bool congested = false;
  };

  // The picture's first byte says its coding; true when this viewer takes that coding.
  static bool takes(const Viewer& v, uint8_t head);
  // Whether a picture goes out now to a viewer with `pending` unsent bytes; `backlog`
  // when the viewer's sound is behind. A picture that goes out is counted.
  static bool admit(Viewer& v, uint64_t now, size_t bytes, bool key, int channel, size_t pending,
                    bool backlog);

  // A key is asked of the encoders at most this often while a viewer waits for one.
  bool keyRequestDue(uint64_t now) const;
  void keyRequested(uint64_t now) { keyRequestStamp_ = now; }

  // A screen state goes to viewers once per change; a new viewer gets both again.
  bool stateChanged(int channel, int32_t state);
  void resendStates() { sentState_[0] = sentState_[1] = -1; }

 private:
  uint64_t keyRequestStamp_ = 0;
  int32_t sentState_[2] = {-1, -1};
};
