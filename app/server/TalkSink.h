// The studio talkback as the stream server drives it: the producer's microphone that
// listeners hear, and the output on which the listeners' voices play. Every operation
// may be called from the server's loop thread and from the app's main thread.
#pragma once

#include <cstdint>
#include <string>

class TalkSink {
 public:
  virtual ~TalkSink() = default;

  virtual bool micOn() = 0;
  virtual bool micLive() = 0;
  virtual void setMicOn(bool on) = 0;
  // Open while the studio's music does not play; called every pass of the server loop.
  virtual void setGate(bool open) = 0;
  virtual void setRate(double rate) = 0;
  virtual uint32_t micAvailable() = 0;
  // n is at most micAvailable().
  virtual void micRead(float* destination, uint32_t n) = 0;
  virtual void micSkip(uint32_t n) = 0;
  virtual void clientVoice(int32_t listenerId, const int16_t* samples, uint32_t n,
                           uint32_t rate) = 0;
  virtual bool clientTalking() = 0;
  virtual float takeMicPeak() = 0;
  virtual float takeClientPeak() = 0;
  virtual std::string micListBlob() = 0;
  virtual void setMicDevice(const std::string& setting) = 0;
  virtual std::string outListBlob() = 0;
  virtual void setOutputDevice(const std::string& setting) = 0;
};
