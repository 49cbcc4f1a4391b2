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
        server.resend = false;
        link.setChannelShared(s.channel, s.shared);
        EXPECT_EQ(server.screenShared.load(), s.screen);
        EXPECT_EQ(server.cameraShared.load(), s.camera);
        EXPECT_EQ(server.picturesShared.load(), s.any);
        EXPECT_EQ(server.resend.load(), s.resend);
    }
}

TEST(ServerScreenLinkSharing, StatesViewersAndDisplayAreTheServers)
{
    StreamServer server;
    ServerScreenLink link(server);
    link.setScreenState(1, 3);
    EXPECT_EQ(server.screenState[1].load(), 3);
    EXPECT_EQ(link.screenState(1), 3);
    EXPECT_EQ(link.screenState(0), 0);
    server.screenViewers = 2;
    server.sharing = true;
    server.shareDisplay = 77;
    EXPECT_EQ(link.screenViewers(), 2);
    EXPECT_TRUE(link.sharing());
    EXPECT_EQ(link.shareDisplay(), 77u);
}

}  // namespace
