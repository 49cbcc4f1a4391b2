// The thirty-two bindings that connect the engine to the controller: the status model's
// callback slots, the stream server's events, the picture sharers' callbacks and
// the talkback's permission callback. Each binding does on the calling thread only what is
// safe from any thread (the talkback's setters, the server's thread-safe setters, a cache
// read under its mutex, text decoding) and posts the rest to the main queue as one block
// with copied values and a weak reference to the controller. Free of Qt, so the
// ThreadSanitizer build can exercise it from a stand-in for the server's loop thread.
#pragma once

#include "BgraImage.h"
#include "Dispatch.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class StreamServer;
class TalkSink;

namespace rv {

// The two texts the server's loop reads, filled on the main thread by the controller's
// cache step: the A source's display name and the reference-list text.
struct StreamCaches {
    std::mutex mutex;
    std::string title;
    std::string refs;

    void set(std::string newTitle, std::string newRefs);
    void setTitle(std::string newTitle);
    std::string titleCopy();
    std::string refsCopy();
};

// The controller's steps that the bindings reach, all run on the main thread (the pop-up
// menus and permission prompts are called directly by their main-thread callers). Texts are
// valid UTF-8; a fallback has already been put in where the engine's bytes were not.
class ControllerSteps {
public:
    virtual ~ControllerSteps() = default;

    virtual void savePassword(const std::string& password) = 0;
    virtual void signIn(const std::string& email, const std::string& password) = 0;
    virtual void signOut() = 0;
    virtual void browserSignIn(bool signUp) = 0;
    virtual void setViewMode(int32_t mode) = 0;
    virtual void popUpRefMenu(void* view, void* event) = 0;
    virtual void setListenerMuted(int32_t id, bool muted) = 0;
    // none: the bytes were not valid UTF-8
    virtual void setRefApp(const std::optional<std::string>& reference) = 0;
    virtual void setShareDisplay(uint32_t display) = 0;
    virtual void showVideo() = 0;
    virtual void showChat() = 0;
    virtual void popUpSourceMenu(void* view, void* event) = 0;
    virtual void shareCommand(bool on) = 0;
    virtual void appendChat(const std::string& text, bool mine) = 0;
    virtual void checkAccount() = 0;
    // none: the camera stopped (no picture bytes)
    virtual void listenerVideo(int32_t id, const std::string& name, std::optional<std::string> jpeg) = 0;
    virtual void listenerJoined(int32_t listening) = 0;
    virtual void chatReceived(const std::string& text, const std::string& from) = 0;
    virtual void askForPermission(const std::string& what, const std::string& pane, const std::string& why) = 0;
    virtual void selfPreview(std::shared_ptr<const BgraImage> picture) = 0;
};

// The bytes as text when they are valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF), else none.
std::optional<std::string> decodeUtf8(const std::string& bytes);

// The last component of a path ("" when it has none), as the file name shown for it.
std::string lastPathComponent(const std::string& path);

class Binder {
public:
    struct Context {
        StreamServer* server = nullptr;      // lives as long as the process
        TalkSink* talk = nullptr;            // the controller's talkback, as long as the process
        bool testInstance = false;           // decided once at launch
        MainQueue* main = nullptr;           // where the controller's steps run
        std::weak_ptr<ControllerSteps> controller;
        // Shared with the server's slots, so a late reader never finds it gone.
        std::shared_ptr<StreamCaches> caches;
        // Translates an interface text; called on the main thread only.
        std::function<std::string(const char*)> tr;
        // Where a test instance prints its listener-camera lines.
        std::FILE* out = stdout;
    };

    explicit Binder(Context context);

    // The model's slots, in the model's order.
    void bindSetTalk();
    void bindSetTalkOverPlay();
    void bindChangePassword();
    void bindSignIn();
    void bindSignOut();
    void bindSignInWithBrowser();
    void bindChooseViewMode();
    void bindChooseSide();
    void bindPopUpRefMenu();
    void bindRefList();
    void bindMuteListener();
    void bindChooseRef();
    void bindChooseShareDisplay();
    void bindOpenVideoWindow();
    void bindOpenChatWindow();
    void bindChooseMic();
    void bindChooseOutput();
    void bindSourceName();
    void bindPopUpSourceMenu();
    void bindSetOnlineShare();
    void bindPostChat();
    void bindOfferFile();
    // The server's events.
    void bindIngestConnected();
    void bindListenerVideo();
    void bindListenerJoined();
    void bindListenerChat();
    void bindStudioChat();
    void bindFileReceived();
    // The picture sharers' and the talkback's callbacks (plain members set before use).
    void bindScreenDenied(std::function<void()>& slot);
    void bindCameraDenied(std::function<void()>& slot);
    void bindCameraFrame(std::function<void(std::shared_ptr<const BgraImage>)>& slot);
    void bindTalkDenied(std::function<void()>& slot);

    static constexpr int kBindingCount = 32;

private:
    // What every binding shares; held by each binding, so a binding outlives the binder.
    struct Link {
        MainQueue* main = nullptr;
        std::weak_ptr<ControllerSteps> controller;
        std::function<std::string(const char*)> tr;

        // Posts fn(controller) to the main queue; it does nothing once the controller is gone.
        template <class F>
        void post(F fn) const {
            main->post(weakStep(controller, std::move(fn)));
        }
        // Runs fn(controller) here and now, for the steps whose callers are on the main thread.
        template <class F>
        void direct(F fn) const {
            if (auto c = controller.lock()) fn(*c);
        }
    };

    Context ctx_;
    std::shared_ptr<const Link> link_;
};

}  // namespace rv
