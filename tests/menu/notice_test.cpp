/*
 * Drives StatusNotice on a clock moved by hand and checks which title it holds before and after
 * each expiry. NoticeRig passes it three callbacks: one queues a delayed block in FakeTimers, the
 * other two record the title shown and the text announced. No queued block runs until a test calls
 * advance, so each case is a sequence of flash and advance with reads of title() between.
 */
#include "StatusNotice.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

// A fake clock: blocks run when the test advances time past their moment.
struct FakeTimers {
    double now = 0;
    std::multimap<double, std::function<void()>> due;
    void after(double s, std::function<void()> fn) { due.emplace(now + s, std::move(fn)); }
    void advance(double s) {
        now += s;
        while (!due.empty() && due.begin()->first <= now) {
            // The block is moved out and its entry erased before it runs, since it may call
            // after() and change the map. The loop then looks up begin() afresh.
            auto fn = std::move(due.begin()->second);
            due.erase(due.begin());
            fn();
        }
    }
};

struct NoticeRig {
    FakeTimers timers;
    std::vector<QString> shown;
    std::vector<QString> announced;
    // The callbacks hold this rig's address, so the rig must not be copied or moved while the
    // notice is used.
    StatusNotice notice{{[this](double s, std::function<void()> fn) { timers.after(s, std::move(fn)); },
                         [this](const QString& t) { shown.push_back(t); },
                         [this](const QString& t, double) { announced.push_back(t); }}};
};

TEST(StatusNotice, ExpiresAfterItsSeconds) {
    NoticeRig rig;
    rig.notice.flash("Someone joined · 1 listening", 4);
    EXPECT_EQ(rig.notice.title(), " Someone joined · 1 listening");
    rig.timers.advance(3.9);
    EXPECT_EQ(rig.notice.title(), " Someone joined · 1 listening");
    rig.timers.advance(0.2);
    EXPECT_EQ(rig.notice.title(), "");
    EXPECT_EQ(rig.shown.back(), "");
    EXPECT_EQ(rig.announced, std::vector<QString>{"Someone joined · 1 listening"});
}

TEST(StatusNotice, ALaterNoticeSurvivesTheEarlierExpiry) {
    NoticeRig rig;
    rig.notice.flash("first", 5);
    rig.timers.advance(2);
    rig.notice.flash("second", 5);
    // 2 + 3.5 = 5.5 s: the first expiry, due at 5, has run, while the second is due at 7.
    rig.timers.advance(3.5);  // the first one's moment has passed
    EXPECT_EQ(rig.notice.title(), " second");
    rig.timers.advance(2);
    EXPECT_EQ(rig.notice.title(), "");
}

TEST(StatusNotice, TheSameTextAgainIsClearedByTheFirstExpiry) {
    // The title is compared, not the call: a repeat of the same text ends with the first.
    NoticeRig rig;
    rig.notice.flash("same", 5);
    rig.timers.advance(2);
    rig.notice.flash("same", 5);
    rig.timers.advance(3.1);
    EXPECT_EQ(rig.notice.title(), "");
}

TEST(StatusNotice, EmptyTextAndUntimedNotices) {
    NoticeRig rig;
    rig.notice.flash("stays", 0);
    rig.timers.advance(1000);
    EXPECT_EQ(rig.notice.title(), " stays");
    rig.notice.flash("", 3);
    EXPECT_EQ(rig.notice.title(), "");
    EXPECT_EQ(rig.announced.size(), 1u);
}

}  // namespace
