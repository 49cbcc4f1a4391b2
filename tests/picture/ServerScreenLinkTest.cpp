// The picture encoders' view of the real stream server: which of its key requests each
// variant takes and raises.
#include "ServerScreenLink.h"

#include <gtest/gtest.h>

namespace {

// Each round raises one request on the server's demand, checks that the link takes exactly that
// one, then raises it again through the link.
TEST(ServerScreenLink, MapsVariantsOntoTheServersKeyRequests)
{
    StreamServer server;
    ServerScreenLink link(server);
    PictureDemand& demand = server.pictureDemand();
    // The index puts the light variants first: index & 1 is the channel and index < 2 means light,
    // so 3 is channel 1, full.
    const struct {
        int channel;
        bool light;
        int index;
    } cases[] = {{0, true, 0}, {1, true, 1}, {0, false, 2}, {1, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Empties all four slots, since the previous round ends with its request raised again.
        for (int i = 0; i < 4; ++i)
            demand.takeKeyRequest(i & 1, i < 2);
        demand.requestKey(c.channel, c.light);
        for (int other = 0; other < 4; ++other) {
            if (other != c.index) {
                EXPECT_FALSE(link.takeKeyRequest(other & 1, other < 2));
            }
        }
        EXPECT_TRUE(link.takeKeyRequest(c.channel, c.light));
        EXPECT_FALSE(demand.keyRequested(c.channel, c.light)) << "taken";
        link.raiseKeyRequest(c.channel, c.light);
        EXPECT_TRUE(demand.keyRequested(c.channel, c.light));
    }
    // Nine viewers less three light and two full leaves 9 - 3 - 2 = 4.
    demand.setViewers(9, 3, 2);  // the other 4 take JPEG
    demand.setUploadLevel(1);
    EXPECT_EQ(link.fullH264Viewers(), 2);
    EXPECT_EQ(link.lightH264Viewers(), 3);
    EXPECT_EQ(link.jpegViewers(), 4);
    EXPECT_EQ(link.uploadLevel(), 1);
}

}  // namespace
