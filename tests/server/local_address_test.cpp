// Which address the listener link shows.
#include "LocalAddress.h"

#include <gtest/gtest.h>

namespace {

using Iface = LocalAddress::Iface;

// Checks the choice of address from made-up interfaces, and the search for the default route's
// interface in route table text. best() takes that interface's name as its second argument; in
// these cases the route counts for more than a wired name, and a wired name for more than other
// names. When nothing but loopback is up, the answer is 127.0.0.1.
TEST(LocalAddress, Scoring) {
  const Iface lo{"lo", "127.0.0.1", true, true, true};
  const Iface docker{"docker0", "172.17.0.1"};
  const Iface eth{"eth0", "192.168.1.20"};
  const Iface wifi{"wlp2s0", "192.168.1.30"};
  const Iface enp{"enp3s0", "10.0.0.5"};
  const Iface linkLocal{"eth1", "169.254.3.4"};
  // The flags are spelled out here because interfaces listed without them count as up.
  const Iface down{"eth2", "10.9.9.9", false, false, false};
  struct Case {
    const char* name;
    std::vector<Iface> ifaces;
    std::string route;
    std::string best;
  } cases[] = {
      {"nothing but loopback", {lo}, "", "127.0.0.1"},
      {"any interface beats nothing", {lo, docker}, "", "172.17.0.1"},
      {"wired beats other names", {docker, eth}, "", "192.168.1.20"},
      {"ties keep the earlier", {wifi, eth}, "", "192.168.1.30"},
      {"default route beats wired", {eth, wifi}, "wlp2s0", "192.168.1.30"},
      {"default route on any name", {eth, docker}, "docker0", "172.17.0.1"},
      {"link-local scores lowest", {linkLocal, docker}, "eth1", "169.254.3.4"},
      {"link-local loses to a later one", {linkLocal, enp}, "", "10.0.0.5"},
      {"down interfaces do not count", {down}, "eth2", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalAddress::best(c.ifaces, c.route), c.best) << c.name;
}

TEST(LocalAddress, DefaultRouteFromTheRouteTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // The first row with an all-zero destination wins whatever its metric, so wlp2s0 with 600 comes
  // before eth0 with 100.
  EXPECT_EQ(LocalAddress::defaultRouteIn(table), "wlp2s0");
  // Cut before wlp2s0, the table keeps only the header and docker0, whose destination isn't zero.
  EXPECT_EQ(LocalAddress::defaultRouteIn(table.substr(0, table.find("wlp2s0"))), "");
  EXPECT_EQ(LocalAddress::defaultRouteIn(""), "");
}

}  // namespace
