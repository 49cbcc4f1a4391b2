// ScreenLink over the stream server itself: its picture demand (viewer counts, upload
// level, key requests, sharing) and its picture queue.
#pragma once

#include "ScreenLink.h"
#include "StreamServer.h"

#include <utility>

// Forwards every call and keeps no state of its own, so each answer is the server's value at that
// moment; two calls in one tick may see different values.
class ServerScreenLink final : public ScreenLink {
public:
    // Holds a plain reference without owning it: the server must outlive this link.
    explicit ServerScreenLink(StreamServer& server) : server_(server) {}

    int fullH264Viewers() override { return server_.pictureDemand().fullH264Viewers(); }
    int lightH264Viewers() override { return server_.pictureDemand().lightH264Viewers(); }
    int jpegViewers() override { return server_.pictureDemand().jpegViewers(); }
    int uploadLevel() override { return server_.pictureDemand().uploadLevel(); }
    bool takeKeyRequest(int channel, bool light) override { return server_.pictureDemand().takeKeyRequest(channel, light); }
    void raiseKeyRequest(int channel, bool light) override { server_.pictureDemand().requestKey(channel, light); }
    // Only the frame and its key flag are passed on. The frame is offered for moving, so the
    // caller must not rely on its content afterwards.
    void sendScreen(ScreenMsg&& msg) override { server_.sendScreen(std::move(msg.frame), msg.key); }
    int screenViewers() override { return server_.pictureDemand().screenViewers(); }
    bool sharing() override { return server_.sharing(); }
    int screenState(int channel) override { return server_.pictureDemand().screenState(channel); }
    void setScreenState(int channel, int state) override { server_.pictureDemand().setScreenState(channel, state); }
    // Read afresh on each call, so a new display choice needs no notice to the link.
    uint32_t shareDisplay() override { return server_.shareDisplay.load(); }
    void setChannelShared(int channel, bool shared) override { server_.setChannelShared(channel, shared); }

private:
    StreamServer& server_;
};
