// A running record or playback stream of the sound server; it stops when destroyed.
#pragma once

namespace rv {

class SoundStream {
 public:
  virtual ~SoundStream() = default;
};

}  // namespace rv
