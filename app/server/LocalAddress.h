// Choosing the machine's best IPv4 address for the listener link.
#pragma once

#include <string>
#include <vector>

struct LocalAddress {
  struct Iface {
    std::string name;
    std::string address;  // dotted IPv4
    bool up = true;
    bool running = true;
    bool loopback = false;
  };

  // Wired and wireless interfaces (en*, eth*, wl*) beat others, and the interface of
  // the default route beats those; link-local addresses score lowest. Ties keep the
  // earlier address; "127.0.0.1" when nothing qualifies.
  static std::string best(const std::vector<Iface>& ifaces, const std::string& defaultRoute);

  // The interface of the default route, from the text of /proc/net/route; "" when none.
  static std::string defaultRouteIn(const std::string& routeTable);
};
