// What the picture sources need of the stream server: its viewer counts, its upload
// level and key requests (atomics the loop writes), the queue that takes finished picture
// frames, and the sharing flags and screen states that the viewers hear about.
#pragma once

#include <cstdint>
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

    // Live screen connections of any variant.
    virtual int screenViewers() = 0;
    // The studio shares at all (signed in and sharing); capture runs only while it is on.
    virtual bool sharing() = 0;
    // Per channel: 0 pictures flow, 1 no permission or a capture error, 2 nothing to
    // share, 3 paused for a slow upload. The loop tells the viewers each change.
    virtual int screenState(int channel) = 0;
    virtual void setScreenState(int channel, int state) = 0;
    // The display the producer chose for an entire screen; 0 for none.
    virtual uint32_t shareDisplay() = 0;
    // Whether this channel shares pictures; the server's flag for any shared picture
    // follows, and a change of either makes the listeners hear a new hello.
    virtual void setChannelShared(int channel, bool shared) = 0;
};
