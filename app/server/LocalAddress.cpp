/*
 * Scores each usable interface and returns the address with the highest score, favouring the one
 * that the kernel's route table names as the default.
 */
#include "LocalAddress.h"

#include <sstream>

std::string LocalAddress::best(const std::vector<Iface>& ifaces, const std::string& defaultRoute) {
  std::string best = "127.0.0.1";
  int bestScore = 0;
  for (const Iface& i : ifaces) {
    if (!i.up || !i.running || i.loopback) continue;
    int score = 1;
    const std::string& n = i.name;
    if (n.rfind("en", 0) == 0 || n.rfind("eth", 0) == 0 || n.rfind("wl", 0) == 0) score = 2;
    if (!defaultRoute.empty() && n == defaultRoute) score = 3;
    // Runs last so that it overrides the other scores: a link-local address on the default route
    // drops from 3 to 1.
    if (i.address.rfind("169.254.", 0) == 0) score = 1;
    if (score > bestScore) {
      best = i.address;
      bestScore = score;
    }
  }
  return best;
}

std::string LocalAddress::defaultRouteIn(const std::string& routeTable) {
  std::istringstream lines(routeTable);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask;
    // The mask matters too, since a route with destination zero and a non-zero mask covers only
    // part of the address space.
    if (destination == "00000000" && mask == "00000000") return iface;
  }
  return {};
}
