// The sharing flags and screen states as the picture channels write them into the server.
#include "ServerScreenLink.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerScreenLinkSharing, ChannelFlagsDecidePicturesSharedAndANewHello)
{
    struct Step {
        int channel;
        bool shared;
        bool screen, camera, any, resend;
    };
    // The steps share one server, so each row builds on those before it. In the fourth, channel 0
    // stops while channel 1 goes on: pictures are still shared, yet a new hello is due.
    const Step steps[] = {
        {0, true, true, false, true, true},    // the first shared channel
        {0, true, true, false, true, false},   // no change, no new hello
        {1, true, true, true, true, true},     // the channel's own flag changed
        {0, false, false, true, true, true},
        {1, false, false, false, false, true},
        {1, false, false, false, false, false},
    };
    StreamServer server;
    ServerScreenLink link(server);
    for (const Step& s : steps) {
        // Cleared before every call, so that resendDue() tells only what this step caused.
        server.clearResendForTest();
        link.setChannelShared(s.channel, s.shared);
        EXPECT_EQ(server.pictureDemand().screenShared(), s.screen);
        EXPECT_EQ(server.pictureDemand().cameraShared(), s.camera);
        EXPECT_EQ(server.pictureDemand().picturesShared(), s.any);
        EXPECT_EQ(server.resendDue(), s.resend);
    }
}

TEST(ServerScreenLinkSharing, StatesViewersAndDisplayAreTheServers)
{
    StreamServer server;
    ServerScreenLink link(server);
    // Written through the link and read from the server, then back through the link; channel 0
    // must stay at 0.
    link.setScreenState(1, 3);
    EXPECT_EQ(server.pictureDemand().screenState(1), 3);
    EXPECT_EQ(link.screenState(1), 3);
    EXPECT_EQ(link.screenState(0), 0);
    // The other direction: these values are set on the server and must show through the link.
    server.pictureDemand().setViewers(2, 0, 0);
    server.setSharing(true);
    server.shareDisplay = 77;
    EXPECT_EQ(link.screenViewers(), 2);
    EXPECT_TRUE(link.sharing());
    EXPECT_EQ(link.shareDisplay(), 77u);
}

}  // namespace
