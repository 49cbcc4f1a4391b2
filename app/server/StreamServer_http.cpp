// HTTP routes of the listener port and the admission of listeners. Request targets
// carry `pk` and `k`, so nothing here is ever logged.
#include "StreamServer.h"

#include "HttpHead.h"
#include "PageData.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace {

const char kPageHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Connection: close\r\nContent-Length: ";
const char kImageHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nCache-Control: max-age=86400\r\n"
    "Connection: close\r\nContent-Length: ";
const char kProbeYes[] =
    "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
const char kProbeNo[] =
    "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kTokenMissing[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kUpgradeRequired[] =
    "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "v=" right after "?" or "&", then up to 32 ASCII letters and digits.
std::string viewerIdOf(const std::string& target) {
  size_t pos = 0;
  while ((pos = target.find("v=", pos)) != std::string::npos) {
    if (pos > 0 && (target[pos - 1] == '?' || target[pos - 1] == '&')) {
      size_t i = pos + 2;
      size_t j = i;
      while (j < target.size() && j - i < 32 && isAlnum(target[j])) ++j;
      return target.substr(i, j - i);
    }
    ++pos;
  }
  return {};
}

}  // namespace

bool StreamServer::sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void StreamServer::reply(Conn& c, const std::string& head, const std::string& body) {
  c.output += head;
  c.output += body;
  c.closeAfterFlush = true;
}

// A wrong guess is answered only after a pause on its own connection, so guessing is
// bound by the connection slots; the count goes to the log once a minute.
void StreamServer::wrongPassword(Conn& c) {
  c.holdUntil = nowMs() + kWrongPasswordHoldMs;
  ++wrongPasswords_;
}

void StreamServer::handleHttp(Conn& c) {
  size_t length = 0;
  HttpHead::Read r = HttpHead::read(c.input, length);
  if (r == HttpHead::Read::NeedMore) return;
  if (r == HttpHead::Read::TooLong) {
    c.dead = true;
    return;
  }
  std::string request = c.input.substr(0, length);
  c.input.erase(0, length);
  std::string target = HttpHead::target(request);
  std::string wsKey = HttpHead::header(request, "sec-websocket-key");
  if (wsKey.empty()) {
    c.settled = true;
    plainRoute(c, request, target);
    c.input.clear();
    return;
  }
  upgrade(c, request, target, wsKey);
  // Bytes that came right behind the head are read at once; no later read may come.
  if (c.dead || c.closeAfterFlush || c.input.empty()) return;
  if (c.upload) {
    handleUpload(c);
  } else if (c.ws) {
    handleWs(c);
  }
}

void StreamServer::plainRoute(Conn& c, const std::string& request, const std::string& target) {
  std::string path = HttpHead::path(target);
  if (path == "/" || path == "/index.html") {
    std::string_view page = pageHtml();
    reply(c, kPageHead + std::to_string(page.size()) + "\r\n\r\n", std::string(page));
  } else if (path == "/icon.png" || path == "/logo.png") {
    std::string_view image = path == "/icon.png" ? pageIcon() : pageLogo();
    reply(c, kImageHead + std::to_string(image.size()) + "\r\n\r\n", std::string(image));
  } else if (path == "/authcheck") {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      key = sessionKey_;
    }
    std::string presented = HttpHead::queryValue(target, "pk");
    bool yes = key.empty() || sameSecret(presented, key);
    if (!yes && !presented.empty()) wrongPassword(c);
    if (yes) yes = outsideAllowed(c, request, target);
    reply(c, yes ? kProbeYes : kProbeNo);
  } else if (startsWith(path, "/file/")) {
    if (accountState.load() == 2) {
      handleFileDownload(c, target);
    } else {
      reply(c, kNotFound);
    }
  } else {
    reply(c, kNotFound);
  }
}

// Outside means tunnel forwarding headers, the relay's prefix header, or a peer that is
// not on this machine or its local networks. Outside callers need the share token,
// except a relay fan feed (no tunnel headers) that shows the fan key.
bool StreamServer::outsideAllowed(const Conn& c, const std::string& request,
                                  const std::string& target) {
  bool tunnel = !HttpHead::header(request, "cf-ray").empty() ||
                !HttpHead::header(request, "cf-connecting-ip").empty() ||
                !HttpHead::header(request, "x-forwarded-for").empty();
  bool relay = !HttpHead::header(request, "x-rv-prefix").empty();
  if (!tunnel && !relay && c.local) return true;
  if (!tunnel && HttpHead::hasParam(target, "fan", "1") &&
      fanKeyMatches(HttpHead::header(request, "x-rv-fan-key"))) {
    return true;
  }
  return tokenInTarget(target);
}

bool StreamServer::fanKeyMatches(const std::string& presented) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key = fanKey_;
  }
  return !key.empty() && sameSecret(presented, key);
}

// True when the target contains "k=" followed by the non-empty share token. Every
// candidate is compared in full, so the time taken does not depend on the token.
bool StreamServer::tokenInTarget(const std::string& target) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    token = shareToken_;
  }
  if (token.empty()) return false;
  bool found = false;
  size_t pos = 0;
  while ((pos = target.find("k=", pos)) != std::string::npos) {
    pos += 2;
    if (target.size() - pos >= token.size()) {
      found |= CRYPTO_memcmp(target.data() + pos, token.data(), token.size()) == 0;
    }
  }
  return found;
}

void StreamServer::upgrade(Conn& c, const std::string& request, const std::string& target,
                           const std::string& wsKey) {
  bool screen = false;
  bool upload = false;
  if (startsWith(request, "GET /ws3/screen")) {
    screen = true;
  } else if (startsWith(request, "GET /ws3/up")) {
    upload = true;
  } else if (!startsWith(request, "GET /ws3 ") && !startsWith(request, "GET /ws3?")) {
    reply(c, kUpgradeRequired);
    return;
  }
  if ((screen || upload) && accountState.load() != 2) {
    c.dead = true;  // dropped without an answer while signed out
    return;
  }
  if (!outsideAllowed(c, request, target)) {
    reply(c, kTokenMissing);
    return;
  }

  std::string material = wsKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  c.output += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
              HttpHead::base64(digest, sizeof digest) + "\r\n\r\n";
  c.upgradeBytes = c.output.size();

  std::string presented = HttpHead::queryValue(target, "pk");
  if (upload) {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      key = sessionKey_;
    }
    if (key.empty() || sameSecret(presented, key)) {
      beginUpload(c, target);
    } else {
      if (!presented.empty()) wrongPassword(c);  // the upload route is no faster oracle
      c.closeAfterFlush = true;  // the 101 still goes out
    }
    return;
  }

  c.ws = true;
  c.viewerId = viewerIdOf(target);
  if (screen) {
    c.pictures.h264 = target.find("&h=1") != std::string::npos || target.find("?h=1") != std::string::npos;
  }
  c.fan = HttpHead::hasParam(target, "fan", "1") &&
          fanKeyMatches(HttpHead::header(request, "x-rv-fan-key"));
  c.passwordKey = presented;
  if (c.fan || screen) {
    c.control = false;
    c.pictures.light = screen && c.pictures.h264 && HttpHead::hasParam(target, "lo", "1");
  } else {
    c.control = HttpHead::hasParam(target, "ctl", "1");
    c.pictures.light = false;
  }

  if (!c.fan) {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      key = sessionKey_;
    }
    if (!key.empty() && !sameSecret(c.passwordKey, key)) {
      if (!c.passwordKey.empty()) wrongPassword(c);
      sendText(c, c.passwordKey.empty() ? "{\"type\":\"password\",\"wrong\":false}"
                                        : "{\"type\":\"password\",\"wrong\":true}");
      c.ws = false;
      c.closeAfterFlush = true;
      return;
    }
    int32_t others = 0;
    for (const Conn& o : conns_) {
      // Listeners count against listeners and viewers against viewers; fan feeds never.
      if (&o == &c || o.dead || !(screen ? o.viewer() : o.soundPeer()) || o.fan) continue;
      ++others;
    }
    if (others >= maxListeners()) {
      sendText(c, "{\"type\":\"full\",\"max\":" + std::to_string(maxListeners()) + "}");
      c.ws = false;
      c.closeAfterFlush = true;
      return;
    }
  }

  c.screen = screen;
  if (screen) {
    if (c.pictures.light) {
      demand_.requestKey(0, true);
      demand_.requestKey(1, true);
    } else {
      demand_.requestKey(0, false);
      demand_.requestKey(1, false);
    }
    pacer_.resendStates();
  } else {
    sendText(c, helloFor(c.socket));
  }
}
