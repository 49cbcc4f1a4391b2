/*
 * Sorts a listener's text messages by their JSON type and builds the query strings sent towards
 * the studio. Nothing here keeps state or does I/O. Text that fails a size, syntax or field check
 * stays `Forward`, so classification never reports an error.
 */
#include "RelayListenerMessage.h"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Url.h"

namespace rv::relay {
namespace {

constexpr std::size_t kRtcVideoMax = 255;
constexpr std::size_t kRtcOfferMax = 65535;
constexpr std::size_t kFormatMax = 511;

std::string stringField(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  // The type check comes first because `get` throws on a value that is not a string.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A form value: "+" is a blank; a malformed escape keeps the text as written.
std::string formDecode(std::string_view v) {
  std::string plus(v);
  // Blanks are made before the escapes are decoded, so a plus sign sent as "%2B" survives.
  for (auto& c : plus)
    if (c == '+') c = ' ';
  std::string out;
  return percentDecode(plus, out) ? out : plus;
}

}  // namespace

ListenerMessage classifyListenerText(std::string_view text) {
  ListenerMessage r;
  if (text.size() > kRtcOfferMax) return r;
  // With exceptions off, malformed text gives a discarded value, which is not an object.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return r;
  std::string type = stringField(j, "type");
  if (type == "rtc-video" && text.size() <= kRtcVideoMax) {
    r.kind = ListenerMessage::RtcVideo;
    auto on = j.find("on");
    r.on = on != j.end() && on->is_boolean() && on->get<bool>();
  } else if (type == "rtc-offer") {
    r.kind = ListenerMessage::RtcOffer;
    // An offer without a string `sdp` is still an RtcOffer, with an empty value.
    r.value = stringField(j, "sdp");
  } else if (type == "format" && text.size() <= kFormatMax) {
    std::string v = stringField(j, "value");
    if (!v.empty() && v.size() <= 7) {
      r.kind = ListenerMessage::Format;
      r.value = v;
    }
  }
  return r;
}

bool isHelloText(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && stringField(j, "type") == "hello";
}

bool isOpusFrame(std::string_view b) { return b.size() > 4 && b.substr(0, 4) == "OPUS"; }

std::string controlQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> values;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The last pair must empty `raw`: `npos + 1` wraps to 0 and would repeat it forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = formDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    values[key].push_back(std::move(value));
  }
  values.erase("fan");
  // Replaces any `ctl` the listener sent: "z=1&fan=2&ctl=0&a=3" becomes "a=3&ctl=1&z=1". Repeated
  // keys keep their values in order of arrival.
  values["ctl"] = {"1"};
  std::string out;
  for (auto& [key, vs] : values)
    for (auto& v : vs) {
      if (!out.empty()) out += '&';
      out += queryEscape(key) + '=' + queryEscape(v);
    }
  return out;
}

std::string authcheckTarget(std::string_view pk, std::string_view k) {
  return "/authcheck?pk=" + queryEscape(pk) + "&k=" + queryEscape(k);
}

}  // namespace rv::relay
