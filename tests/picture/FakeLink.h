// A stand-in for the stream server's side of pictures: viewer counts, upload level and
// key requests as plain fields, sent frames kept in order.
#pragma once

#include "ScreenLink.h"

#include <functional>
#include <utility>
#include <vector>

// Answers the encoder side's questions from plain fields that a test sets beforehand, and appends
// each outgoing frame to one list that stays until the test clears or moves it out. Key requests
// are state that both sides change, so a test can look afterwards whether a request is still
// pending. Nothing is locked, so test and encoder calls have to come from one thread.
struct FakeLink : ScreenLink {
    int full = 0;
    int light = 0;
    int jpeg = 0;
    int level = 0;
    bool key[2][2] = {};  // [channel][light]
    std::vector<ScreenMsg> sent;
    int viewers = 0;
    bool shares = true;
    int state[2] = {};
    uint32_t display = 0;
    bool shared[2] = {};

    int fullH264Viewers() override { return full; }
    int lightH264Viewers() override { return light; }
    int jpegViewers() override { return jpeg; }
    int uploadLevel() override { return level; }
    // Reading and clearing are one step, so a request is handed out once; a caller that fails to
    // answer it has to raise it again.
    bool takeKeyRequest(int channel, bool isLight) override { return std::exchange(key[channel][isLight], false); }
    void raiseKeyRequest(int channel, bool isLight) override { key[channel][isLight] = true; }
    void sendScreen(ScreenMsg&& msg) override { sent.push_back(std::move(msg)); }
    int screenViewers() override { return viewers; }
    bool sharing() override { return shares; }
    int screenState(int channel) override { return state[channel]; }
    void setScreenState(int channel, int s) override { state[channel] = s; }
    uint32_t shareDisplay() override { return display; }
    void setChannelShared(int channel, bool on) override { shared[channel] = on; }
};
