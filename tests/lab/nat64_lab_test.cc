// An IPv6-only site behind a NAT64 router: tayga translates
// 2001:db8:46::/96 to IPv4 (masqueraded onto the router's WAN address) and
// dnsmasq answers the NAT64 discovery name from the router. A qmnode there
// finds the prefix through the resolver its namespace's resolv.conf names
// and links over QUIC to a public IPv4 peer at the peer's synthesized
// address. Needs root; nothing touches the machine's own interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/connect/identity.h"
#include "platform/base/file.h"
#include "platform/base/json.h"
#include "tests/lab/netlab.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

std::string needs() {
  if (auto why = lab::unavailableReason(); !why.empty()) return why;
  for (const char* p : {"/usr/bin/turnserver", "/usr/sbin/nft", "/usr/sbin/tayga", "/usr/sbin/dnsmasq"})
    if (access(p, X_OK) != 0) return fmt::format("{} is needed (scripts/setup installs it)", p);
  return "";
}

// The v6-only site: router "r64" on WAN 1, LAN 2001:db8:64::/64 with host
// "h64" at ::2.
Status nat64Site(lab::Net& net) {
  QM_TRY(net.addNs("r64", true));
  QM_TRY(net.addNs("h64", false));
  QM_TRY(net.wan("r64", 1));
  QM_TRY(net.link("r64", "lan", "2001:db8:64::1/64", "h64", "eth0", "2001:db8:64::2/64"));
  QM_TRY(net.route("h64", "2001:db8:64::1"));
  std::string conf = net.dir() + "/tayga.conf";
  QM_TRY(writeFileAtomic(conf, fmt::format("tun-device nat64\nipv4-addr 192.168.255.1\nprefix 2001:db8:46::/96\n"
                                           "dynamic-pool 192.168.255.0/24\ndata-dir {}/tayga\n",
                                           net.dir())));
  QM_TRY(net.exec("r64", {"tayga", "-c", conf, "--mktun"}));
  QM_TRY(net.ip("r64", {"link", "set", "nat64", "up"}));
  QM_TRY(net.ip("r64", {"route", "add", "192.168.255.0/24", "dev", "nat64"}));
  QM_TRY(net.ip("r64", {"route", "add", "2001:db8:46::/96", "dev", "nat64"}));
  QM_TRY(net.nft("r64", R"(table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }
})"));
  QM_TRY(net.spawn("r64", {"tayga", "-c", conf, "-d"}, net.dir() + "/tayga.log"));
  QM_TRY(net.spawn("r64",
                   {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                    "--bind-interfaces", "--listen-address=2001:db8:64::1", "--log-facility=-",
                    "--pid-file=" + net.dir() + "/dnsmasq.pid",
                    "--host-record=ipv4only.arpa,2001:db8:46::c000:aa,2001:db8:46::c000:ab"},
                   net.dir() + "/dnsmasq.log"));
  return ok();
}

TEST(Nat64Lab, QUICToASynthesizedAddressLinks) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  lab::removeLeftovers();
  test::Sandbox sb;
  lab::Net net(sb.path());
  ASSERT_TRUE(net.internet());
  ASSERT_TRUE(net.addNs("pub", false));
  ASSERT_TRUE(net.wan("pub", 0));
  auto st = nat64Site(net);
  ASSERT_TRUE(st) << st.error().message();
  auto stun = net.startSTUN();
  ASSERT_TRUE(stun) << stun.error().message();
  // The public peer has a resolver that answers nothing, so no node asks the
  // machine's own.
  ASSERT_TRUE(net.resolvConf("pub", "nameserver 127.0.0.1\n"));
  ASSERT_TRUE(net.resolvConf("h64", "nameserver 2001:db8:64::1\n"));

  // Two devices of one account, each in the other's device cache.
  std::string dirs[2] = {sb.sub("pub"), sb.sub("v6")};
  Identity ids[2];
  for (int i = 0; i < 2; i++) ids[i] = LoadIdentity(dirs[i]).value();
  for (int i = 0; i < 2; i++) {
    const Identity& other = ids[1 - i];
    Json cache = {{"devices", Json::array({{{"id", other.ID}, {"name", "other"}, {"pub", PubString(other.Pub)}}})}};
    ASSERT_TRUE(writeFileAtomic(joinPath(dirs[i], "peers.json"), cache.dump(1)));
    ASSERT_TRUE(writeFileAtomic(joinPath(dirs[i], "config.json"), Json{{"account", {{"id", "acct-lab"}}}}.dump()));
  }
  auto node = [&](int i, const std::string& ns, std::vector<std::string> extra) {
    std::vector<std::string> argv = {QMNODE_PATH,   "--data", dirs[i], "--for", "50", "--no-beacons", "--udp-port",
                                     "47782",       "--stun", "198.51.100.2:3478", "--stun", "198.51.100.3:3478"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<lab::Proc>(net.ns(ns), argv, sb.sub(fmt::format("node{}.log", i)));
  };
  auto a = node(0, "pub", {});
  ASSERT_EQ(a->lineStarting("nat ", 10s), "nat open " + lab::Net::wanIP(0)) << sb.read("node0.log");

  std::string target = lab::Net::wanIP(0) + ":47782";
  auto b = node(1, "h64", {"--quic-to", target, ids[0].ID});
  // IPv4 STUN servers are out of reach from an IPv6-only host.
  EXPECT_EQ(b->lineStarting("nat ", 10s), "nat unknown -") << sb.read("node1.log");
  std::string synth = "[2001:db8:46::cb00:7102]:47782";
  std::string lb = b->lineStarting("linked ", 20s);
  EXPECT_EQ(lb.rfind("linked " + ids[0].ID + " ", 0), 0u) << lb << "\n" << sb.read("node1.log");
  EXPECT_NE(lb.find("quic " + synth), std::string::npos) << lb;
  // The peer sees the router's translated, masqueraded address.
  std::string la = a->lineStarting("linked ", 10s);
  EXPECT_EQ(la.rfind("linked " + ids[1].ID + " ", 0), 0u) << la;
  EXPECT_NE(la.find("quic " + lab::Net::wanIP(1) + ":"), std::string::npos) << la;
  EXPECT_NE(sb.read("node1.log").find("NAT64 prefix 2001:db8:46::/96"), std::string::npos) << sb.read("node1.log");
  EXPECT_EQ(sb.read("node0.log").find("NAT64 prefix"), std::string::npos);
}

}  // namespace
}  // namespace qm
