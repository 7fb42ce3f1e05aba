// Relays across real NATs: two devices at sites whose routers drop UDP and
// admit no inbound connection, both reaching quillmere-service on the lab's
// server segment, link through one of its relay rooms; once both also reach
// a third device with a public address, they link through it instead. Each
// device's engine, session and connector run on threads inside its own
// namespace. Needs root; nothing touches the machine's own interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/mesh/relay.h"
#include "core/sync/connhost.h"
#include "core/sync/relay.h"
#include "platform/io/tcp.h"
#include "tests/core/mesh/mesh_fixture.h"
#include "tests/lab/netlab.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Outbound TCP and its replies only: no UDP, nothing unsolicited inbound.
const char* kClosed = R"(table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }
}
table ip filter {
  chain gate {
    type filter hook forward priority 0; policy drop;
    meta l4proto udp drop;
    ct state established,related accept;
    iifname "lan" oifname "wan" meta l4proto tcp accept;
  }
})";

const std::string kServiceAddr = "198.51.100.2:8080";

Status closedSite(lab::Net& net, const std::string& name, int k) {
  std::string r = "r-" + name, h = "h-" + name;
  QM_TRY(net.addNs(r, true));
  QM_TRY(net.addNs(h, false));
  QM_TRY(net.wan(r, k));
  QM_TRY(net.link(r, "lan", fmt::format("10.0.{}.1/24", k), h, "eth0", fmt::format("10.0.{}.2/24", k)));
  QM_TRY(net.route(h, fmt::format("10.0.{}.1", k)));
  return net.nft(r, kClosed);
}

// A device whose session joins relay rooms itself and whose connector tries
// both relays, with short waits.
struct Device : test::Node {
  using test::Node::Node;
  void startService() override {
    mesh::ServiceOptions o;
    o.timings = test::quickTimings();
    auto next = mesh::Service::start(dev.eng, meshURL, std::move(o));
    std::lock_guard lk(mu);
    svc = next;
  }
};

std::shared_ptr<ConnectorSeam> relayConnector(Engine& e) {
  ConnectorExtras x = mesh::relayPaths(e);
  x.adjust = [](ConnectorOptions& o) {
    o.NoNetWatch = true;
    o.timings.tick = 200ms;
    o.timings.serviceHold = 2s;
    o.timings.upgradeEvery = 1s;
  };
  return startEngineConnector(e, std::move(x));
}


// Starts d's engine and signs it in, on a thread in namespace site, so every
// thread the device starts lives there.
void startIn(lab::Net& net, const std::string& site, Device& d, const std::string& svcLog) {
  const std::string email = "lab@example.org";
  ASSERT_TRUE(net.in(site, [&] {
    installRelays(*d.dev.eng);
    d.dev.eng->startConnector = relayConnector;
    ASSERT_TRUE(d.dev.eng->Start());
    auto st = test::signInByEmail(d, email, [&] { return test::lastCodeIn(test::slurp(svcLog), email); });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(test::waitFor([&] { return d.connected(); }, 15s));
  }));
}

// A's direct link to R at addr, dialled from A's site.
void dialFrom(lab::Net& net, const std::string& site, Device& a, Device& r, const std::string& addr) {
  ASSERT_TRUE(net.in(site, [&] {
    auto c = dialTCP(addr, 5s);
    ASSERT_TRUE(c) << c.error().message();
    Path p = pathFor("tcp", addr);
    auto l = secureMux(*a.dev.id, a.dev.eng->trustFunc(), std::move(*c), true, r.dev.id->ID, p.Kind, p.Via, p.Addr,
                       p.Net);
    ASSERT_TRUE(l) << l.error().message();
    a.dev.eng->addLink(std::move(*l));
  }));
}

TEST(RelayLab, ClosedSitesLinkThroughTheServiceRelayThenThroughAPublicDevice) {
  if (auto why = lab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nftables is needed (scripts/setup installs it)";
  ASSERT_TRUE(std::filesystem::exists(test::ServiceChild::binary())) << "build the target quillmere-service";
  test::Sandbox sb;
  lab::Net net(sb.path());
  ASSERT_TRUE(net.internet());
  for (auto [name, k] : {std::pair{"a", 0}, std::pair{"b", 1}}) {
    auto st = closedSite(net, name, k);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string svcLog = sb.sub("service.log");
  auto pid = net.spawn("srv",
                       {test::ServiceChild::binary(), "--listen=" + kServiceAddr, "--port_file=" + sb.sub("port"),
                        "--data_dir=" + sb.sub("svc"), "--mailer=log"},
                       svcLog);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(test::waitFor([&] { return !test::slurp(sb.sub("port")).empty(); }, 30s)) << test::slurp(svcLog);

  const std::string base = "http://" + kServiceAddr;
  Device a(sb.sub("alpha"), base, "alpha"), b(sb.sub("beta"), base, "beta");
  ASSERT_NO_FATAL_FAILURE(startIn(net, "h-a", a, svcLog));
  ASSERT_NO_FATAL_FAILURE(startIn(net, "h-b", b, svcLog));

  const Path viaService{"relay", "service", "", "relay"};
  ASSERT_TRUE(test::waitFor(
      [&] {
        auto x = a.dev.eng->link(b.dev.id->ID), y = b.dev.eng->link(a.dev.id->ID);
        return x && y && x->link->Path() == viaService && y->link->Path() == viaService;
      },
      30s))
      << test::slurp(svcLog);
  EXPECT_TRUE(Engine::pingLink(*a.dev.eng->link(b.dev.id->ID)->link, 3s));
  EXPECT_TRUE(test::waitFor(
      [&] {
        auto p = a.dev.eng->peerView(b.dev.id->ID);
        return p && p->state && p->state->Name == "beta";
      },
      10s));

  // R has a public address: A and B each dial it (outbound TCP is all their
  // sites allow), and their connectors move A-B from the room to R.
  ASSERT_TRUE(net.addNs("h-r", false));
  ASSERT_TRUE(net.wan("h-r", 2));
  Device r(sb.sub("relay"), base, "relay");
  ASSERT_NO_FATAL_FAILURE(startIn(net, "h-r", r, svcLog));
  ASSERT_TRUE(test::waitFor([&] { return a.seen(r.dev.id->ID) && b.seen(r.dev.id->ID); }, 10s));
  std::unique_ptr<TcpListener> listener;
  ASSERT_TRUE(net.in("h-r", [&] {
    auto l = TcpListener::listen(lab::Net::wanIP(2), 0);
    ASSERT_TRUE(l) << l.error().message();
    listener = std::move(*l);
  }));
  std::thread acc([&] {
    for (int i = 0; i < 2; i++) {
      auto c = listener->accept();
      if (!c) return;
      Path p = pathFor("tcp", (*c)->remoteAddr());
      auto l = secureMux(*r.dev.id, r.dev.eng->trustFunc(), std::move(*c), false, "", p.Kind, p.Via, p.Addr, p.Net);
      if (l) r.dev.eng->addLink(std::move(*l));
    }
  });
  std::string addr = lab::Net::wanIP(2) + ":" + std::to_string(listener->port());
  ASSERT_NO_FATAL_FAILURE(dialFrom(net, "h-a", a, r, addr));
  ASSERT_NO_FATAL_FAILURE(dialFrom(net, "h-b", b, r, addr));
  acc.join();
  const std::string viaR = "relay via " + r.dev.id->ID;
  EXPECT_TRUE(test::waitFor(
      [&] {
        auto x = a.dev.eng->link(b.dev.id->ID), y = b.dev.eng->link(a.dev.id->ID);
        return x && y && x->link->Path().String() == viaR && y->link->Path().String() == viaR;
      },
      20s));
  EXPECT_EQ(a.dev.eng->link(r.dev.id->ID)->link->Path().Kind, "direct");
}

}  // namespace
}  // namespace qm
