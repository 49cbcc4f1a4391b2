/*
 * Runs one share at a time from click to end. A start makes a token, gives it to the server and
 * launches a child; the link found in the child's output comes back over the main queue, is joined
 * with the token, published and copied. The child's exit, not the stop request, clears the state,
 * so child_ stays set while a stop is under way. Callbacks carry a weak handle to the share and
 * the identity of their child, which lets late ones be recognised and dropped.
 */
#include "Share.h"

#include <unistd.h>

namespace rv {

OnlineShare::OnlineShare(Options options) : o_(std::move(options)), self_(std::make_shared<OnlineShare*>(this)) {}

OnlineShare::~OnlineShare() {
    beat_.cancel();
    // Goes before the child, so that posts already queued, or queued by the kill, find no share to
    // call.
    self_.reset();
    child_.reset();  // kills a child still running
}

MainQueue& OnlineShare::queue() { return o_.queue ? *o_.queue : MainQueue::main(); }

void OnlineShare::flash(const std::string& text, double seconds, bool translate) {
    if (o_.flash) o_.flash(text, seconds, translate);
}

void OnlineShare::log(const std::string& line) {
    if (o_.log) o_.log(line);
}

void OnlineShare::setModelLink(const std::string& link, int32_t state) {
    if (!o_.model) return;
    {
        // The text is written before the state is stored, so a reader that sees state 2 finds the
        // link that belongs to it.
        std::lock_guard lock(o_.model->modelMutex);
        o_.model->shareLinkText = link;
    }
    o_.model->onlineShareState.store(state);
}

// The relay needs both an executable agent and a credential. startTunnel picks the credential in
// the same order as the tests here; keep the two in step, or an agent could start without one.
bool OnlineShare::relayAvailable() const {
    if (o_.noRelay) return false;
    if (::access((o_.resourceDir / "rvrelay").c_str(), X_OK) != 0) return false;
    if (o_.testInstance && !o_.testRelayKey.empty()) return true;
    if (o_.accountToken && !o_.accountToken().empty()) return true;
    auto* fwd = o_.publisher ? &o_.publisher->forward() : nullptr;
    return fwd && *fwd && !(*fwd)->relayKey.empty();
}

void OnlineShare::toggleShare() {
    if (child_) {
        if (o_.stopPictures) o_.stopPictures();
        // Withdrawn now, while the token it was published with still stands (a sign-out
        // stops the share before it drops the token).
        withdraw(false);
        // Weak, so the delayed kill hits only the child that was asked to stop. If that one has
        // ended and a new share has begun, the timer finds nothing.
        std::weak_ptr<ChildProcess> asked = child_;
        child_->terminate();
        queue().after(std::chrono::milliseconds(o_.stopGraceMs), [asked] {
            if (auto c = asked.lock(); c && c->running()) c->kill();
        });
        return;
    }
    if (!o_.model || o_.model->accountState.load() != 2) {
        flash("Sign in to share online", 4);
        return;
    }
    token_ = makeShareToken();
    // The server knows the token before the child starts, so the link works as soon as it is
    // known. A new token for each share also means that a link from an earlier one no longer
    // carries the current token.
    if (o_.setServerToken) o_.setServerToken(token_);
    setModelLink("", 1);
    flash("Creating link…", 0);
    startTunnel(relayAvailable());
}

// Safe to repeat, unlike the toggle: "on" copies a link that exists, starts a share when there is
// no child, and does nothing while a link is still being made.
void OnlineShare::shareCommand(bool on) {
    if (on) {
        if (!o_.model || o_.model->accountState.load() != 2) {
            flash("Sign in to share online", 4);
        } else if (shareURL_) {
            copyShareURL();
        } else if (!child_) {
            toggleShare();
        }
    } else if (child_) {
        toggleShare();
    }
}

void OnlineShare::startTunnel(bool useRelay) {
    const auto exe = o_.resourceDir / (useRelay ? "rvrelay" : "cloudflared");
    // Takes back what toggleShare set up before the launch: the "creating" state and the server's
    // token.
    auto fail = [&](const char* text, bool translate) {
        setModelLink("", 0);
        if (o_.setServerToken) o_.setServerToken("");
        flash(text, 4, translate);
    };
    // Also needed after relayAvailable(), which looks only at rvrelay; the other tool may be
    // absent, also when it is the fallback.
    if (::access(exe.c_str(), X_OK) != 0) {
        fail("Tunnel tool missing", false);
        return;
    }
    const int port = o_.listenerPort ? o_.listenerPort() : 9420;
    ChildSpec spec;
    spec.path = exe.string();
    if (useRelay) {
        spec.args = {"agent", "-server", o_.relayServer, "-port", std::to_string(port)};
        const std::string token = o_.accountToken ? o_.accountToken() : std::string();
        const auto* fwd = o_.publisher ? &o_.publisher->forward() : nullptr;
        // Only one credential is passed, and through the environment, because a process's
        // arguments show up in process listings.
        if (o_.testInstance && !o_.testRelayKey.empty())
            spec.addEnv.emplace_back("RVRELAY_KEY", o_.testRelayKey);
        else if (!token.empty())
            spec.addEnv.emplace_back("RVRELAY_TOKEN", token);
        else if (fwd && *fwd && !(*fwd)->relayKey.empty())
            spec.addEnv.emplace_back("RVRELAY_KEY", (*fwd)->relayKey);
        spec.addEnv.emplace_back("RVRELAY_FANKEY", o_.fanKey);
    } else {
        spec.args = {"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:" + std::to_string(port)};
    }
    childIsRelay_ = useRelay;

    // The reader runs on the child's own thread: it touches only its finder and the log, and
    // posts the link and the end to the main queue.
    auto finder = std::make_shared<LinkFinder>(useRelay);
    // The callbacks are built before the child exists, so they share this slot, filled after the
    // start. The pointer in it serves only for comparison with child_ and is not followed.
    auto holder = std::make_shared<const ChildProcess*>(nullptr);
    std::weak_ptr<OnlineShare*> self = self_;
    MainQueue* q = &queue();
    auto logFn = o_.log;
    ChildCallbacks cb;
    cb.onStderr = [finder, holder, self, q, logFn](std::string_view chunk) {
        // The finder reports the link again on later output; shareReady ignores the repeats.
        if (auto link = finder->feed(chunk, logFn)) {
            q->post([self, holder, link = *link] {
                if (auto s = self.lock()) (*s)->shareReady(link, *holder);
            });
        }
    };
    cb.onExit = [holder, self, q](ChildExit how, std::string) {
        q->post([self, holder, how] {
            if (auto s = self.lock()) (*s)->shareEnded(*holder, how);
        });
    };
    std::string why;
    auto child = ChildProcess::start(spec, std::move(cb), &why);
    if (!child) {
        log("share: the child could not start: " + why);
        fail("Couldn't start sharing", true);
        return;
    }
    // Posts from the reader run on this thread after this step, so they see the holder set.
    *holder = child.get();
    child_ = std::move(child);
}

void OnlineShare::shareReady(const std::string& link, const ChildProcess* child) {
    // Drops a link from a child already replaced, and any link after the first.
    if (!child_ || child != child_.get() || shareURL_) return;
    if (o_.checkUpload) o_.checkUpload();
    shareURL_ = shareUrl(link, token_);
    // The direct link stands in until the publisher answers, so a copy made meanwhile still gives
    // a working address.
    clientURL_ = shareURL_;
    if (o_.shareURLChanged) o_.shareURLChanged(*shareURL_);
    const std::string token = o_.accountToken ? o_.accountToken() : std::string();
    const bool forward = o_.publisher && o_.publisher->forward();
    // With neither forwarding nor an account there is nowhere to publish, so the direct link is
    // final and is copied at once.
    if (!forward && token.empty()) {
        copyShareURL();
        if (o_.autoshare && o_.printLink) o_.printLink(*shareURL_);
        return;
    }
    const std::string posted = *shareURL_;
    // Kept so that refreshes and the withdrawal use the token of this publication, even if the
    // account changes meanwhile. An empty token still counts as published, by way of forwarding.
    publishedWith_ = token;
    std::weak_ptr<OnlineShare*> self = self_;
    auto done = [self, posted](bool ok) {
        auto s = self.lock();
        if (!s) return;
        OnlineShare& me = **s;
        // An answer for an earlier share is dropped: the fresh token makes each share's URL
        // different.
        if (me.shareURL_ != posted) return;
        const std::string token = me.o_.accountToken ? me.o_.accountToken() : std::string();
        std::string client;
        if (!token.empty())
            client = me.o_.accountLink ? me.o_.accountLink() : std::string();
        else if (me.o_.publisher && me.o_.publisher->forward())
            client = me.o_.publisher->forward()->publicLink;
        // Including "://" ties the match to the start of the host, so the same name inside a
        // longer host is left alone.
        const std::string former = std::string("://") + kFormerListenerHost;
        if (auto at = client.find(former); at != std::string::npos)
            client.replace(at, former.size(), std::string("://") + kListenerHost);
        // If publishing failed or no permanent link is known, the direct link set earlier is what
        // gets copied.
        if (ok && !client.empty()) me.clientURL_ = client;
        me.copyShareURL();
    };
    if (o_.publisher)
        o_.publisher->post(posted, done);
    else
        done(false);
    beat_.cancel();
    // The check of publishedWith_ matters during a stop: the link is withdrawn at once, but
    // shareURL_ stays until the child exits, and a beat in between would publish it again.
    beat_ = queue().every(std::chrono::seconds(60), [self] {
        auto s = self.lock();
        if (s && (*s)->shareURL_ && (*s)->o_.publisher && (*s)->publishedWith_)
            (*s)->o_.publisher->post(*(*s)->shareURL_, {}, (*s)->publishedWith_);
    });
}

void OnlineShare::copyShareURL() {
    if (!shareURL_) return;
    const std::string text = clientURL_ ? *clientURL_ : *shareURL_;
    if (o_.copyToClipboard) o_.copyToClipboard(text);
    setModelLink(text, 2);
    flash("Client link copied", 4);
}

void OnlineShare::shareEnded(const ChildProcess* child, ChildExit how) {
    if (!child_ || child != child_.get()) return;
    // The agent's exit code 4 before any link moves the share to the tunnel. State and token stay
    // as they are, so the user sees one continuous attempt. It happens at most once per share,
    // since childIsRelay_ is then false.
    if (!shareURL_ && childIsRelay_ && !how.signaled && how.code == 4) {
        if (o_.systemLog) o_.systemLog("RuvoStream: relay unreachable, using the Cloudflare tunnel");
        child_.reset();
        startTunnel(false);
        return;
    }
    // Read before the reset below, because it decides both the notice and whether the URL's end is
    // announced.
    const bool hadLink = shareURL_.has_value();
    child_.reset();
    setModelLink("", 0);
    shareURL_.reset();
    clientURL_.reset();
    if (hadLink && o_.shareURLChanged) o_.shareURLChanged("");
    beat_.cancel();
    // Does nothing after a requested stop, which has withdrawn already; it matters when the child
    // ends by itself.
    withdraw(false);
    if (o_.setServerToken) o_.setServerToken("");
    flash(hadLink ? "Sharing stopped" : "Couldn't create link", 4);
}

void OnlineShare::withdraw(bool wait) {
    if (!publishedWith_ || !o_.publisher) return;
    const std::string token = *publishedWith_;
    // Cleared before posting, so one publication is withdrawn once, whichever of the stop, the
    // exit or the quit comes first.
    publishedWith_.reset();
    if (wait)
        o_.publisher->postAndWait("", token);
    else
        o_.publisher->post("", {}, token);
}

void OnlineShare::stopAtQuit() {
    if (!child_) return;
    if (shareURL_) withdraw(true);
    child_->terminate();
    // Up to 15 waits of 100 ms give the child 1.5 seconds to end by itself. The wait is done here
    // because the queue's delayed kill cannot be relied on during a quit.
    for (int i = 0; i < 15 && child_->running(); ++i) child_->waitFor(100);
    if (child_->running()) child_->kill();
    child_->waitFor(500);
}

}  // namespace rv
