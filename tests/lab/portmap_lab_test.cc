// Port mapping against Debian's miniupnpd as a real home router. The lab:
// an "internet" namespace with coturn on two addresses, a router "r" on WAN
// 0 (203.0.113.2) whose LAN 10.0.0.0/24 holds the device "h" at 10.0.0.2,
// and a public device "pub" on WAN 1. The router forwards nothing inbound
// but what miniupnpd adds to its nftables chains. miniupnpd speaks one
// protocol at a time: UPnP alone, PCP (with NAT-PMP, they come together),
// or NAT-PMP alone (PCP's version byte dropped). Its STUN check against
// coturn is what lets it forward from a documentation-range WAN address.
//
// Every socket of a device is made on a thread inside its namespace, and
// every device is closed there too: closing deletes mappings over fresh
// sockets, which must never leave the lab. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/connect/lan.h"
#include "core/connect/portmap.h"
#include "core/connect/udp.h"
#include "platform/base/file.h"
#include "tests/lab/fake_mediator.h"
#include "tests/lab/netlab.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

std::string needs() {
  if (auto why = lab::unavailableReason(); !why.empty()) return why;
  for (const char* p : {"/usr/bin/turnserver", "/usr/sbin/nft", "/usr/sbin/miniupnpd"})
    if (access(p, X_OK) != 0) return "coturn, nftables and miniupnpd-nftables are needed (scripts/setup installs them)";
  return "";
}

// The chains miniupnpd's nftables backend fills, a firewall that lets in
// only what they accept, and masquerade on the WAN.
const char* kRouterRules = R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
  chain input {
    type filter hook input priority 0; policy accept;
  }
}
)";

enum class Speaks { UPnP, PCP, NATPMP };

struct Lab {
  test::Sandbox sb;
  lab::Net net{sb.path()};
  pid_t router = -1;

  Status build() {
    lab::removeLeftovers();
    QM_TRY(net.internet());
    QM_TRY(net.addNs("r", true));
    QM_TRY(net.addNs("h", false));
    QM_TRY(net.addNs("pub", false));
    QM_TRY(net.wan("r", 0));
    QM_TRY(net.wan("pub", 1));
    QM_TRY(net.link("r", "lan", "10.0.0.1/24", "h", "eth0", "10.0.0.2/24"));
    QM_TRY(net.route("h", "10.0.0.1"));
    QM_TRY(net.nft("r", kRouterRules));
    return net.startSTUN();
  }

  // Starts miniupnpd in r speaking only what s says, and waits until it
  // listens. Lifetimes are PCP's bounds. Public ports below 444 are refused,
  // so 443 is: over PCP and NAT-PMP miniupnpd then walks up port by port to
  // the first allowed one, which from 1024 could take it past our 1.75 s.
  Status startRouter(Speaks s, int minLifetime = 120, int maxLifetime = 86400) {
    bool natpmp = s != Speaks::UPnP;
    std::string conf = fmt::format(
        "ext_ifname=wan\nlistening_ip=lan\nhttp_port=0\nenable_natpmp={}\nenable_upnp={}\n"
        "secure_mode=yes\nsystem_uptime=no\next_perform_stun=yes\next_stun_host=198.51.100.2\next_stun_port=3478\n"
        "min_lifetime={}\nmax_lifetime={}\nuuid=3e6a1c1e-1d2e-4b6f-9a55-0000000000a1\n"
        "allow 444-65535 10.0.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        natpmp ? "yes" : "no", natpmp ? "no" : "yes", minLifetime, maxLifetime);
    std::string file = net.dir() + "/miniupnpd.conf", log = net.dir() + "/miniupnpd.log";
    QM_TRY(writeFileAtomic(file, conf));
    auto pid = net.spawn("r", {"miniupnpd", "-d", "-f", file, "-P", net.dir() + "/miniupnpd.pid"}, log);
    if (!pid) return fail(pid.error());
    router = *pid;
    const char* ready = natpmp ? "Listening for NAT-PMP/PCP traffic" : "HTTP listening on port";
    for (auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      auto text = readFile(log).value_or("");
      if (text.find(ready) != std::string::npos) return ok();
    }
    return fail("miniupnpd did not start: " + readFile(log).value_or(""));
  }
  void stopRouter() {
    if (router > 0) net.stop(router);
    router = -1;
  }

  std::string routerLog() { return readFile(net.dir() + "/miniupnpd.log").value_or(""); }

  // What miniupnpd put into the router's nftables.
  std::string rules() {
    auto r = net.exec("r", {"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"});
    return r ? *r : r.error().message();
  }
};

// A device in namespace ns: LAN listener and UDP transport, made and closed
// on threads inside ns.
struct Device {
  lab::Net& net;
  std::string ns;
  test::FakeNode node;
  std::unique_ptr<lanNet> lan;
  std::unique_ptr<udpNet> udp;

  Device(lab::Net& n, std::string name) : net(n), ns(std::move(name)) {}
  ~Device() { close(); }

  Status start(bool portMap, PortMapOptions pm = {}) {
    Status st = ok();
    QM_TRY(net.in(ns, [&] {
      LanOptions lo;
      lo.AnyPorts = true;
      lo.BeaconPort = -1;
      auto l = startLAN(node, lo);
      if (!l) {
        st = fail(l.error());
        return;
      }
      lan = std::move(*l);
      UdpOptions o;
      o.AnyPorts = true;
      o.STUNServers = {"198.51.100.2:3478", "198.51.100.3:3478"};
      o.resolve = [](const Context&, const std::string&, bool) { return std::vector<IP>{}; };
      lanNet* ln = lan.get();
      o.lanPort = [ln] { return static_cast<int>(ln->port()); };
      o.PortMap = portMap;
      o.portMap = std::move(pm);
      auto u = startUDP(node, o);
      if (!u) {
        st = fail(u.error());
        return;
      }
      udp = std::move(*u);
    }));
    return st;
  }
  // Returns how long the UDP layer's close took.
  Duration close() {
    auto t0 = Clock::now();
    (void)net.in(ns, [&] {
      if (udp) udp->close();
      if (lan) lan->close();
    });
    return Clock::now() - t0;
  }
  std::vector<Cand> gather() {
    std::vector<Cand> out;
    (void)net.in(ns, [&] { out = udp->gather(Context::background()).first; });
    return out;
  }
  std::string status() { return udp->portMapStatus(); }
};

std::string candOf(const std::vector<Cand>& cs, const std::string& type) {
  for (auto& c : cs)
    if (c.Type == type) return c.Addr;
  return "";
}

uint16_t portOf(const std::string& hostport) {
  auto a = SockAddr::parse(hostport);
  return a ? a->port() : 0;
}

// Maps both ports with the one protocol the router speaks, then a device on
// the internet links to the mapped addresses with plain dials.
void eachProtocol(Speaks s, const std::string& method, const std::string& extraRules) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  Lab l;
  auto st = l.build();
  ASSERT_TRUE(st) << st.error().message();
  if (!extraRules.empty()) ASSERT_TRUE(l.net.nft("r", extraRules));
  st = l.startRouter(s);
  ASSERT_TRUE(st) << st.error().message();

  Device h(l.net, "h"), pub(l.net, "pub");
  h.node.know(pub.node.identity());
  pub.node.know(h.node.identity());
  ASSERT_TRUE(h.start(true));
  ASSERT_TRUE(pub.start(false));
  ASSERT_TRUE(test::waitFor([&] { return h.status() == method; }, 40s)) << h.status();
  auto cands = h.gather();
  std::string m = candOf(cands, "map"), tm = candOf(cands, "tcpmap");
  EXPECT_EQ(m.rfind("203.0.113.2:", 0), 0u) << m;
  EXPECT_EQ(tm.rfind("203.0.113.2:", 0), 0u) << tm << l.routerLog();
  if (s == Speaks::UPnP) {
    // 443 is outside the router's allow line: the LAN port is asked instead.
    EXPECT_EQ(portOf(tm), h.lan->port());
  } else {
    // PCP and NAT-PMP grant another port for 443, which is a success.
    EXPECT_NE(portOf(tm), 0);
  }
  std::string rules = l.rules();
  EXPECT_NE(rules.find(fmt::format("dport {} dnat", portOf(m))), std::string::npos) << rules;
  EXPECT_NE(rules.find(fmt::format("dport {} dnat", portOf(tm))), std::string::npos) << rules;
  EXPECT_NE(rules.find("10.0.0.2"), std::string::npos) << rules;

  // No probe, no punching: the dials go straight through the router.
  Status q = fail("not run"), t = fail("not run");
  ASSERT_TRUE(l.net.in("pub", [&] {
    q = pub.udp->dialQUIC(pub.udp->transport(), m, h.node.ID());
    t = dialLinkTCP(pub.node, tm, h.node.ID(), 5s);
  }));
  EXPECT_TRUE(q) << q.error().message();
  EXPECT_TRUE(t) << t.error().message();
  EXPECT_TRUE(h.node.waitLink(pub.node.ID(), 5s));

  // Closing the transport deletes both mappings at the router first. (A
  // grant whose answer came after the last retry stays an orphan until it
  // lapses: a router slow to pick a port for 443 can do that.)
  pub.close();
  h.close();
  rules = l.rules();
  EXPECT_EQ(rules.find(fmt::format("dport {} dnat", portOf(m))), std::string::npos) << rules << l.routerLog();
  EXPECT_EQ(rules.find(fmt::format("dport {} dnat", portOf(tm))), std::string::npos) << rules;
}

TEST(PortMapLab, UPnPAlone) {
  eachProtocol(Speaks::UPnP, "upnp", "");
}

TEST(PortMapLab, PCPAlone) {
  eachProtocol(Speaks::PCP, "pcp", "");
}

TEST(PortMapLab, NATPMPAlone) {
  // PCP requests (version 2) never reach the daemon.
  eachProtocol(Speaks::NATPMP, "nat-pmp",
               "table inet filter {\n chain input {\n  udp dport 5351 @th,64,8 2 drop\n }\n}\n");
}

TEST(PortMapLab, UPnPRouterFallbacksAndRenewal) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  Lab l;
  auto st = l.build();
  ASSERT_TRUE(st) << st.error().message();
  st = l.startRouter(Speaks::UPnP);
  ASSERT_TRUE(st) << st.error().message();

  // A closed 5351 answers with ICMP: PCP and NAT-PMP fail at once.
  auto gwOf = [] { return *SockAddr::fromIPPort("10.0.0.1", kGatewayPort); };
  Result<mapping> p = fail("not run"), n = fail("not run");
  Duration tp{}, tn{};
  auto both = [&] {
    ASSERT_TRUE(l.net.in("h", [&] {
      auto t0 = Clock::now();
      p = pcpMap(Context::background(), gwOf(), {10, 0, 0, 2}, "udp", 40000, 40000, 7200, nullptr);
      tp = Clock::now() - t0;
      t0 = Clock::now();
      n = natpmpMap(Context::background(), gwOf(), "udp", 40000, 40000, 7200);
      tn = Clock::now() - t0;
    }));
  };
  both();
  EXPECT_FALSE(p);
  EXPECT_FALSE(n);
  EXPECT_LT(tp, 300ms);
  EXPECT_LT(tn, 300ms);
  // Dropped, they give "no reply" after 1.75 s each.
  ASSERT_TRUE(l.net.nft("r", "table inet filter {\n chain input {\n  udp dport 5351 drop\n }\n}\n"));
  both();
  ASSERT_FALSE(p);
  ASSERT_FALSE(n);
  EXPECT_EQ(p.error().message(), "no reply");
  EXPECT_EQ(n.error().message(), "no reply");
  for (Duration d : {tp, tn}) {
    EXPECT_GE(d, 1700ms);
    EXPECT_LT(d, 2300ms);
  }

  // The mapper waits out both, then UPnP maps; renewals (every 2 s here)
  // keep the ports.
  PortMapOptions o;
  o.minWait = 1s;
  o.maxWait = 2s;
  Device h(l.net, "h");
  auto t0 = Clock::now();
  ASSERT_TRUE(h.start(true, o));
  ASSERT_TRUE(test::waitFor([&] { return h.status() == "upnp"; }, 40s)) << h.status();
  // UDP: 2 × 1.75 s before UPnP; TCP: that twice, 443 then the LAN port.
  EXPECT_GE(Clock::now() - t0, 10s);
  auto first = h.gather();
  EXPECT_EQ(portOf(candOf(first, "tcpmap")), h.lan->port());
  std::this_thread::sleep_for(5s);
  auto later = h.gather();
  EXPECT_EQ(candOf(later, "map"), candOf(first, "map"));
  EXPECT_EQ(candOf(later, "tcpmap"), candOf(first, "tcpmap"));
  EXPECT_EQ(h.status(), "upnp");
  h.close();
  EXPECT_EQ(l.rules().find("dnat"), std::string::npos) << l.rules();
}

TEST(PortMapLab, PCPRenewalRouterLossAndCloseWithTheRouterGone) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  Lab l;
  auto st = l.build();
  ASSERT_TRUE(st) << st.error().message();
  // Leases of 4 s: the mapper renews every 2 s.
  st = l.startRouter(Speaks::PCP, 2, 4);
  ASSERT_TRUE(st) << st.error().message();
  PortMapOptions o;
  o.minWait = 1s;
  Device h(l.net, "h");
  ASSERT_TRUE(h.start(true, o));
  ASSERT_TRUE(test::waitFor([&] { return h.status() == "pcp"; }, 20s)) << h.status();
  auto first = h.gather();
  std::string m = candOf(first, "map");
  ASSERT_FALSE(m.empty());
  // Three lifetimes later the mapping is still there, at the same port: the
  // router took each renewal, which it refuses under another nonce.
  std::this_thread::sleep_for(9s);
  auto later = h.gather();
  EXPECT_EQ(candOf(later, "map"), m);
  EXPECT_EQ(h.status(), "pcp");
  EXPECT_NE(l.rules().find(fmt::format("dport {} dnat", portOf(m))), std::string::npos) << l.rules();

  // The router's daemon dies: only the status changes.
  l.stopRouter();
  h.udp->pokePortMap();
  ASSERT_TRUE(test::waitFor([&] { return h.status() == "no port mapping on this router"; }, 15s)) << h.status();
  EXPECT_EQ(candOf(h.gather(), "map"), "");
  // It comes back, and so does the mapping.
  st = l.startRouter(Speaks::PCP, 2, 4);
  ASSERT_TRUE(st) << st.error().message();
  h.udp->pokePortMap();
  ASSERT_TRUE(test::waitFor([&] { return h.status() == "pcp"; }, 15s)) << h.status();

  // The router's LAN goes down: close still returns, its deletions timing out.
  ASSERT_TRUE(l.net.ip("r", {"link", "set", "lan", "down"}));
  Duration took = h.close();
  EXPECT_LT(took, 4500ms);
}

}  // namespace
}  // namespace qm
