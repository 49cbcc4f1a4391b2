#include "AccountsReply.h"

#include <nlohmann/json.hpp>

namespace rv {

Authorisation readMeReply(unsigned status, std::string_view body) {
  auto j = nlohmann::json::parse(body.substr(0, kMeBodyLimit), nullptr, false);
  if (j.is_discarded()) {
    if (status >= 500) return {{}, kUnreachable};
    return {{}, kNotSignedIn};
  }
  if (!j.is_object()) return {{}, kNotSignedIn};
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return {{}, kNotSignedIn};
  std::string ref;
  if (auto acc = j.find("account"); acc != j.end() && acc->is_object()) {
    if (auto r = acc->find("ref"); r != acc->end() && r->is_string()) ref = r->get<std::string>();
  }
  // Without an account every such studio would share one link and evict the others.
  if (ref.empty()) return {{}, kNotSignedIn};
  return {ref, {}};
}

}  // namespace rv
