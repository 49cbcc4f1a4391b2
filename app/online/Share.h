// The online share: a child beside the app (the relay agent, or the tunnel tool when the
// relay cannot be used or reached) links the listener port to the internet and tells its
// link on standard error; the share appends a fresh share token, publishes the result,
// hands the producer a link and keeps the published link fresh until the child ends.
// Main thread only; the children's output and ends are posted to the given queue.
#pragma once

#include "ChildProcess.h"
#include "Dispatch.h"
#include "LinkPublisher.h"
#include "ShareLink.h"
#include "StreamStatus.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rv {

class OnlineShare {
public:
    struct Options {
        StreamStatus* model = nullptr;  // share state and link, account state
        MainQueue* queue = nullptr;     // the main queue; empty: MainQueue::main()
        LinkPublisher* publisher = nullptr;
        std::filesystem::path resourceDir;  // where rvrelay and cloudflared are looked for
        std::string relayServer;            // RUVOSTREAM_RELAY, else the default
        bool noRelay = false;               // RUVOSTREAM_NO_RELAY
        bool testInstance = false;
        std::string testRelayKey;  // RUVOSTREAM_TESTRELAYKEY (test instance only)
        std::string fanKey;
        bool autoshare = false;  // RUVOSTREAM_AUTOSHARE: print the share URL
        std::function<int()> listenerPort;
        std::function<std::string()> accountToken;  // "" none
        std::function<std::string()> accountLink;   // the account record's link
        std::function<void(const std::string& token)> setServerToken;
        // English text, seconds (0: no limit), whether it passes through the translation.
        std::function<void(const std::string& text, double seconds, bool translate)> flash;
        std::function<void(const std::string& text)> copyToClipboard;
        std::function<void()> stopPictures;  // view state 0 announced, video window hidden
        std::function<void()> checkUpload;   // the share's first link is known
        std::function<void(const std::string& line)> systemLog;
        std::function<void(const std::string& line)> log;
        std::function<void(const std::string& url)> printLink;  // autoshare's line on standard output
        std::function<void(const std::string& url)> shareURLChanged;  // "" when it is gone
        int stopGraceMs = 2000;  // SIGKILL this long after a stop request
    };

    explicit OnlineShare(Options options);
    ~OnlineShare();
    OnlineShare(const OnlineShare&) = delete;
    OnlineShare& operator=(const OnlineShare&) = delete;

    void toggleShare();
    void shareCommand(bool on);
    void copyShareURL();
    // At quit: withdraw a published link (at most 4 s), end the child (SIGKILL after 1.5 s).
    void stopAtQuit();

    bool childRunning() const { return child_ != nullptr; }
    bool running() const { return child_ || shareURL_; }
    const std::optional<std::string>& shareURL() const { return shareURL_; }
    const std::optional<std::string>& clientURL() const { return clientURL_; }
    const std::string& token() const { return token_; }
    bool childIsRelay() const { return childIsRelay_; }
    bool relayAvailable() const;
    // The running child, for tests.
    std::shared_ptr<ChildProcess> child() const { return child_; }

    // Former and current listener hosts of the web service's account links.
    static constexpr const char* kFormerListenerHost = "listen.ruvostream.com";
    static constexpr const char* kListenerHost = "ruvostream.com";

private:
    void startTunnel(bool useRelay);
    void shareReady(const std::string& link, const ChildProcess* child);
    void shareEnded(const ChildProcess* child, ChildExit how);
    void setModelLink(const std::string& link, int32_t state);
    void flash(const std::string& text, double seconds, bool translate = true);
    void log(const std::string& line);
    MainQueue& queue();

    Options o_;
    std::shared_ptr<ChildProcess> child_;
    bool childIsRelay_ = false;
    std::string token_;
    std::optional<std::string> shareURL_;
    std::optional<std::string> clientURL_;
    // The account token the share URL was published with ("" the forwarding road); none
    // while nothing is published.
    std::optional<std::string> publishedWith_;
    void withdraw(bool wait);
    TimerHandle beat_;
    std::shared_ptr<OnlineShare*> self_;  // posts from the children reach us only while we live
};

}  // namespace rv
