// The share's small rules: finding the child's link in its output, the share token, the
// publishing roads, the upload advice and the DAW session's follow-up.
#include "LinkPublisher.h"
#include "SessionLifecycle.h"
#include "ShareLink.h"
#include "UploadCheck.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace rv;

TEST(LinkFinder, FindsTheLinkAcrossWritesAndAcrossAUtf8Character) {
    // The link line split in three writes, one of them ending inside "é" (two bytes).
    LinkFinder f(true);
    EXPECT_FALSE(f.feed("relay: caf\xC3"));
    EXPECT_FALSE(f.feed("\xA9 ok\nYour relay link: http://127.0.0.1:9/s/0123"));
    auto link = f.feed("456789abcdef\n");
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, "http://127.0.0.1:9/s/0123456789abcdef");

    // Cut inside a three-byte character right before the link: the tail is kept, not lost.
    LinkFinder g(true);
    EXPECT_FALSE(g.feed("\xE2\x82"));
    auto l2 = g.feed("\xAC Your relay link: https://r.example/s/ab\n");
    ASSERT_TRUE(l2);
    EXPECT_EQ(*l2, "https://r.example/s/ab");

    // A write that is not UTF-8 is ignored; a later good one still finds the link.
    LinkFinder h(true);
    EXPECT_FALSE(h.feed("Your relay link: https://bad/\xFF\xFE\n"));
    EXPECT_EQ(h.feed("Your relay link: https://good/s/1\n").value_or(""), "https://good/s/1");
}

TEST(LinkFinder, StopsCollectingPastTheLimitAndMatchesTheTunnelPattern) {
    LinkFinder f(true);
    EXPECT_FALSE(f.feed(std::string(20001, 'x')));
    EXPECT_FALSE(f.feed("\nYour relay link: http://127.0.0.1:9/s/abc\n"));

    LinkFinder exact(true);  // exactly at the limit the next write is still taken
    EXPECT_FALSE(exact.feed(std::string(20000, 'x')));
    EXPECT_TRUE(exact.feed("\nYour relay link: http://127.0.0.1:9/s/abc\n"));

    LinkFinder t(false);  // the first match in the whole output, other hosts not matching
    EXPECT_FALSE(t.feed("INF Requesting new quick Tunnel on trycloudflare.com... https://evil.example.com/\n"));
    EXPECT_EQ(t.feed("|  https://quiet-fox-12.trycloudflare.com   |\n").value_or(""),
              "https://quiet-fox-12.trycloudflare.com");
    LinkFinder t2(false);
    EXPECT_EQ(t2.feed("|  https://quiet-fox-12.trycloudflare.com   |\n").value_or(""),
              "https://quiet-fox-12.trycloudflare.com");
}

TEST(LinkFinder, LogsTheAgentsTroubleLines) {
    LinkFinder f(true);
    std::vector<std::string> logged;
    f.feed("relay connection lost after 3s (EOF), reconnecting\n\t[WARN] slow stream  \nplain line\n[ERR] boom",
           [&](const std::string& l) { logged.push_back(l); });
    EXPECT_EQ(logged, (std::vector<std::string>{"relay: relay connection lost after 3s (EOF), reconnecting",
                                                "relay: [WARN] slow stream", "relay: [ERR] boom"}));
}

TEST(ShareToken, SixteenCharactersOfTheAlphabetFreshEachTime) {
    std::set<std::string> seen;
    std::set<char> chars;
    for (int i = 0; i < 200; ++i) {
        auto t = makeShareToken();
        ASSERT_EQ(t.size(), 16u);
        for (char c : t) {
            ASSERT_NE(std::string(kShareTokenAlphabet).find(c), std::string::npos) << t;
            chars.insert(c);
        }
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(chars.size(), 31u);  // every character of the alphabet turns up
    EXPECT_EQ(shareUrl("https://r/s/1", "abc"), "https://r/s/1/?k=abc");
}

TEST(LinkPublisher, ChoosesTheRoadAndEncodesEveryValue) {
    ForwardRoad fwd{"https://fw.example/post", "s&cret", "https://listen.example/me", "ann b", "rk"};
    std::string token = "t+k/=";
    LinkPublisher both({nullptr, "http://127.0.0.1:9/api.php", [&] { return token; }, fwd});
    auto r = both.request("https://r/s/1/?k=ab", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "http://127.0.0.1:9/api.php");  // the account's road wins over forwarding
    EXPECT_EQ(r->body, "action=publish&token=t%2Bk%2F%3D&url=https%3A%2F%2Fr%2Fs%2F1%2F%3Fk%3Dab");
    EXPECT_EQ(r->timeout.count(), 10000);
    EXPECT_EQ(both.request("", true)->timeout.count(), 4000);

    // A withdrawal pinned to the token it was published with keeps that road after sign-out.
    token.clear();
    EXPECT_EQ(both.request("", false, std::string("t+k/="))->url, "http://127.0.0.1:9/api.php");
    auto f = both.request("u", false);
    EXPECT_EQ(f->url, "https://fw.example/post");
    EXPECT_EQ(f->body, "secret=s%26cret&url=u&user=ann%20b");

    LinkPublisher none({nullptr, "http://127.0.0.1:9/api.php", [] { return std::string(); }, std::nullopt});
    EXPECT_FALSE(none.request("u", false));
    bool called = false, result = true;
    none.post("u", [&](bool ok) { called = true; result = ok; });
    EXPECT_TRUE(called);
    EXPECT_FALSE(result);

    HttpResponse ok{true, 200, "{\"ok\":true}"};
    EXPECT_TRUE(LinkPublisher::accepted(ok));
    for (HttpResponse bad : {HttpResponse{true, 200, "{\"ok\": true}"}, HttpResponse{true, 500, "{\"ok\":true}"},
                             HttpResponse{false, 200, "{\"ok\":true}"}})
        EXPECT_FALSE(LinkPublisher::accepted(bad)) << bad.body << bad.status;
}

TEST(ForwardSettings, AcceptedOnlyWhole) {
    const std::string good = R"({"endpoint":"https://fw/p","secret":"s","public":"https://l/","user":"u","relayKey":"k"})";
    auto f = parseForwardRoad(good, true, "", false);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->relayKey, "k");
    EXPECT_FALSE(parseForwardRoad(R"({"endpoint":"https://fw/p","secret":"s","public":5})", true, good, false));
    EXPECT_TRUE(parseForwardRoad("", false, good, false));           // no user file: the bundled copy
    EXPECT_TRUE(parseForwardRoad("junk", true, good, true));         // the bundled copy asked for
    EXPECT_FALSE(parseForwardRoad(R"({"endpoint":"http://fw.example/p","secret":"s","public":"p"})", true, "", false));
    EXPECT_TRUE(parseForwardRoad(R"({"endpoint":"http://127.0.0.1:8/p","secret":"s","public":"p"})", true, "", false));
}

TEST(UploadCheck, AdviceByUploadSpeed) {
    struct Row {
        const char* json;
        const char* text;  // "" no advice
        double seconds;
    } rows[] = {
        {R"({"ul_throughput":2500000})",
         "Slow upload (2.5 Mbit/s): share the music only, or the DAW window without the camera", 10},
        {R"({"ul_throughput":3000000})",
         "Upload 3.0 Mbit/s: fine for music; with video, share the DAW window rather than the whole screen", 8},
        {R"({"ul_throughput":7999000})",
         "Upload 8.0 Mbit/s: fine for music; with video, share the DAW window rather than the whole screen", 8},
        {R"({"ul_throughput":8000000})", "", 0},
    };
    for (auto& row : rows) {
        auto v = uploadMbits(row.json);
        ASSERT_TRUE(v) << row.json;
        auto advice = uploadAdvice(*v);
        if (!*row.text) {
            EXPECT_FALSE(advice);
            EXPECT_EQ(fillAdvice("%.1f", *v), "8.0");
            continue;
        }
        ASSERT_TRUE(advice);
        EXPECT_EQ(fillAdvice(advice->pattern, *v), row.text);
        EXPECT_EQ(advice->seconds, row.seconds);
    }
    for (const char* junk : {"garbage", "[1]", "{}", R"({"ul_throughput":0})", R"({"ul_throughput":"9"})", ""})
        EXPECT_FALSE(uploadMbits(junk)) << junk;
}

// ---- the DAW session's follow-up, with a clock the test moves ----

struct Clock {
    SessionClock clock{1000};
    SessionTickIn in;
    Clock() { in.now = 1000; }
    SessionTickOut at(double t) {
        in.now = t;
        return clock.tick(in);
    }
};

TEST(SessionLifecycle, UploadLevelNotices) {
    Clock c;
    struct Step { int level; bool flash; bool logged; } steps[] = {{0, false, false}, {2, true, true}, {1, false, true},
                                                                   {0, true, true}, {3, true, true}, {3, false, false}};
    double t = 1000;
    for (auto& s : steps) {
        c.in.uploadLevel = s.level;
        auto out = c.at(t += 1);
        EXPECT_EQ(out.flashUpload, s.flash) << s.level;
        EXPECT_EQ(out.uploadChanged.has_value(), s.logged) << s.level;
    }
    EXPECT_STREQ(uploadLevelText(0), "Upload back to normal: full picture quality");
}

TEST(SessionLifecycle, PluginComesAndGoes) {
    struct Row {
        bool window;
        bool test;
        double reconnectAfter;  // 0: never comes back
        bool expectSaved, expectClosed, expectQuit;
    } rows[] = {
        {true, false, 0, true, false, false},   // window shown: back to the saved source
        {false, false, 0, false, true, true},   // started for the plug-in: quit
        {false, true, 0, false, true, false},   // a test instance does not quit
        {false, false, 3, false, false, false}, // back within 4 s: nothing
    };
    for (auto& r : rows) {
        Clock c;
        c.in.windowVisible = r.window;
        c.in.testInstance = r.test;
        c.in.savedSource = "fake";
        c.in.sourceRunning = true;
        c.in.pluginPresent = true;
        auto first = c.at(1001);
        EXPECT_TRUE(first.freshSession);
        EXPECT_TRUE(first.switchToPlugin);
        c.in.sourceRunning = false;
        c.in.pluginPresent = false;
        SessionTickOut sum;
        for (double t = 1002; t <= 1010; t += 1) {
            if (r.reconnectAfter && t == 1002 + r.reconnectAfter) {
                c.in.pluginPresent = true;
                EXPECT_TRUE(c.at(t).freshSession);  // it counts as newly connected
                continue;
            }
            auto o = c.at(t);
            sum.startSavedSource |= o.startSavedSource;
            sum.pluginClosed |= o.pluginClosed;
            sum.quit |= o.quit;
            if (o.startSavedSource || o.pluginClosed) {
                EXPECT_GT(t - 1002, 4);
            }
        }
        EXPECT_EQ(sum.startSavedSource, r.expectSaved);
        EXPECT_EQ(sum.pluginClosed, r.expectClosed);
        EXPECT_EQ(sum.quit, r.expectQuit);
    }
}

TEST(SessionLifecycle, AccountSessionEnds) {
    struct Row {
        const char* name;
        bool testSetup;
        bool pluginFirst;
        int listenersUntil;  // listeners present before this second offset
        double endsAfter;    // seconds after the clock starts (or the plug-in left)
    } rows[] = {
        {"idle, no plug-in", false, false, 0, 601},
        {"idle, test setup", true, false, 0, 4},
        {"plug-in left", false, true, 0, 5},
        {"plug-in left, test setup", true, true, 0, 2},
        {"a listener keeps it alive", false, false, 300, 299 + 601},
    };
    for (auto& r : rows) {
        Clock c;
        c.in.signedIn = true;
        c.in.testSetup = r.testSetup;
        c.in.testInstance = true;
        double start = 1000;
        if (r.pluginFirst) {
            c.in.pluginPresent = true;
            c.at(1000);
            c.in.pluginPresent = false;
            start = 1001;
        }
        double ended = 0;
        for (double t = start; t < start + 1000 && !ended; t += 1) {
            c.in.listeners = (t - start) < r.listenersUntil ? 1 : 0;
            if (c.at(t).endSession) ended = t - start;
        }
        // The listener's last tick restarts the clock; the end then comes 601 s later.
        EXPECT_EQ(ended, r.endsAfter) << r.name;
    }
    Clock shown;  // a shown window keeps restarting the clock
    shown.in.signedIn = true;
    shown.in.windowVisible = true;
    for (double t = 1000; t < 2000; t += 10) EXPECT_FALSE(shown.at(t).endSession);
    Clock out;  // signed out: nothing ends
    for (double t = 1000; t < 2000; t += 10) EXPECT_FALSE(out.at(t).endSession);
}

TEST(SessionPassword, TrimmedAndCutToSixtyFourCharacters) {
    EXPECT_EQ(sessionPasswordValue("  pw \n"), "pw");
    EXPECT_EQ(sessionPasswordValue(std::string(70, 'a')), std::string(64, 'a'));
    std::string umlauts;
    for (int i = 0; i < 70; ++i) umlauts += "\xC3\xBC";
    EXPECT_EQ(sessionPasswordValue(umlauts), umlauts.substr(0, 128));
    EXPECT_EQ(sessionPasswordValue(" \t\n"), "");
}
