// NAT discovery against real routers: an "internet" namespace routes
// between per-site WAN links (203.0.113.0/24) and a server segment
// (198.51.100.0/24) where coturn answers STUN on two addresses. Each site's
// router NATs with nftables: masquerade (easy), masquerade fully-random
// (hard), masquerade with UDP dropped (blocked), and an easy NAT behind a
// carrier's easy NAT (double); the public site has its address on the host
// itself. Needs root; nothing touches the machine's own interfaces.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/connect/udp.h"
#include "tests/lab/fake_mediator.h"
#include "tests/lab/netlab.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

const char* kEasy = R"(table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }
})";
const char* kHard = R"(table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade fully-random; }
})";
const char* kBlocked = R"(table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }
}
table ip filter {
  chain nofwd { type filter hook forward priority 0; meta l4proto udp drop; }
})";

std::string needs() {
  if (auto why = lab::unavailableReason(); !why.empty()) return why;
  if (access("/usr/bin/turnserver", X_OK) != 0 || access("/usr/sbin/nft", X_OK) != 0)
    return "coturn and nftables are needed (scripts/setup installs them)";
  return "";
}

// A site behind one router: router "r-<name>" with "wan" as WAN number k
// and "lan" 10.0.k.1/24, host "h-<name>" at 10.0.k.2 behind it.
Status natSite(lab::Net& net, const std::string& name, int k, const std::string& rules) {
  std::string r = "r-" + name, h = "h-" + name;
  QM_TRY(net.addNs(r, true));
  QM_TRY(net.addNs(h, false));
  QM_TRY(net.wan(r, k));
  QM_TRY(net.link(r, "lan", fmt::format("10.0.{}.1/24", k), h, "eth0", fmt::format("10.0.{}.2/24", k)));
  QM_TRY(net.route(h, fmt::format("10.0.{}.1", k)));
  QM_TRY(net.nft(r, rules));
  return ok();
}

natInfo probeFrom(lab::Net& net, const std::string& host, uint16_t* port) {
  natInfo ni;
  auto st = net.in(host, [&] {
    test::FakeNode node;
    UdpOptions o;
    o.AnyPorts = true;
    o.STUNServers = {"198.51.100.2:3478", "198.51.100.3:3478"};
    o.resolve = [](const Context&, const std::string&, bool) { return std::vector<IP>{}; };
    auto u = startUDP(node, o);
    if (!u) {
      ADD_FAILURE() << u.error().message();
      return;
    }
    *port = (*u)->port();
    ni = (*u)->probeNAT(Context::background());
    (*u)->close();
  });
  EXPECT_TRUE(st) << st.error().message();
  return ni;
}

TEST(NatLab, STUNSeesEachKindOfNAT) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  lab::removeLeftovers();
  test::Sandbox sb;
  lab::Net net(sb.path());
  ASSERT_TRUE(net.internet());

  struct Site {
    std::string name;
    const char* rules;  // null: the host is public, on the WAN link itself
    std::string kind, public4;
  };
  std::vector<Site> sites = {{"easy", kEasy, "easy", lab::Net::wanIP(0)},
                             {"hard", kHard, "hard", lab::Net::wanIP(1)},
                             {"open", nullptr, "open", lab::Net::wanIP(2)},
                             {"blocked", kBlocked, "unknown", ""},
                             {"double", kEasy, "easy", lab::Net::wanIP(4)}};
  for (int k = 0; k < 4; k++) {
    const Site& s = sites[k];
    if (s.rules) {
      auto st = natSite(net, s.name, k, s.rules);
      ASSERT_TRUE(st) << st.error().message();
    } else {
      ASSERT_TRUE(net.addNs("h-" + s.name, false));
      ASSERT_TRUE(net.wan("h-" + s.name, k));
    }
  }
  // Double NAT: the carrier's router on WAN 4 NATs 100.64.0.0/10 space; the
  // home router behind it has its "wan" there.
  ASSERT_TRUE(net.addNs("cgn", true));
  ASSERT_TRUE(net.wan("cgn", 4));
  ASSERT_TRUE(net.addNs("r-double", true));
  ASSERT_TRUE(net.link("cgn", "sub", "100.64.0.1/24", "r-double", "wan", "100.64.0.2/24"));
  ASSERT_TRUE(net.route("r-double", "100.64.0.1"));
  ASSERT_TRUE(net.nft("cgn", kEasy));
  ASSERT_TRUE(net.addNs("h-double", false));
  ASSERT_TRUE(net.link("r-double", "lan", "10.0.4.1/24", "h-double", "eth0", "10.0.4.2/24"));
  ASSERT_TRUE(net.route("h-double", "10.0.4.1"));
  ASSERT_TRUE(net.nft("r-double", kEasy));

  auto st = net.startSTUN();
  ASSERT_TRUE(st) << st.error().message();

  for (const Site& s : sites) {
    SCOPED_TRACE(s.name);
    uint16_t port = 0;
    natInfo ni = probeFrom(net, "h-" + s.name, &port);
    EXPECT_EQ(ni.Kind, s.kind);
    EXPECT_EQ(ni.Public4, s.public4);
    if (s.kind == "unknown") {
      EXPECT_TRUE(ni.Srflx.empty());
      continue;
    }
    ASSERT_EQ(ni.Ports.size(), 2u);
    if (s.kind == "open") EXPECT_EQ(ni.Ports[0], port);
    if (s.kind == "easy") EXPECT_EQ(ni.Ports[0], ni.Ports[1]);
    if (s.kind == "hard") EXPECT_NE(ni.Ports[0], ni.Ports[1]);
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The internet is a routing hop, not a bridge: a packet sent with TTL 3
// passes our own router and the internet but dies at the far router before
// its NAT forwards it, which is what priming a hole relies on; TTL 4 arrives.
TEST(NatLab, TTLThreeDiesAtTheFarRouter) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  lab::removeLeftovers();
  test::Sandbox sb;
  lab::Net net(sb.path());
  ASSERT_TRUE(net.internet());
  ASSERT_TRUE(natSite(net, "a", 0, kEasy));
  ASSERT_TRUE(natSite(net, "b", 1, kEasy));

  auto udp = [](uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    return fd;
  };
  auto sendTo = [](int fd, const std::string& ip, uint16_t port, const std::string& text, int ttl) {
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    EXPECT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(text.size()));
  };
  // b opens its NAT towards a's public address with a packet that dies in
  // the internet (TTL 2), so a's router holds no flow that would make it
  // move a's port.
  int b = -1, a = -1;
  ASSERT_TRUE(net.in("h-b", [&] {
    b = udp(5000);
    sendTo(b, lab::Net::wanIP(0), 6000, "open", 2);
  }));
  ASSERT_TRUE(net.in("h-a", [&] {
    a = udp(6000);
    sendTo(a, lab::Net::wanIP(1), 5000, "ttl3", 3);
    sendTo(a, lab::Net::wanIP(1), 5000, "ttl4", 4);
  }));
  std::vector<std::string> got;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end;) {
    pollfd p{b, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::recv(b, buf, sizeof buf, 0);
    if (n > 0) got.emplace_back(buf, size_t(n));
  }
  ::close(a);
  ::close(b);
  EXPECT_EQ(got, std::vector<std::string>{"ttl4"});
}

}  // namespace
}  // namespace qm
