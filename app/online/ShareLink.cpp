/*
 * Makes the two halves of a share link: a random token, and the public address picked out of a
 * child's output. That output arrives in pieces cut anywhere, so the finder holds back a split
 * character, checks and logs the rest, and gathers it in a buffer that is searched again after
 * each piece. A mutex guards the held bytes and the buffer.
 */
#include "ShareLink.h"

#include "HttpClient.h"

#include <random>
#include <sys/random.h>

namespace rv {

std::string makeShareToken() {
    const std::string alphabet = kShareTokenAlphabet;  // 31 characters
    std::string token;
    while (token.size() < 16) {
        unsigned char b[32];
        // An interrupted or short read is thrown away whole and drawn again, so no uninitialised
        // byte reaches the token.
        if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) continue;
        for (unsigned char c : b) {
            // Without the skip, 248 to 255 would wrap to 0 to 7 and make the first eight letters
            // more likely. Rejected bytes are why 32 are drawn for 16 characters, and why the
            // outer loop may run again.
            if (c >= 248) continue;  // 248 = 8 * 31: keep the draw uniform
            token.push_back(alphabet[c % 31]);
            if (token.size() == 16) break;
        }
    }
    return token;
}

std::string shareUrl(const std::string& link, const std::string& token) { return link + "/?k=" + token; }

namespace {

// Only dots are escaped, so the text passed in must hold no other regex operator.
std::string escapeDots(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// Bytes at the end of s that begin a UTF-8 character not yet complete.
std::size_t incompleteTail(std::string_view s) {
    std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        // For a piece ending in E2 82, the second step back finds the lead byte E2, which needs 3
        // bytes and has 2, so 2 are held back. A complete character gives 0.
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // Lead bytes C0 and C1 are refused because they could only encode ASCII in an overlong
        // form.
        if (len == 0 || (len == 2 && c < 0xC2) || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::string trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// The relay's pattern includes the words before the link, so its result is group 1; the tunnel's
// pattern is the link itself, group 0.
LinkFinder::LinkFinder(bool relay)
    : pattern_(relay ? std::string(R"(Your relay link: (https?://\S+))")
                     : "https://[a-z0-9-]+\\." + escapeDots(kQuickTunnelDomain)),
      group_(relay ? 1 : 0) {}

std::optional<std::string> LinkFinder::feed(std::string_view chunk, const std::function<void(const std::string&)>& log) {
    std::lock_guard lock(m_);
    std::string text = tail_;
    text.append(chunk);
    std::size_t keep = incompleteTail(text);
    tail_ = text.substr(text.size() - keep);
    text.resize(text.size() - keep);
    // An invalid piece is dropped whole, neither logged nor searched, while its held-back end
    // still joins the next one.
    if (!validUtf8(text)) return std::nullopt;
    if (log) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            std::string_view piece = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (piece.find("connection lost") != std::string_view::npos || piece.find("[ERR]") != std::string_view::npos ||
                piece.find("[WARN]") != std::string_view::npos)
                log("relay: " + trimmed(piece));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // Tested before appending, so the buffer can pass the limit by one piece. After that no link
    // is reported, though warnings are still logged.
    if (buffer_.size() > kLimit) return std::nullopt;
    buffer_ += text;
    std::smatch m;
    if (!std::regex_search(buffer_, m, pattern_)) return std::nullopt;
    // A match that runs to the end of what has come may go on in the next write.
    if (static_cast<std::size_t>(m.position(0) + m.length(0)) >= buffer_.size()) return std::nullopt;
    return m[group_].str();
}

bool safeEndpoint(const std::string& url) { return isSafeServiceUrl(url); }

}  // namespace rv
