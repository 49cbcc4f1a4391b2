// Whether the studio's music plays, from the transport in effect and recent sound.
// Listeners' voices and the studio microphone are gated on it. Times are steady ms.
#pragma once

#include <cstdint>

struct MusicPlaying {
  bool transportPlaying = false;  // the flags in effect say playing
  uint64_t lastSound = 0;         // sound last entered the mix ring
  uint64_t lastBareTransport = 0;
  bool hasB = false;  // a reference (B) connection exists
  uint64_t aPlaying = 0;  // side A last reported playing
  uint64_t bPlaying = 0;

  bool at(uint64_t now) const {
    bool soundRecent = now - lastSound < 300;
    if (transportPlaying) return soundRecent || now - lastBareTransport < 300;
    // A reference player reports playing on its own connection, not through the flags.
    if (hasB) return (now - aPlaying < 400 || now - bPlaying < 400) && soundRecent;
    return false;
  }
};
