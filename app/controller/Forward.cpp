/*
 * Turns one of two JSON texts into complete settings or into nothing, so a caller gets no
 * half-filled result.
 */
#include "Forward.h"

#include <nlohmann/json.hpp>

std::optional<ForwardSettings> chooseForward(const std::string& user, const std::string& bundled, bool bundledOnly) {
    const std::string& data = (bundledOnly || user.empty()) ? bundled : user;
    // The false argument turns parse exceptions off: broken text comes back as a discarded value.
    auto json = nlohmann::json::parse(data, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto text = [&](const char* key) { return json.contains(key) && json[key].is_string(); };
    if (!text("endpoint") || !text("secret") || !text("public")) return std::nullopt;
    return ForwardSettings{json["endpoint"].get<std::string>(), json["secret"].get<std::string>(),
                           json["public"].get<std::string>()};
}
