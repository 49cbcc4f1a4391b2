// Publishing the share URL where the producer's stable link must lead: the accounts web
// service (action "publish") when the account has a token, else the producer's own
// forwarding endpoint from forward.json. An empty URL withdraws the link.
#pragma once

#include "HttpClient.h"

#include <functional>
#include <optional>
#include <string>

namespace rv {

// forward.json: endpoint, secret and public are required texts; user and relayKey optional.
struct ForwardRoad {
    std::string endpoint;
    std::string secret;
    std::string publicLink;
    std::string user;
    std::string relayKey;
};

// user / bundled: the files' bytes ("" when missing). A user file that exists but is not
// accepted gives none and is not replaced by the bundled copy; bundledOnly reads only the
// bundled one. An endpoint that is neither https nor http to loopback is not accepted.
std::optional<ForwardRoad> parseForwardRoad(const std::string& user, bool userExists, const std::string& bundled,
                                            bool bundledOnly);

class LinkPublisher {
public:
    struct Options {
        HttpClient* http = nullptr;
        std::string accountsEndpoint;
        std::function<std::string()> token;  // the account token, "" none
        std::optional<ForwardRoad> forward;
    };
    explicit LinkPublisher(Options options) : o_(std::move(options)) {}

    // The request for url, or none when neither road applies. pinnedToken, when given,
    // stands for the account token (a withdrawal goes the road its link was published on,
    // even when the account has been signed out since).
    std::optional<HttpRequest> request(const std::string& url, bool wait,
                                       const std::optional<std::string>& pinnedToken = std::nullopt) const;
    // Posts url; done(ok) runs on the HTTP client's queue, or at once with false when no road
    // applies.
    void post(const std::string& url, std::function<void(bool ok)> done,
              const std::optional<std::string>& pinnedToken = std::nullopt);
    // Posts url and waits for the answer, at most 4 s, on a client of its own (the main
    // queue is not run meanwhile). True when it was accepted.
    bool postAndWait(const std::string& url, const std::optional<std::string>& pinnedToken = std::nullopt);
    std::string currentToken() const { return o_.token ? o_.token() : std::string(); }
    // 200 and a body holding "ok":true exactly.
    static bool accepted(const HttpResponse& r);

    const std::optional<ForwardRoad>& forward() const { return o_.forward; }

private:
    Options o_;
};

}  // namespace rv
