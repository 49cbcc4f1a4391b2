// Which forward.json the app takes at launch.
#include "Forward.h"

#include <gtest/gtest.h>

// The rows differ in what the user's and the bundled text hold. A user file that is present but
// unusable must give no result at all; falling back to the bundled one would hide the user's
// mistake.
TEST(Forward, TheUsersFileWinsAndABadOneIsNotReplaced) {
    // The two good texts have different endpoints, so the endpoint alone shows which source was
    // chosen.
    const std::string good = R"({"endpoint":"https://f.example/api","secret":"s","public":"https://l.example/x"})";
    const std::string otherGood = R"({"endpoint":"https://b.example/api","secret":"b","public":"https://b.example/x"})";
    struct {
        const char* what;
        std::string user, bundled;
        bool bundledOnly;
        const char* endpoint;  // nullptr: none
    } table[] = {
        {"the user's file", good, otherGood, false, "https://f.example/api"},
        {"no user file: the bundle's", "", otherGood, false, "https://b.example/api"},
        {"the bundle's when asked for", good, otherGood, true, "https://b.example/api"},
        {"a user file without public", R"({"endpoint":"e","secret":"s"})", otherGood, false, nullptr},
        {"a value that is not text", R"({"endpoint":"e","secret":1,"public":"p"})", "", false, nullptr},
        {"not an object", R"(["endpoint","secret","public"])", otherGood, false, nullptr},
        {"not JSON", "endpoint=e", otherGood, false, nullptr},
        {"nothing anywhere", "", "", false, nullptr},
    };
    for (const auto& t : table) {
        auto f = chooseForward(t.user, t.bundled, t.bundledOnly);
        if (!t.endpoint) {
            EXPECT_FALSE(f.has_value()) << t.what;
        } else {
            // Stops here if there is no value, because the next line reads through the optional.
            ASSERT_TRUE(f.has_value()) << t.what;
            EXPECT_EQ(f->endpoint, t.endpoint) << t.what;
        }
    }
    // The table compares just the endpoint; this checks the other two fields, including that the
    // key "public" arrives as publicLink.
    auto f = chooseForward(good, "", false);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->secret, "s");
    EXPECT_EQ(f->publicLink, "https://l.example/x");
}
