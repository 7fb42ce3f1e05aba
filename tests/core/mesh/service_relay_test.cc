// Service relays through the real quillmere-service on loopback: two devices
// of one account meet in a relay room and link end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connect/relay.h"
#include "core/mesh/relay.h"
#include "core/sync/connhost.h"
#include "core/sync/relay.h"
#include "platform/io/tcp.h"
#include "platform/base/log.h"
#include "tests/core/mesh/mesh_fixture.h"

namespace qm::mesh {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::waitFor;

// A device whose session joins relay rooms itself (no onRelay).
struct RelayNode : test::Node {
  using test::Node::Node;
  void startService() override {
    ServiceOptions o;
    o.timings = test::quickTimings();
    auto next = Service::start(dev.eng, meshURL, std::move(o));
    std::shared_ptr<Service> old;
    {
      std::lock_guard lk(mu);
      old = std::exchange(svc, next);
    }
    if (old) old->Close();
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The connector of e with both relays; short waits.
std::shared_ptr<ConnectorSeam> relayConnector(Engine& e) {
  ConnectorExtras x = relayPaths(e);
  x.adjust = [](ConnectorOptions& o) {
    o.NoNetWatch = true;
    o.timings.tick = 200ms;
    o.timings.serviceHold = 2s;
    o.timings.upgradeEvery = 1s;
  };
  return startEngineConnector(e, std::move(x));
}

// A TLS + yamux link over TCP loopback, installed at both ends.
void directLink(test::MeshDevice& x, test::MeshDevice& y) {
  auto ln = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::thread acc([&] {
    auto c = (*ln)->accept();
    if (!c) return;
    std::string remote = (*c)->remoteAddr();
    auto l = secureMux(*y.id, y.eng->trustFunc(), std::move(*c), false, "", "lan", "", remote, "tcp");
    if (l) y.eng->addLink(std::move(*l));
  });
  std::string addr = "127.0.0.1:" + std::to_string((*ln)->port());
  auto c = dialTCP(addr, 5s);
  ASSERT_TRUE(c);
  auto l = secureMux(*x.id, x.eng->trustFunc(), std::move(*c), true, y.id->ID, "lan", "", addr, "tcp");
  acc.join();
  ASSERT_TRUE(l) << l.error().message();
  x.eng->addLink(std::move(*l));
}

struct ServiceRelay : ::testing::Test {
  bool connectors = false;  // engines run a connector with both relays
  test::Sandbox sb;
  std::unique_ptr<test::ServiceChild> service;
  std::string logPath;
  std::unique_ptr<RelayNode> a, b;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test::ServiceChild::binary()))
        << test::ServiceChild::binary() << " is missing: build the target quillmere-service";
    service = std::make_unique<test::ServiceChild>(sb.sub("svc"));
    ASSERT_TRUE(service->start(0)) << service->errors();
    logPath = sb.sub("quillmere.log");
    ASSERT_TRUE(log::setFile(logPath));
    a = std::make_unique<RelayNode>(sb.sub("alpha"), service->base(), "alpha");
    b = std::make_unique<RelayNode>(sb.sub("beta"), service->base(), "beta");
    for (auto* n : {a.get(), b.get()}) {
      installRelays(*n->dev.eng);
      if (connectors) n->dev.eng->startConnector = relayConnector;
      ASSERT_TRUE(n->dev.eng->Start());
      ASSERT_NO_FATAL_FAILURE(signIn(*n, "relay@example.org"));
    }
    ASSERT_TRUE(waitFor([&] { return a->connected() && b->connected(); }, 10s)) << service->errors();
    ASSERT_TRUE(waitFor(
        [&] {
          auto x = a->seen(b->dev.id->ID), y = b->seen(a->dev.id->ID);
          return x && x->Online && y && y->Online;
        },
        10s));
  }
  void TearDown() override {
    a.reset();
    b.reset();
    log::setStderr();
  }
  void signIn(test::Node& n, const std::string& email) {
    auto st = test::signInByEmail(n, email, [&] { return service->lastCode(email); });
    ASSERT_TRUE(st) << st.error().message();
    // Only one code per address is the newest: wait until this one is used.
    ASSERT_TRUE(waitFor([&] { return n.connected(); }, 10s));
  }
};

TEST_F(ServiceRelay, TwoDevicesLinkThroughARoom) {
  auto st = dialServiceRelay(*a->dev.eng, b->dev.id->ID, Context::background().withTimeout(30s));
  ASSERT_TRUE(st) << st.error().message();
  const Path want{"relay", "service", "", "relay"};
  auto la = a->dev.eng->link(b->dev.id->ID);
  ASSERT_TRUE(la);
  EXPECT_EQ(la->link->Path(), want);
  EXPECT_EQ(la->link->Path().String(), "relay via service");
  ASSERT_TRUE(waitFor([&] { return b->dev.eng->link(a->dev.id->ID) != nullptr; }, 10s));
  auto lb = b->dev.eng->link(a->dev.id->ID);
  EXPECT_EQ(lb->link->Path(), want);
  EXPECT_EQ(lb->link->ID(), la->link->ID());

  // The link carries streams both ways, and each side learns the other's state.
  EXPECT_TRUE(Engine::pingLink(*la->link, 3s));
  EXPECT_TRUE(Engine::pingLink(*lb->link, 3s));
  EXPECT_TRUE(waitFor(
      [&] {
        auto pa = a->dev.eng->peerView(b->dev.id->ID);
        auto pb = b->dev.eng->peerView(a->dev.id->ID);
        return pa && pa->state && pa->state->Name == "beta" && pb && pb->state && pb->state->Name == "alpha";
      },
      10s));
  std::string logText = test::slurp(logPath);
  EXPECT_THAT(logText, HasSubstr("connected to beta through the service relay"));
  EXPECT_THAT(logText, HasSubstr("connected to alpha through the service relay"));

  // The room ends with either side: closing the link ends it at the other end.
  la->link->Close();
  EXPECT_TRUE(waitFor([&] { return !b->dev.eng->link(a->dev.id->ID); }, 20s));
}

TEST_F(ServiceRelay, RefusedAndIgnoredRequests) {
  // A device the service does not see online, and an engine with no session.
  auto off = dialServiceRelay(*a->dev.eng, std::string(16, 'q'), Context::background().withTimeout(10s));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "That device is not connected to the service.");
  test::MeshDevice lone(sb.sub("lone"));
  auto none = dialServiceRelay(*lone.eng, b->dev.id->ID, Context::background().withTimeout(10s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not connected to the service");

  // "relay" messages that must be ignored, then one that is followed into a
  // room that does not exist.
  auto svc = b->currentService();
  const std::string from = a->dev.id->ID, token = "tok-secret-4711";
  onServiceRelay(b->dev.eng, *svc, std::string(16, 'x'), "room", token);  // not on the list
  onServiceRelay(b->dev.eng, *svc, from, "", token);
  onServiceRelay(b->dev.eng, *svc, from, "room", "");
  onServiceRelay(lone.eng, *svc, from, "room", token);  // svc is not lone's hub
  onServiceRelay(b->dev.eng, *svc, from, "no-such-room", token);
  ASSERT_TRUE(waitFor([&] { return test::slurp(logPath).find("service relay from alpha: ") != std::string::npos; },
                      10s));
  svc->Close();  // joins the relay tasks
  std::string logText = test::slurp(logPath);
  EXPECT_EQ(count(logText, "service relay from"), 1u) << logText;
  EXPECT_THAT(logText, HasSubstr("404"));
  EXPECT_THAT(logText, Not(HasSubstr(token)));
  EXPECT_FALSE(b->dev.eng->link(a->dev.id->ID));
}

struct ServiceRelayConnectors : ServiceRelay {
  ServiceRelayConnectors() { connectors = true; }
};

// Both connectors want the link: the lower ID asks for the room at once; the
// higher waits, finds the link and asks for none. A third device that both
// reach directly later replaces the room with a peer relay.
TEST_F(ServiceRelayConnectors, LowerAsksAtOnceThenAPeerRelayTakesOver) {
  const std::string lower = std::min(a->dev.id->ID, b->dev.id->ID);
  ASSERT_TRUE(waitFor([&] { return a->dev.eng->link(b->dev.id->ID) && b->dev.eng->link(a->dev.id->ID); }, 10s));
  auto la = a->dev.eng->link(b->dev.id->ID);
  EXPECT_EQ(la->link->Path().String(), "relay via service");
  EXPECT_EQ(la->link->Initiator(), lower);
  std::this_thread::sleep_for(3s);  // past the higher one's hold
  EXPECT_EQ(a->dev.eng->link(b->dev.id->ID), la);
  EXPECT_EQ(count(test::slurp(logPath), "through the service relay"), 2u) << test::slurp(logPath);

  RelayNode r(sb.sub("relay"), service->base(), "relay");
  installRelays(*r.dev.eng);
  ASSERT_TRUE(r.dev.eng->Start());
  ASSERT_NO_FATAL_FAILURE(signIn(r, "relay@example.org"));
  ASSERT_TRUE(waitFor([&] { return a->seen(r.dev.id->ID) && b->seen(r.dev.id->ID); }, 10s));
  ASSERT_NO_FATAL_FAILURE(directLink(r.dev, a->dev));
  ASSERT_NO_FATAL_FAILURE(directLink(r.dev, b->dev));
  const std::string viaR = "relay via " + r.dev.id->ID;
  EXPECT_TRUE(waitFor(
      [&] {
        auto x = a->dev.eng->link(b->dev.id->ID), y = b->dev.eng->link(a->dev.id->ID);
        return x && y && x->link->Path().String() == viaR && y->link->Path().String() == viaR;
      },
      15s));
}

}  // namespace
}  // namespace qm::mesh
