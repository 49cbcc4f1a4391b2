/*
 * Chooses where a share URL is published, builds the form post for it and sends it. request makes
 * the choice for both ways of sending: post hands the result to the shared client and returns,
 * while postAndWait blocks on a private queue and client. Both judge the answer with accepted.
 * parseForwardRoad supplies the settings for the road used without an account token.
 */
#include "LinkPublisher.h"

#include "FormEncoder.h"
#include "RvLog.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace rv {

std::optional<ForwardRoad> parseForwardRoad(const std::string& user, bool userExists, const std::string& bundled,
                                            bool bundledOnly) {
    // The choice depends on whether the user file exists, not on its content, so an empty or
    // broken user file ends in nullopt below.
    const std::string& bytes = (!bundledOnly && userExists) ? user : bundled;
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto endpoint = text("endpoint"), secret = text("secret"), pub = text("public");
    if (!endpoint || !secret || !pub) return std::nullopt;
    if (!isSafeServiceUrl(*endpoint)) {
        RvLog("forward: endpoint refused, it is neither https nor a loopback address");
        return std::nullopt;
    }
    // The two optional texts become "" when missing or of another type; request leaves out an
    // empty user.
    return ForwardRoad{*endpoint, *secret, *pub, text("user").value_or(""), text("relayKey").value_or("")};
}

std::optional<HttpRequest> LinkPublisher::request(const std::string& url, bool wait,
                                                  const std::optional<std::string>& pinnedToken) const {
    HttpRequest r;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.timeout = std::chrono::milliseconds(wait ? 4000 : 10000);
    // A pinned empty string still counts as given: it bypasses the current token and leads to the
    // forward road.
    const std::string token = pinnedToken ? *pinnedToken : currentToken();
    if (!token.empty()) {
        // With a token, a refused accounts endpoint yields no request; it does not fall through to
        // the forward road.
        if (!isSafeServiceUrl(o_.accountsEndpoint)) return std::nullopt;
        r.url = o_.accountsEndpoint;
        r.body = formBody({{"action", "publish"}, {"token", token}, {"url", url}});
        return r;
    }
    if (o_.forward) {
        r.url = o_.forward->endpoint;
        FormFields f{{"secret", o_.forward->secret}, {"url", url}};
        if (!o_.forward->user.empty()) f.emplace_back("user", o_.forward->user);
        r.body = formBody(f);
        return r;
    }
    return std::nullopt;
}

bool LinkPublisher::accepted(const HttpResponse& r) {
    // This is a plain text search, so the spelling matters: "ok": true with a space is not
    // accepted.
    return r.transportOk && r.status == 200 && r.body.find("\"ok\":true") != std::string::npos;
}

void LinkPublisher::post(const std::string& url, std::function<void(bool ok)> done,
                         const std::optional<std::string>& pinnedToken) {
    auto req = request(url, false, pinnedToken);
    if (!req || !o_.http) {
        if (done) done(false);
        return;
    }
    // Only done is captured, so the publisher need not outlive the request.
    o_.http->send(std::move(*req), [done = std::move(done)](HttpResponse r) {
        if (done) done(accepted(r));
    });
}

bool LinkPublisher::postAndWait(const std::string& url, const std::optional<std::string>& pinnedToken) {
    auto req = request(url, true, pinnedToken);
    if (!req) return false;
    // The queue, the flags and the client are declared in this order on purpose. The client uses
    // the queue and its callback writes to the flags by reference, so the client must be destroyed
    // first, which the inner block ensures.
    MainQueue queue;
    bool finished = false, ok = false;
    {
        HttpClient client(queue);
        client.send(std::move(*req), [&](HttpResponse r) {
            finished = true;
            ok = accepted(r);
        });
        // The queue runs in slices of 20 ms so that finished and the deadline are checked between
        // them. On a timeout ok is still false, which is then the result.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
        while (!finished && std::chrono::steady_clock::now() < deadline) queue.runFor(std::chrono::milliseconds(20));
    }  // the client ends here: a request still in flight is dropped
    return ok;
}

}  // namespace rv
