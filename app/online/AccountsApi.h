// The one call to the accounts web service: a form post of fields, answered by a JSON
// object. The completion gets (reply, true) when the request finished and its body parsed as
// a JSON object, whatever the HTTP status; else (empty object, false). It runs on the main
// queue, exactly once.
#pragma once

#include "FormEncoder.h"
#include "HttpClient.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace rv {

class AccountsApi {
public:
    using Done = std::function<void(const nlohmann::json& reply, bool ok)>;
    virtual ~AccountsApi() = default;
    virtual void api(const FormFields& fields, Done done) = 0;
};

// The client over HTTPS. An endpoint that is neither https nor http to a loopback host is
// refused: every call then fails as a transport failure, and nothing is sent.
class HttpAccountsApi final : public AccountsApi {
public:
    HttpAccountsApi(HttpClient& http, std::string endpoint,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    void api(const FormFields& fields, Done done) override;
    const std::string& endpoint() const { return endpoint_; }

private:
    HttpClient& http_;
    std::string endpoint_;
    bool safe_;
    std::chrono::milliseconds timeout_;
};

// The reply rule on its own: (parsed object, true) or (empty object, false).
std::pair<nlohmann::json, bool> accountsReply(bool transportOk, const std::string& body);

// Strict reads of a reply: a value of another type counts as missing.
std::optional<std::string> jsonText(const nlohmann::json& obj, const char* key);
bool jsonTrue(const nlohmann::json& obj, const char* key);

// The web service's addresses.
namespace accounts_web {
inline constexpr const char* kBase = "https://ruvostream.com/";
// RUVOSTREAM_API when set (unchanged), else the base's api.php.
std::string endpoint(const char* env);
// The endpoint without its last path component, then "account?link=" and the code.
std::string browserSignInPage(const std::string& endpoint, const std::string& code, bool signUp);
// The account page on the base address (never derived from RUVOSTREAM_API).
std::string accountPage(const std::string& suffix = {});
// A link code fit to go into a browser address: exactly 32 of [A-Za-z0-9_-].
bool isLinkCode(const std::string& code);
}  // namespace accounts_web

}  // namespace rv
