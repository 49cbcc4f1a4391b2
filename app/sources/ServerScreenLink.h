// ScreenLink over the stream server itself: its viewer counts, upload level and key
// request atomics, and its picture queue.
#pragma once

#include "ScreenLink.h"
#include "StreamServer.h"

#include <atomic>
#include <utility>

class ServerScreenLink final : public ScreenLink {
public:
    explicit ServerScreenLink(StreamServer& server) : server_(server) {}

    int fullH264Viewers() override { return server_.fullH264Viewers.load(); }
    int lightH264Viewers() override { return server_.lightH264Viewers.load(); }
    int jpegViewers() override { return server_.jpegViewers.load(); }
    int uploadLevel() override { return server_.uploadLevel.load(); }
    bool takeKeyRequest(int channel, bool light) override { return request(channel, light).exchange(false); }
    void raiseKeyRequest(int channel, bool light) override { request(channel, light).exchange(true); }
    void sendScreen(ScreenMsg&& msg) override { server_.sendScreen(std::move(msg.frame), msg.key); }

private:
    // The server keeps the light requests of channels 0 and 1, then the full ones.
    std::atomic<bool>& request(int channel, bool light)
    {
        return server_.keyRequest[(light ? 0 : 2) + (channel & 1)];
    }

    StreamServer& server_;
};
