// What the picture sources are asked to produce, between the server's loop (which counts
// the viewers and raises key requests) and the picture sources and the app (which share a
// channel, report its capture state and take the requests). Channel 0 is the screen,
// channel 1 the studio camera. Every value is an atomic: any thread may call any method.
#pragma once

#include <atomic>
#include <cstdint>

class PictureDemand {
 public:
  // The loop's counts of this pass: every viewer, and those on light and full H.264;
  // the rest take JPEG.
  void setViewers(int32_t all, int32_t light, int32_t full) {
    screenViewers_.store(all);
    lightH264Viewers_.store(light);
    fullH264Viewers_.store(full);
    jpegViewers_.store(all - light - full);
  }
  int32_t screenViewers() const { return screenViewers_.load(); }
  int32_t lightH264Viewers() const { return lightH264Viewers_.load(); }
  int32_t fullH264Viewers() const { return fullH264Viewers_.load(); }
  int32_t jpegViewers() const { return jpegViewers_.load(); }

  // The upload strain level the encoders adapt to.
  void setUploadLevel(int32_t level) { uploadLevel_.store(level); }
  int32_t uploadLevel() const { return uploadLevel_.load(); }

  // A whole picture is wanted next on a channel, on light H.264 or on full H.264 and JPEG.
  void requestKey(int channel, bool light) { key(channel, light).store(true); }
  bool takeKeyRequest(int channel, bool light) { return key(channel, light).exchange(false); }
  bool keyRequested(int channel, bool light) const { return key(channel, light).load(); }

  // Publishes whether a channel is shared; true when that or "any shared" changed, which
  // changes what listeners' hellos say.
  bool setShared(int channel, bool shared) {
    const bool was = (channel & 1 ? cameraShared_ : screenShared_).exchange(shared);
    const bool any = screenShared_.load() || cameraShared_.load();
    const bool wasAny = picturesShared_.exchange(any);
    return was != shared || wasAny != any;
  }
  bool shared(int channel) const { return (channel & 1 ? cameraShared_ : screenShared_).load(); }
  bool screenShared() const { return screenShared_.load(); }
  bool cameraShared() const { return cameraShared_.load(); }
  bool picturesShared() const { return picturesShared_.load(); }

  // A channel's capture state as the picture source reports it (3: refused).
  int32_t screenState(int channel) const { return screenState_[channel & 1].load(); }
  void setScreenState(int channel, int32_t state) { screenState_[channel & 1].exchange(state); }

 private:
  // Light H.264 for channels 0 and 1, then full H.264 and JPEG for channels 0 and 1.
  std::atomic<bool>& key(int channel, bool light) { return keyRequest_[(light ? 0 : 2) + (channel & 1)]; }
  const std::atomic<bool>& key(int channel, bool light) const {
    return keyRequest_[(light ? 0 : 2) + (channel & 1)];
  }

  std::atomic<int32_t> screenViewers_{0};
  std::atomic<int32_t> lightH264Viewers_{0};
  std::atomic<int32_t> fullH264Viewers_{0};
  std::atomic<int32_t> jpegViewers_{0};
  std::atomic<int32_t> uploadLevel_{0};
  std::atomic<bool> keyRequest_[4] = {};
  std::atomic<bool> screenShared_{false};
  std::atomic<bool> cameraShared_{false};
  std::atomic<bool> picturesShared_{false};
  std::atomic<int32_t> screenState_[2] = {};
};
