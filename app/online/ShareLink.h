// The online share's small rules: the share token, the share URL, the children's link
// patterns, and the reader that finds a child's link in its standard error.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace rv {

inline constexpr const char* kShareTokenAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr const char* kQuickTunnelDomain = "trycloudflare.com";
inline constexpr const char* kDefaultRelayServer = "https://relay.ruvostream.com";

// 16 characters of the alphabet, each drawn uniformly from the system's secure source.
std::string makeShareToken();
// link + "/?k=" + token.
std::string shareUrl(const std::string& link, const std::string& token);

// Finds a child's link in its standard error, chunk by chunk, from any one thread at a time
// (it has its own lock). The output is collected while it holds at most 20000 bytes, so a
// link split across writes is found; a chunk that ends inside a UTF-8 character keeps that
// tail for the next one; a chunk that is not UTF-8 is ignored.
class LinkFinder {
public:
    static constexpr std::size_t kLimit = 20000;
    // relay: "Your relay link: (https?://\S+)", group 1; else the quick-tunnel pattern.
    explicit LinkFinder(bool relay);
    // The link once it has been seen (again on later chunks while the buffer is small).
    // Lines holding "connection lost", "[ERR]" or "[WARN]" go to log, trimmed.
    std::optional<std::string> feed(std::string_view chunk, const std::function<void(const std::string&)>& log = {});

private:
    std::mutex m_;
    std::regex pattern_;
    int group_;
    std::string tail_;
    std::string buffer_;
};

// True for an https URL, or an http URL to a loopback host.
bool safeEndpoint(const std::string& url);

}  // namespace rv
