// The picture encoders' view of the real stream server: which of its key requests each
// variant takes and raises.
#include "ServerScreenLink.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerScreenLink, MapsVariantsOntoTheServersKeyRequests)
{
    StreamServer server;
    ServerScreenLink link(server);
    const struct {
        int channel;
        bool light;
        int index;
    } cases[] = {{0, true, 0}, {1, true, 1}, {0, false, 2}, {1, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        for (auto& r : server.keyRequest)
            r = false;
        server.keyRequest[c.index] = true;
        for (int other = 0; other < 4; ++other) {
            if (other != c.index) {
                EXPECT_FALSE(link.takeKeyRequest(other & 1, other < 2));
            }
        }
        EXPECT_TRUE(link.takeKeyRequest(c.channel, c.light));
        EXPECT_FALSE(server.keyRequest[c.index]) << "taken";
        link.raiseKeyRequest(c.channel, c.light);
        EXPECT_TRUE(server.keyRequest[c.index]);
    }
    server.fullH264Viewers = 2;
    server.lightH264Viewers = 3;
    server.jpegViewers = 4;
    server.uploadLevel = 1;
    EXPECT_EQ(link.fullH264Viewers(), 2);
    EXPECT_EQ(link.lightH264Viewers(), 3);
    EXPECT_EQ(link.jpegViewers(), 4);
    EXPECT_EQ(link.uploadLevel(), 1);
}

}  // namespace
