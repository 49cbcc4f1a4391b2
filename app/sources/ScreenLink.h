// What the picture encoders need of the stream server: its viewer counts, its upload
// level and key requests (atomics the loop writes), and the queue that takes finished
// picture frames.
#pragma once

#include <string>

// One finished picture frame (without its WebSocket header) and whether it is a key.
struct ScreenMsg {
    std::string frame;
    bool key = false;
};

class ScreenLink {
public:
    virtual ~ScreenLink() = default;

    virtual int fullH264Viewers() = 0;
    virtual int lightH264Viewers() = 0;
    virtual int jpegViewers() = 0;
    // 0 to 3; the H.264 bit rates follow it.
    virtual int uploadLevel() = 0;

    // The key request of a channel: light = the light H.264 variant, else the one shared
    // by full H.264 and JPEG. take clears it by exchange and says whether it was raised.
    virtual bool takeKeyRequest(int channel, bool light) = 0;
    virtual void raiseKeyRequest(int channel, bool light) = 0;

    // Called on the encoder's own queue; the server queues the frame for its loop.
    virtual void sendScreen(ScreenMsg&& msg) = 0;
};
