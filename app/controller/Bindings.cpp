/*
 * Fills the engine's callback slots so that a call on the engine's side ends in a talkback or
 * server setter, a cache read, or a ControllerSteps method. Work for the controller goes through
 * link->post to the main queue; the menus and permission prompts use link->direct, which runs in
 * the caller's own stack. Text is checked by decodeUtf8 before it is posted, while translated
 * fallbacks are chosen inside the block, because tr belongs to the main thread. The closures
 * capture link_, plain values and the server and talkback pointers but not the Binder, so those
 * two objects must outlive the slots.
 */
#include "Bindings.h"

#include "StreamServer.h"
#include "TalkSink.h"

#include <utility>

namespace rv {

// Both strings change under one lock, so a reader cannot meet a half-assigned one. Title and refs
// are fetched by separate calls, though, so a reader that takes both may get them from two
// different updates.
void StreamCaches::set(std::string newTitle, std::string newRefs) {
    std::lock_guard lock(mutex);
    title = std::move(newTitle);
    refs = std::move(newRefs);
}

void StreamCaches::setTitle(std::string newTitle) {
    std::lock_guard lock(mutex);
    title = std::move(newTitle);
}

// Returns by value on purpose: the copy is complete before the lock is released, whereas a
// reference would let the caller read the string while the main thread replaces it.
std::string StreamCaches::titleCopy() {
    std::lock_guard lock(mutex);
    return title;
}

std::string StreamCaches::refsCopy() {
    std::lock_guard lock(mutex);
    return refs;
}

// Walks the bytes one sequence at a time and gives up at the first bad one, so the result is the
// whole input unchanged or none. Empty input skips the loop and comes back as an empty string,
// which callers can tell apart from none.
std::optional<std::string> decodeUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        // The lead byte's high bits give the sequence length and its low bits start the code
        // point; min is the smallest value that needs this length. A stray continuation byte such
        // as 0x80 matches none of the three masks and is refused.
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // Must come before the loop below, which reads up to s[i + len - 1]. A text cut off in the
        // middle of a character ends here.
        if (i + len > n) return std::nullopt;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits. For E2 82 AC the lead leaves cp = 0x2, then
            // 0x82 makes it 0x82, and 0xAC makes it 0x20AC, the euro sign.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The bit patterns alone let through values UTF-8 forbids: C0 80 decodes to 0, below its
        // min of 0x80, and ED A0 80 gives the surrogate 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        i += len;
    }
    return bytes;
}

// Trailing slashes are skipped first, so a folder path still yields its name. For "/tmp/mix.wav/"
// end becomes 12, rfind finds the slash at 4, start is 5 and the result is "mix.wav".
std::string lastPathComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // The search starts at the last kept character. The end == 0 case, an empty path or one of
    // slashes alone, is kept from wrapping end - 1 round to a huge index.
    size_t start = path.rfind('/', end == 0 ? 0 : end - 1);
    start = (start == std::string::npos || end == 0) ? 0 : start + 1;
    if (end == 0) return {};
    return path.substr(start, end - start);
}

// The defaults have to be in place before Link copies them, since the slots read the Link and not
// ctx_. Without a translator the interface texts pass through as written; calling an empty
// std::function would throw.
Binder::Binder(Context context) : ctx_(std::move(context)) {
    if (!ctx_.tr) ctx_.tr = [](const char* text) { return std::string(text); };
    if (!ctx_.main) ctx_.main = &MainQueue::main();
    auto link = std::make_shared<Link>();
    link->main = ctx_.main;
    link->controller = ctx_.controller;
    link->tr = ctx_.tr;
    link_ = std::move(link);
}

// ---- the model's slots ----

void Binder::bindSetTalk() {
    // The pointer is copied to a local so that the closure holds it by itself; reaching it through
    // ctx_ would capture this and tie the slot to the Binder's lifetime.
    TalkSink* talk = ctx_.talk;
    ctx_.server->setTalk = [talk](bool on) { talk->setMicOn(on); };
}

void Binder::bindSetTalkOverPlay() {
    StreamServer* server = ctx_.server;
    // Either request flips the flag and announces the change when it was the other way, so
    // the panel's switch works both ways; the page only reads the announced state.
    ctx_.server->setTalkOverPlay = [server](bool on) {
        // exchange sets the flag and returns its old value in one atomic step. If two threads both
        // ask for on while it is off, one of them sees the change and announces it, and the other
        // stays quiet.
        if (server->talkOverPlay.exchange(on) != on) server->announceTalkplay();
    };
}

void Binder::bindChangePassword() {
    StreamServer* server = ctx_.server;
    const bool test = ctx_.testInstance;
    ctx_.server->changePassword = [link = link_, server, test](std::string password) {
        // The server takes the new password at once on the calling thread, before the string is
        // moved into the posted block. A test instance stops after this, so its password is not
        // handed to savePassword.
        server->setPassword(password);
        if (test) return;
        link->post([password = std::move(password)](ControllerSteps& c) { c.savePassword(password); });
    };
}

void Binder::bindSignIn() {
    ctx_.server->signIn = [link = link_](std::string email, std::string password) {
        // Bytes that are not valid UTF-8 become an empty string, and the sign-in step still runs
        // with it.
        std::string e = decodeUtf8(email).value_or("");
        std::string p = decodeUtf8(password).value_or("");
        link->post([e = std::move(e), p = std::move(p)](ControllerSteps& c) { c.signIn(e, p); });
    };
}

void Binder::bindSignOut() {
    ctx_.server->signOut = [link = link_] { link->post([](ControllerSteps& c) { c.signOut(); }); };
}

void Binder::bindSignInWithBrowser() {
    ctx_.server->signInWithBrowser = [link = link_](bool signUp) {
        link->post([signUp](ControllerSteps& c) { c.browserSignIn(signUp); });
    };
}

void Binder::bindChooseViewMode() {
    ctx_.server->chooseViewMode = [link = link_](int32_t mode) {
        link->post([mode](ControllerSteps& c) { c.setViewMode(mode); });
    };
}

void Binder::bindChooseSide() {
    StreamServer* server = ctx_.server;
    ctx_.server->chooseSide = [link = link_, server](int32_t side) {
        link->post([server, side](ControllerSteps&) {
            // Side B only means something while a reference is connected.
            if (server->abFlags.load() & 2) server->setRequestedSide(side != 0 ? 1 : 0);
        });
    };
}

void Binder::bindPopUpRefMenu() {
    ctx_.server->popUpRefMenu = [link = link_](void* view, void* event) {
        // Run directly because view and event are raw pointers owned by the caller; a posted block
        // could run after they are gone.
        link->direct([view, event](ControllerSteps& c) { c.popUpRefMenu(view, event); });
    };
}

void Binder::bindRefList() {
    std::shared_ptr<StreamCaches> caches = ctx_.caches;
    // The caller needs the text as a return value, so this cannot go through the main queue. It
    // reads the shared cache instead, and the closure's shared_ptr keeps that cache alive.
    ctx_.server->refList = [caches] { return caches->refsCopy(); };
}

void Binder::bindMuteListener() {
    ctx_.server->muteListener = [link = link_](int32_t id, bool muted) {
        link->post([id, muted](ControllerSteps& c) { c.setListenerMuted(id, muted); });
    };
}

void Binder::bindChooseRef() {
    ctx_.server->chooseRef = [link = link_](std::string reference) {
        // The optional is passed on as it is, with no fallback, so setRefApp can tell undecodable
        // bytes from an empty reference.
        std::optional<std::string> r = decodeUtf8(reference);
        link->post([r = std::move(r)](ControllerSteps& c) { c.setRefApp(r); });
    };
}

void Binder::bindChooseShareDisplay() {
    ctx_.server->chooseShareDisplay = [link = link_](uint32_t display) {
        link->post([display](ControllerSteps& c) { c.setShareDisplay(display); });
    };
}

void Binder::bindOpenVideoWindow() {
    ctx_.server->openVideoWindow = [link = link_] { link->post([](ControllerSteps& c) { c.showVideo(); }); };
}

void Binder::bindOpenChatWindow() {
    ctx_.server->openChatWindow = [link = link_] { link->post([](ControllerSteps& c) { c.showChat(); }); };
}

void Binder::bindChooseMic() {
    TalkSink* talk = ctx_.talk;
    ctx_.server->chooseMic = [talk](std::string id) { talk->setMicDevice(id); };
}

void Binder::bindChooseOutput() {
    TalkSink* talk = ctx_.talk;
    ctx_.server->chooseOutput = [talk](std::string id) { talk->setOutputDevice(id); };
}

void Binder::bindSourceName() {
    std::shared_ptr<StreamCaches> caches = ctx_.caches;
    ctx_.server->sourceName = [caches] { return caches->titleCopy(); };
}

void Binder::bindPopUpSourceMenu() {
    ctx_.server->popUpSourceMenu = [link = link_](void* view, void* event) {
        link->direct([view, event](ControllerSteps& c) { c.popUpSourceMenu(view, event); });
    };
}

void Binder::bindSetOnlineShare() {
    ctx_.server->setOnlineShare = [link = link_](bool on) {
        link->post([on](ControllerSteps& c) { c.shareCommand(on); });
    };
}

void Binder::bindPostChat() {
    StreamServer* server = ctx_.server;
    ctx_.server->postChat = [link = link_, server](std::string text) {
        // The server gets the bytes as they came; the decoded copy is for the producer's own chat
        // log.
        server->sendChat(text);
        std::string t = decodeUtf8(text).value_or("");
        link->post([t = std::move(t)](ControllerSteps& c) { c.appendChat(t, true); });
    };
}

void Binder::bindOfferFile() {
    StreamServer* server = ctx_.server;
    ctx_.server->offerFile = [link = link_, server](std::string path) {
        server->shareFile(path);
        std::optional<std::string> name = decodeUtf8(lastPathComponent(path));
        // A path with no last component decodes to an empty name; resetting it lets the block use
        // the "a file" wording for this case and for undecodable names alike.
        if (name && name->empty()) name.reset();
        link->post([link, name = std::move(name)](ControllerSteps& c) {
            c.appendChat(link->tr("Sent file: ") + (name ? *name : link->tr("a file")), true);
        });
    };
}

// ---- the server's events ----

void Binder::bindIngestConnected() {
    ctx_.server->events().onIngestConnected = [link = link_] { link->post([](ControllerSteps& c) { c.checkAccount(); }); };
}

void Binder::bindListenerVideo() {
    const bool test = ctx_.testInstance;
    std::FILE* out = ctx_.out;
    ctx_.server->events().onListenerVideo = [link = link_, test, out](int32_t id, std::string name, std::string jpeg) {
        if (test && out) {
            // Prints the size before jpeg is moved from below; after the move it would no longer
            // be reliable.
            std::fprintf(out, "listener-video id=%d name=%s bytes=%zu\n", id, name.c_str(), jpeg.size());
            std::fflush(out);
        }
        std::optional<std::string> data;
        if (!jpeg.empty()) data = std::move(jpeg);
        std::optional<std::string> n = decodeUtf8(name);
        // mutable lets the block move the picture bytes on to the controller. In a const closure
        // std::move(data) would quietly copy them.
        link->post([link, id, n = std::move(n), data = std::move(data)](ControllerSteps& c) mutable {
            c.listenerVideo(id, n ? *n : link->tr("Listener"), std::move(data));
        });
    };
}

void Binder::bindListenerJoined() {
    // Raised while the server holds its visit mutex: only post.
    ctx_.server->events().onListenerJoined = [link = link_](int32_t listening) {
        link->post([listening](ControllerSteps& c) { c.listenerJoined(listening); });
    };
}

void Binder::bindListenerChat() {
    ctx_.server->events().onListenerChat = [link = link_](std::string name, std::string text) {
        std::optional<std::string> n = decodeUtf8(name);
        std::optional<std::string> t = decodeUtf8(text);
        // link is captured again by the inner block because the "Listener" fallback is translated
        // there, on the main thread.
        link->post([link, n = std::move(n), t = std::move(t)](ControllerSteps& c) {
            c.chatReceived(t.value_or(""), n ? *n : link->tr("Listener"));
        });
    };
}

void Binder::bindStudioChat() {
    ctx_.server->events().onStudioChat = [link = link_](std::string text) {
        std::string t = decodeUtf8(text).value_or("");
        link->post([t = std::move(t)](ControllerSteps& c) { c.appendChat(t, true); });
    };
}

void Binder::bindFileReceived() {
    ctx_.server->events().onFileReceived = [link = link_](std::string who, std::string name, std::string /*path*/) {
        std::optional<std::string> w = decodeUtf8(who);
        std::optional<std::string> f = decodeUtf8(name);
        link->post([link, w = std::move(w), f = std::move(f)](ControllerSteps& c) {
            c.chatReceived(link->tr("Sent you a file: ") + (f ? *f : link->tr("a file")),
                           w ? *w : link->tr("Listener"));
        });
    };
}

// ---- the picture sharers and the talkback (their callers are on the main thread) ----

void Binder::bindScreenDenied(std::function<void()>& slot) {
    // slot is assigned during this call and not captured, so the reference need not stay valid
    // afterwards for the binding's sake.
    slot = [link = link_] {
        link->direct([link](ControllerSteps& c) {
            c.askForPermission(link->tr("Screen Recording"), "Privacy_ScreenCapture",
                               link->tr("A listener opened the screen view, but this desktop runs a Wayland "
                                       "session, in which RuvoStream cannot capture the screen or the DAW window."));
        });
    };
}

void Binder::bindCameraDenied(std::function<void()>& slot) {
    slot = [link = link_] {
        link->direct([link](ControllerSteps& c) {
            c.askForPermission(link->tr("Camera"), "Privacy_Camera",
                               link->tr("A listener is watching your camera, but RuvoStream cannot open it: no camera "
                                       "is connected, another app is using it, or your user may not use the camera "
                                       "device."));
        });
    };
}

void Binder::bindCameraFrame(std::function<void(std::shared_ptr<const BgraImage>)>& slot) {
    slot = [link = link_](std::shared_ptr<const BgraImage> picture) {
        // Missing and empty pictures are dropped before they cost a main-queue entry. The
        // shared_ptr to a const image lets the preview use the same pixels without a copy.
        if (!picture || picture->empty()) return;
        link->post([picture = std::move(picture)](ControllerSteps& c) { c.selfPreview(picture); });
    };
}

void Binder::bindTalkDenied(std::function<void()>& slot) {
    slot = [link = link_] {
        link->direct([link](ControllerSteps& c) {
            c.askForPermission(link->tr("Microphone"), "Privacy_Microphone",
                               link->tr("Your mic cannot be opened: the sound server (PulseAudio or PipeWire) offers "
                                       "no input to record from."));
        });
    };
}

}  // namespace rv
