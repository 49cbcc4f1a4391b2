/*
 * Posts form fields to one fixed endpoint and turns whatever comes back into a JSON object plus a
 * success flag. The endpoint is judged once, at construction, and each later call obeys that
 * verdict. Replies pass through accountsReply before the completion sees them; jsonText and
 * jsonTrue then read single fields without throwing on a wrong type. The accounts_web helpers
 * build browser addresses and check the codes that go into them.
 */
#include "AccountsApi.h"

#include "RvLog.h"

namespace rv {

// safe_ is computed from endpoint_ because the parameter has already been moved from; this relies
// on endpoint_ being declared before safe_ in the class.
HttpAccountsApi::HttpAccountsApi(HttpClient& http, std::string endpoint, std::chrono::milliseconds timeout)
    : http_(http), endpoint_(std::move(endpoint)), safe_(isSafeServiceUrl(endpoint_)), timeout_(timeout) {
    if (!safe_) RvLog("accounts: endpoint refused, it is neither https nor a loopback address");
}

void HttpAccountsApi::api(const FormFields& fields, Done done) {
    HttpRequest req;
    req.url = endpoint_;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = formBody(fields);
    req.timeout = timeout_;
    if (!safe_) req.url.clear();  // an empty URL fails in transport, on the queue like any other
    // The callback captures only done, not this, so a late reply does not touch the
    // HttpAccountsApi object.
    http_.send(std::move(req), [done = std::move(done)](HttpResponse r) {
        auto [reply, ok] = accountsReply(r.transportOk, r.body);
        done(reply, ok);
    });
}

std::pair<nlohmann::json, bool> accountsReply(bool transportOk, const std::string& body) {
    if (!transportOk || body.empty()) return {nlohmann::json::object(), false};
    // The false argument turns exceptions off: malformed text gives a discarded value, which the
    // next line tests.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {nlohmann::json::object(), false};
    return {std::move(j), true};
}

std::optional<std::string> jsonText(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool jsonTrue(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

namespace accounts_web {

std::string endpoint(const char* env) {
    if (env && *env) return env;
    return std::string(kBase) + "api.php";
}

std::string browserSignInPage(const std::string& endpoint, const std::string& code, bool signUp) {
    std::string base = endpoint;
    // Cut at the query or fragment first, then drop the last path component.
    if (auto q = base.find_first_of("?#"); q != std::string::npos) base.resize(q);
    // With "/a/api.php?r=x/y" the query is already gone, so the last slash is the one before
    // api.php and "/a/" remains; otherwise the slash inside the query would be found.
    if (auto slash = base.rfind('/'); slash != std::string::npos) base.resize(slash + 1);
    return base + "account?link=" + code + (signUp ? "#signup" : "");
}

std::string accountPage(const std::string& suffix) { return std::string(kBase) + "account" + suffix; }

bool isLinkCode(const std::string& code) {
    if (code.size() != 32) return false;
    for (unsigned char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace accounts_web
}  // namespace rv
