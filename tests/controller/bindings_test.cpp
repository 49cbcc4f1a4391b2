// The 32 bindings between the engine and the controller, each called from a thread that
// stands in for the server's loop: what must happen on that thread happens there, and every
// controller step arrives on the main queue's thread, once, with the right values and the
// named fallbacks; a step posted for a controller that has gone does nothing.
#include "Bindings.h"
#include "FakeTalk.h"
#include "StreamServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One recorded step: its text with the argument values, and the thread it ran on, taken inside
// add() and so on the thread that made the call.
struct Call {
    std::string what;
    std::thread::id thread;
};

// Collects the steps of both the fake controller and the fake talk. It needs the lock because the
// loop thread records mic changes while the main thread runs posted steps, as the rebinding test
// does.
class Recorder {
public:
    void add(std::string what) {
        std::lock_guard lock(m_);
        calls_.push_back({std::move(what), std::this_thread::get_id()});
    }
    // Hands over the list and leaves an empty one behind, so a second take() returns just what
    // came after the first. The table test relies on this to tell steps made directly in the call
    // from those the main queue ran later.
    std::vector<Call> take() {
        std::lock_guard lock(m_);
        return std::exchange(calls_, {});
    }

private:
    std::mutex m_;
    std::vector<Call> calls_;
};

// Turns a controller step into one line of text holding its arguments, so a test can compare whole
// lists of strings and catch a wrong value, a missing step, an extra one or a wrong order in one
// check.
class FakeController : public rv::ControllerSteps {
public:
    explicit FakeController(Recorder& r) : r_(r) {}
    void savePassword(const std::string& p) override { r_.add("savePassword(" + p + ")"); }
    void signIn(const std::string& e, const std::string& p) override { r_.add("signIn(" + e + "," + p + ")"); }
    void signOut() override { r_.add("signOut()"); }
    void browserSignIn(bool up) override { r_.add(std::string("browserSignIn(") + (up ? "1" : "0") + ")"); }
    void setViewMode(int32_t m) override { r_.add("setViewMode(" + std::to_string(m) + ")"); }
    void popUpRefMenu(void* v, void* e) override { r_.add(std::string("popUpRefMenu(") + ptr(v) + "," + ptr(e) + ")"); }
    void setListenerMuted(int32_t id, bool m) override {
        r_.add("setListenerMuted(" + std::to_string(id) + "," + (m ? "1" : "0") + ")");
    }
    void setRefApp(const std::optional<std::string>& r) override { r_.add("setRefApp(" + r.value_or("<none>") + ")"); }
    void setShareDisplay(uint32_t d) override { r_.add("setShareDisplay(" + std::to_string(d) + ")"); }
    void showVideo() override { r_.add("showVideo()"); }
    void showChat() override { r_.add("showChat()"); }
    void popUpSourceMenu(void* v, void* e) override {
        r_.add(std::string("popUpSourceMenu(") + ptr(v) + "," + ptr(e) + ")");
    }
    void shareCommand(bool on) override { r_.add(std::string("shareCommand(") + (on ? "1" : "0") + ")"); }
    void appendChat(const std::string& t, bool mine) override {
        r_.add("appendChat(" + t + "," + (mine ? "1" : "0") + ")");
    }
    void checkAccount() override { r_.add("checkAccount()"); }
    void listenerVideo(int32_t id, const std::string& n, std::optional<std::string> j) override {
        r_.add("listenerVideo(" + std::to_string(id) + "," + n + "," + (j ? std::to_string(j->size()) : "<none>") + ")");
    }
    void listenerJoined(int32_t n) override { r_.add("listenerJoined(" + std::to_string(n) + ")"); }
    void chatReceived(const std::string& t, const std::string& f) override { r_.add("chatReceived(" + t + "," + f + ")"); }
    void askForPermission(const std::string& w, const std::string& p, const std::string& why) override {
        // The first 12 characters are enough to see that the reason was translated and which one
        // it is: "T[A listener" is the two characters of the mark plus ten of the text.
        r_.add("askForPermission(" + w + "," + p + "," + why.substr(0, 12) + ")");
    }
    void selfPreview(std::shared_ptr<const BgraImage> p) override {
        r_.add("selfPreview(" + std::to_string(p->width) + "x" + std::to_string(p->height) + ")");
    }

private:
    // Addresses differ from run to run, so the text says just whether a pointer was passed. That
    // still shows swapped arguments: (p,0) against (0,p).
    static std::string ptr(void* p) { return p ? "p" : "0"; }
    Recorder& r_;
};

// The expected fallback depends on where this text arrives: a password or a chat message is
// recorded as nothing, a chosen reference becomes no value, a listener's name becomes the
// translated "Listener", and a file name becomes the translated "a file".
const std::string kBad = "\xC3\x28";  // not UTF-8

// Translations on the main thread are marked, so a test sees that the fallback was translated.
std::string mark(const char* text) { return std::string("T[") + text + "]"; }

// Everything a Binder works with, wired together and bound. Members are destroyed in reverse
// order, so binder, the last one, goes before the queue, server and talk its context points to,
// and rec, the first one, outlives the controller that holds a reference to it.
struct Fixture {
    Recorder rec;
    FakeTalk talk;
    StreamServer server;
    rv::MainQueue main;
    std::shared_ptr<rv::StreamCaches> caches = std::make_shared<rv::StreamCaches>();
    // The gone-controller test drops this pointer and expects the posted steps to do nothing, so
    // neither the binder nor a posted block may keep a strong reference of its own.
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>(rec);
    // These start empty and are handed to the binder in bindAll(), after which the cases call them
    // as the code that detects a refusal would. Calling one that is still empty throws
    // std::bad_function_call.
    std::function<void()> screenDenied, cameraDenied, talkDenied;
    std::function<void(std::shared_ptr<const BgraImage>)> cameraFrame;
    // Receives what the binder prints, so printed() can read it back. A tmpfile is removed by the
    // system once it is closed.
    std::FILE* out = std::tmpfile();
    std::unique_ptr<rv::Binder> binder;

    explicit Fixture(bool test = false) {
        // Talk settings go into the same recorder with a "talk." prefix, so their thread is
        // checked in the same way as that of the controller's steps.
        talk.onSetting = [this](const std::string& what) { rec.add("talk." + what); };
        rv::Binder::Context ctx;
        ctx.server = &server;
        ctx.talk = &talk;
        ctx.testInstance = test;
        ctx.main = &main;
        ctx.controller = controller;
        ctx.caches = caches;
        ctx.tr = mark;
        ctx.out = out;
        binder = std::make_unique<rv::Binder>(ctx);
        bindAll();
    }
    ~Fixture() { std::fclose(out); }

    // Makes 32 bind calls. A new binding belongs here and also needs a row in cases(), because the
    // table test compares the number of covered slots with Binder::kBindingCount.
    void bindAll() {
        rv::Binder& b = *binder;
        b.bindSetTalk(), b.bindSetTalkOverPlay(), b.bindChangePassword(), b.bindSignIn(), b.bindSignOut();
        b.bindSignInWithBrowser(), b.bindChooseViewMode(), b.bindChooseSide(), b.bindPopUpRefMenu();
        b.bindRefList(), b.bindMuteListener(), b.bindChooseRef(), b.bindChooseShareDisplay();
        b.bindOpenVideoWindow(), b.bindOpenChatWindow(), b.bindChooseMic(), b.bindChooseOutput();
        b.bindSourceName(), b.bindPopUpSourceMenu(), b.bindSetOnlineShare(), b.bindPostChat(), b.bindOfferFile();
        b.bindIngestConnected(), b.bindListenerVideo(), b.bindListenerJoined(), b.bindListenerChat();
        b.bindStudioChat(), b.bindFileReceived();
        b.bindScreenDenied(screenDenied), b.bindCameraDenied(cameraDenied), b.bindCameraFrame(cameraFrame);
        b.bindTalkDenied(talkDenied);
    }

    // Reads the output back from its start. The flush comes first because a stream that was
    // written to must be flushed or repositioned before it is read. Lines longer than the buffer
    // arrive in pieces and are joined again.
    std::string printed() {
        std::fflush(out);
        std::rewind(out);
        std::string s;
        char buf[256];
        while (std::fgets(buf, sizeof buf, out)) s += buf;
        return s;
    }
};

// One row of the table: how to trigger a slot, and what must be recorded before and after the main
// queue runs. An empty list is a check too, as it demands that nothing was recorded in that phase.
struct Case {
    // The text up to the first space names the slot and counts for coverage; words after it just
    // describe the variant.
    const char* slot;
    // Called on the stand-in loop thread (or the main thread for the main-only callers).
    std::function<void(Fixture&)> call;
    std::vector<std::string> onCaller;  // recorded on the calling thread
    std::vector<std::string> onMain;    // recorded once the main queue ran
    bool mainOnly = false;              // its callers are always on the main thread
    // Looks at server state that leaves no trace in the recorder. It runs on the main thread after
    // the queue was drained, and a row without one skips it.
    std::function<void(Fixture&)> check = {};
};

// Holds 36 rows for 32 slots: offerFile has three, and onListenerVideo and onListenerChat have two
// each, to cover their fallbacks.
std::vector<Case> cases() {
    auto image = std::make_shared<BgraImage>(4, 3);
    return {
        {"setTalk", [](Fixture& f) { f.server.setTalk(true); }, {"talk.setMicOn(1)"}, {}},
        {"setTalkOverPlay", [](Fixture& f) { f.server.setTalkOverPlay(false); }, {}, {}, false,
         [](Fixture& f) {
             EXPECT_FALSE(f.server.talkOverPlay.load());
             // Changing the setting must also leave an announcement due, besides storing the new
             // value.
             EXPECT_TRUE(f.server.talkplayAnnounceDue());
         }},
        {"changePassword", [](Fixture& f) { f.server.changePassword("sesame"); }, {}, {"savePassword(sesame)"}, false,
         [](Fixture& f) { EXPECT_TRUE(f.server.passwordSet.load()); }},
        {"signIn", [](Fixture& f) { f.server.signIn("a@b.c", kBad); }, {}, {"signIn(a@b.c,)"}},
        {"signOut", [](Fixture& f) { f.server.signOut(); }, {}, {"signOut()"}},
        {"signInWithBrowser", [](Fixture& f) { f.server.signInWithBrowser(true); }, {}, {"browserSignIn(1)"}},
        {"chooseViewMode", [](Fixture& f) { f.server.chooseViewMode(5); }, {}, {"setViewMode(5)"}},
        {"chooseSide", [](Fixture& f) {
             // The flag has to be set first, since a request for the other side is ignored without
             // it, as SideBNeedsAConnectedReference shows. The out-of-range 7 must then end as
             // side 1 and not be stored as it is.
             f.server.abFlags.store(2);
             f.server.chooseSide(7);
         }, {}, {}, false, [](Fixture& f) { EXPECT_EQ(f.server.requestedSide(), 1); }},
        {"popUpRefMenu", [](Fixture& f) { f.server.popUpRefMenu(&f, nullptr); }, {"popUpRefMenu(p,0)"}, {}, true},
        {"refList", [](Fixture& f) { EXPECT_EQ(f.server.refList(), "refs-blob"); }, {}, {}},
        {"muteListener", [](Fixture& f) { f.server.muteListener(12, true); }, {}, {"setListenerMuted(12,1)"}},
        {"chooseRef", [](Fixture& f) { f.server.chooseRef(kBad); }, {}, {"setRefApp(<none>)"}},
        {"chooseShareDisplay", [](Fixture& f) { f.server.chooseShareDisplay(69733632u); }, {},
         {"setShareDisplay(69733632)"}},
        {"openVideoWindow", [](Fixture& f) { f.server.openVideoWindow(); }, {}, {"showVideo()"}},
        {"openChatWindow", [](Fixture& f) { f.server.openChatWindow(); }, {}, {"showChat()"}},
        {"chooseMic", [](Fixture& f) { f.server.chooseMic("mic-7|in=3"); }, {"talk.setMicDevice(mic-7|in=3)"}, {}},
        {"chooseOutput", [](Fixture& f) { f.server.chooseOutput("out-2"); }, {"talk.setOutputDevice(out-2)"}, {}},
        {"sourceName", [](Fixture& f) { EXPECT_EQ(f.server.sourceName(), "Test Tone"); }, {}, {}, true},
        {"popUpSourceMenu", [](Fixture& f) { f.server.popUpSourceMenu(nullptr, &f); }, {"popUpSourceMenu(0,p)"}, {},
         true},
        {"setOnlineShare", [](Fixture& f) { f.server.setOnlineShare(true); }, {}, {"shareCommand(1)"}},
        {"postChat", [](Fixture& f) { f.server.postChat("hello \xE2\x9C\x93"); }, {},
         {"appendChat(hello \xE2\x9C\x93,1)"}, false,
         [](Fixture& f) {
             // The text must reach the server's own chat as well as the controller, so a server
             // pass is run before the lines are read.
             f.server.runPassForTest();
             auto lines = f.server.chatLines();
             // back() on an empty list is undefined, so the check has to stop here if no line
             // arrived.
             ASSERT_FALSE(lines.empty());
             EXPECT_EQ(lines.back().text, "hello \xE2\x9C\x93");
         }},
        {"offerFile", [](Fixture& f) { f.server.offerFile("/nowhere/take 3.wav"); }, {},
         {"appendChat(T[Sent file: ]take 3.wav,1)"}, false,
         [](Fixture& f) {
             // Set before the pass, so that the pass already works with this account state.
             f.server.accountState.store(2);
             f.server.runPassForTest();
             auto lines = f.server.chatLines();
             ASSERT_FALSE(lines.empty());
             EXPECT_NE(lines.back().text.find("take 3.wav"), std::string::npos);
         }},
        {"offerFile without a name", [](Fixture& f) { f.server.offerFile("/"); }, {},
         {"appendChat(T[Sent file: ]T[a file],1)"}},
        {"offerFile with a name that is not UTF-8", [](Fixture& f) { f.server.offerFile("/x/" + kBad + ".wav"); }, {},
         {"appendChat(T[Sent file: ]T[a file],1)"}},
        {"onIngestConnected", [](Fixture& f) { f.server.events().onIngestConnected(); }, {}, {"checkAccount()"}},
        {"onListenerVideo", [](Fixture& f) { f.server.events().onListenerVideo(9, kBad, std::string(1234, 'j')); }, {},
         {"listenerVideo(9,T[Listener],1234)"}},
        {"onListenerVideo off", [](Fixture& f) { f.server.events().onListenerVideo(9, "Ann", ""); }, {},
         {"listenerVideo(9,Ann,<none>)"}},
        {"onListenerJoined", [](Fixture& f) { f.server.events().onListenerJoined(3); }, {}, {"listenerJoined(3)"}},
        {"onListenerChat", [](Fixture& f) { f.server.events().onListenerChat(kBad, "hi"); }, {}, {"chatReceived(hi,T[Listener])"}},
        {"onListenerChat bad text", [](Fixture& f) { f.server.events().onListenerChat("Bo", kBad); }, {}, {"chatReceived(,Bo)"}},
        {"onStudioChat", [](Fixture& f) { f.server.events().onStudioChat("from the panel"); }, {},
         {"appendChat(from the panel,1)"}},
        {"onFileReceived", [](Fixture& f) { f.server.events().onFileReceived(kBad, "mix.wav", "/x/mix.wav"); }, {},
         {"chatReceived(T[Sent you a file: ]mix.wav,T[Listener])"}},
        {"onScreenDenied", [](Fixture& f) { f.screenDenied(); }, {"askForPermission(T[Screen Recording],Privacy_ScreenCapture,T[A listener)"},
         {}, true},
        {"onCameraDenied", [](Fixture& f) { f.cameraDenied(); }, {"askForPermission(T[Camera],Privacy_Camera,T[A listener)"},
         {}, true},
        {"onCameraFrame", [image](Fixture& f) { f.cameraFrame(image); }, {}, {"selfPreview(4x3)"}},
        {"Talkback::onDenied", [](Fixture& f) { f.talkDenied(); }, {"askForPermission(T[Microphone],Privacy_Microphone,T[Your mic c)"},
         {}, true},
    };
}

// Drops the threads and keeps the texts in order, so one comparison with an expected list checks
// count, order and values together.
std::vector<std::string> names(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.what);
    return out;
}

// Each row runs in two phases. The call is made on its proper thread and whatever it recorded
// directly is taken; then the main queue is drained and the posted steps are taken. A step that
// ran directly where it should have been posted, or the other way round, shows up in the wrong
// list.
TEST(Bindings, EachSlotDoesItsStepsOnTheRightThread) {
    std::map<std::string, bool> covered;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.slot);
        // A new fixture for each row, so no server state, queued block or recorded step carries
        // over from the row before.
        Fixture f;
        // The sourceName and refList rows expect exactly these two values back. They are stored
        // before the loop thread starts.
        f.caches->set("Test Tone", "refs-blob");
        const auto mainId = std::this_thread::get_id();
        std::thread::id callerId = mainId;
        if (c.mainOnly) {
            c.call(f);
        } else {
            std::thread loop([&] { c.call(f); });
            // The id must be read before join(), because a joined std::thread reports the id of no
            // thread.
            callerId = loop.get_id();
            // After the join the call has returned, so its direct steps are recorded and its
            // posted ones are in the queue before either is looked at.
            loop.join();
        }
        auto onCaller = f.rec.take();
        EXPECT_EQ(names(onCaller), c.onCaller);
        for (const auto& call : onCaller) EXPECT_EQ(call.thread, callerId) << call.what;
        // Runs the posted blocks on this thread, which is why the steps taken next must carry
        // mainId.
        f.main.runPending();
        auto onMain = f.rec.take();
        EXPECT_EQ(names(onMain), c.onMain);
        for (const auto& call : onMain) EXPECT_EQ(call.thread, mainId) << call.what;
        if (c.check) c.check(f);
        // A slot text without a space makes find() return npos, and substr then keeps all of it.
        // "offerFile without a name" counts as offerFile.
        covered[std::string(c.slot).substr(0, std::string(c.slot).find(' '))] = true;
    }
    // Fails when the binder's count goes up and no row exercises the new slot, so a binding can't
    // be added untested.
    EXPECT_EQ(covered.size(), size_t(rv::Binder::kBindingCount));
}

// With the test flag set, changing the password must still take effect in the server but send no
// savePassword step. A listener's picture is printed in addition to its usual step, not in place
// of it.
TEST(Bindings, ATestInstanceSavesNoPasswordAndPrintsListenerPictures) {
    Fixture f(true);
    std::thread loop([&] {
        f.server.changePassword("sesame");
        f.server.events().onListenerVideo(11, "Ann", std::string(321, 'j'));
    });
    loop.join();
    f.main.runPending();
    // The list has one entry although two calls were made, which is the proof that no savePassword
    // step was posted.
    EXPECT_EQ(names(f.rec.take()), std::vector<std::string>{"listenerVideo(11,Ann,321)"});
    EXPECT_TRUE(f.server.passwordSet.load());
    EXPECT_EQ(f.printed(), "listener-video id=11 name=Ann bytes=321\n");
}

TEST(Bindings, SideBNeedsAConnectedReference) {
    Fixture f;
    f.server.setRequestedSide(0);
    // With the flag not yet set, asking for side 1 must leave side 0 in place.
    std::thread([&] { f.server.chooseSide(1); }).join();
    f.main.runPending();
    EXPECT_EQ(f.server.requestedSide(), 0);
    f.server.abFlags.store(2);
    // Puts side 1 in place directly, so the following request for side 0 has something to change
    // and can't pass by doing nothing.
    f.server.setRequestedSide(1);
    std::thread([&] { f.server.chooseSide(0); }).join();
    f.main.runPending();
    EXPECT_EQ(f.server.requestedSide(), 0);
}

TEST(Bindings, StepsForAGoneControllerDoNothing) {
    Fixture f;
    std::thread([&] {
        f.server.events().onListenerChat("Ann", "late");
        f.server.signOut();
    }).join();
    // The order matters: the steps are already queued when the controller goes, so the check for
    // it has to happen when a block runs and not when it is posted.
    f.controller.reset();
    // Both blocks still run and are counted; they just find no controller.
    EXPECT_EQ(f.main.runPending(), 2u);
    EXPECT_TRUE(f.rec.take().empty());
}

// Slots are bound on the main thread while the loop may already call them; posted steps run in
// the order they were posted.
TEST(Bindings, RebindingWhileTheLoopCallsIsSafeAndKeepsOrder) {
    Fixture f;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        // A round uses three kinds of slot: one that posts to the main queue, one that acts at
        // once on this thread and one that returns a value. The number in the chat text lets the
        // end of the test check the order.
        for (int i = 0; i < 2000; ++i) {
            f.server.events().onListenerChat("Ann", std::to_string(i));
            f.server.chooseMic("m");
            (void)f.server.refList();
        }
        stop.store(true);
    });
    // Replaces the same three slots, and the cached value behind refList, while the loop thread
    // calls them. Draining in the same loop means posted steps also run between rebinds.
    while (!stop.load()) {
        f.binder->bindListenerChat();
        f.binder->bindChooseMic();
        f.binder->bindRefList();
        f.caches->set("t", "r");
        f.main.runPending();
    }
    loop.join();
    // Picks up what was posted after the last pass in the loop above. If the loop thread finished
    // before that loop made a single pass, all of the chats run here.
    f.main.runPending();
    int next = 0;
    for (const auto& call : f.rec.take()) {
        // chooseMic also recorded entries, made on the loop thread and mixed in at no fixed place.
        // rfind with position 0 tests just the start of the text.
        if (call.what.rfind("chatReceived(", 0) != 0) continue;
        // A lost, repeated or swapped step makes the number differ from next.
        EXPECT_EQ(call.what, "chatReceived(" + std::to_string(next) + ",Ann)");
        ++next;
    }
    // Catches steps missing at the end, which the comparison in the loop can't notice.
    EXPECT_EQ(next, 2000);
}

TEST(Bindings, Utf8Decoding) {
    struct {
        std::string bytes;
        bool valid;
    } table[] = {
        {"plain", true},          {"caf\xC3\xA9", true},     {"\xF0\x9F\x8E\xB5", true}, {"\xC3\x28", false},
        {"\xC0\xAF", false},      {"\xED\xA0\x80", false},   {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},
        {std::string("a\0b", 3), true},
    };
    // Just the verdict is compared, not the decoded text. The last row is built with an explicit
    // length of 3, so its zero byte is part of the text and must be accepted.
    for (const auto& t : table) EXPECT_EQ(rv::decodeUtf8(t.bytes).has_value(), t.valid) << t.bytes;
    EXPECT_EQ(rv::lastPathComponent("/a/b/c.wav"), "c.wav");
    // A slash at the end is skipped, so a folder path still yields the folder's name.
    EXPECT_EQ(rv::lastPathComponent("/a/b/"), "b");
    EXPECT_EQ(rv::lastPathComponent("/"), "");
    EXPECT_EQ(rv::lastPathComponent("name"), "name");
}

}  // namespace
