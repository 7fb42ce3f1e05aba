// Service relay across real NATs: two devices at sites whose routers drop
// UDP and admit no inbound connection, both reaching quillmere-service on the
// lab's server segment, link through one of its relay rooms. Each device's
// engine, session and connector run on threads inside its site's host
// namespace. Needs root; nothing touches the machine's own interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/mesh/relay.h"
#include "core/sync/connhost.h"
#include "core/sync/relay.h"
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
  ConnectorExtras x;
  x.relayCandidates = [&e](const std::string& id) { return relayCandidates(e, id); };
  x.dialViaRelay = [&e](const LinkPtr& via, const std::string& id, const Context& ctx) {
    return dialViaRelay(e, via, id, ctx);
  };
  x.dialServiceRelay = [&e](const std::string& id, const Context& ctx) {
    return mesh::dialServiceRelay(e, id, ctx);
  };
  x.adjust = [](ConnectorOptions& o) {
    o.NoNetWatch = true;
    o.timings.tick = 200ms;
    o.timings.serviceHold = 2s;
  };
  return startEngineConnector(e, std::move(x));
}

// The newest sign-in code the service's log mailer wrote for email.
std::string lastCode(const std::string& log, const std::string& email) {
  auto at = log.rfind("mail to " + email + "\n");
  if (at == std::string::npos) return "";
  const std::string marker = "Your sign-in code is ";
  auto c = log.find(marker, at);
  return c == std::string::npos ? "" : log.substr(c + marker.size(), 6);
}

TEST(RelayLab, ClosedSitesLinkThroughTheServiceRelay) {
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

  const std::string base = "http://" + kServiceAddr, email = "lab@example.org";
  Device a(sb.sub("alpha"), base, "alpha"), b(sb.sub("beta"), base, "beta");
  for (auto [d, site] : {std::pair{&a, "h-a"}, std::pair{&b, "h-b"}}) {
    // Every thread the device starts from here on lives in its site.
    ASSERT_TRUE(net.in(site, [&, d = d] {
      installRelays(*d->dev.eng);
      d->dev.eng->startConnector = relayConnector;
      ASSERT_TRUE(d->dev.eng->Start());
      auto ctx = Context::background().withTimeout(20s);
      auto c = d->acct->accountCall(ctx, "POST", "/v1/app/email/code", Json{{"email", email}});
      ASSERT_TRUE(c) << c.error().message();
      std::string code;
      ASSERT_TRUE(test::waitFor([&] { return !(code = lastCode(test::slurp(svcLog), email)).empty(); }, 10s));
      auto s = d->acct->accountCall(ctx, "POST", "/v1/app/email/signin",
                                    Json{{"app", "quillmere"}, {"pub", d->dev.pub()}, {"email", email},
                                         {"name", d->dev.eng->withConfig([](Config& cfg) { return cfg.Name; })},
                                         {"platform", "linux-test"}, {"code", code}});
      ASSERT_TRUE(s) << s.error().message();
      auto j = d->acct->joinMesh(ctx, s->Token, "email", email);
      ASSERT_TRUE(j) << j.error().message();
      ASSERT_TRUE(test::waitFor([&] { return d->connected(); }, 15s));
    }));
  }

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
}

}  // namespace
}  // namespace qm
