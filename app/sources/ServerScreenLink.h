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
    int screenViewers() override { return server_.screenViewers.load(); }
    bool sharing() override { return server_.sharing.load(); }
    int screenState(int channel) override { return server_.screenState[channel & 1].load(); }
    void setScreenState(int channel, int state) override { server_.screenState[channel & 1].exchange(state); }
    uint32_t shareDisplay() override { return server_.shareDisplay.load(); }
    void setChannelShared(int channel, bool shared) override
    {
        const bool was = (channel & 1 ? server_.cameraShared : server_.screenShared).exchange(shared);
        const bool any = server_.screenShared.load() || server_.cameraShared.load();
        const bool wasAny = server_.picturesShared.exchange(any);
        if (was != shared || wasAny != any)
            server_.resend.exchange(true);
    }

private:
    // The server keeps the light requests of channels 0 and 1, then the full ones.
    std::atomic<bool>& request(int channel, bool light)
    {
        return server_.keyRequest[(light ? 0 : 2) + (channel & 1)];
    }

    StreamServer& server_;
};
