// The connector with real engines on loopback: a device linked through the
// service relay moves to a peer relay, then to a LAN link, each better link
// replacing the worse at both ends.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "core/mesh/relay.h"
#include "core/sync/connhost.h"
#include "core/sync/relay.h"
#include "platform/io/tcp.h"
#include "platform/io/udp.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

// A link pair whose path says "relay via service", as a room's would: TLS and
// the multiplexer over loopback TCP.
std::pair<LinkPtr, LinkPtr> servicePair(Node& a, Node& b) {
  // Port 0 lets the system pick a free port, which the dialling side then reads from the listener.
  auto ln = TcpListener::listen("127.0.0.1", 0);
  EXPECT_TRUE(ln);
  // Starts out as a failure, so a failed accept is reported as one and does not leave the result
  // unset.
  Result<std::shared_ptr<muxLink>> lb = fail("not run");
  // The handshake needs both ends at work at once, so the accepting end gets its own thread. That
  // thread alone writes lb, which is read only after the join.
  std::thread acc([&] {
    auto c = (*ln)->accept();
    if (c) lb = secureMux(*b.id, b.eng->trustFunc(), std::move(*c), false, a.id->ID, "relay", "service", "", "relay");
  });
  auto c = dialTCP("127.0.0.1:" + std::to_string((*ln)->port()), 5s);
  EXPECT_TRUE(c);
  auto la = secureMux(*a.id, a.eng->trustFunc(), std::move(*c), true, b.id->ID, "relay", "service", "", "relay");
  acc.join();
  EXPECT_TRUE(la && lb);
  // The ASSERT macros cannot be used in a function that returns a value, so failure is passed on
  // as a null pair, which the caller asserts on.
  if (!la || !lb) return {nullptr, nullptr};
  return {*la, *lb};
}

// The socket closes on return, which leaves the number free for the engines to bind. Returns 0
// when the bind fails.
int freeUdpPort() {
  auto s = UdpSocket::bind("127.0.0.1:0");
  return s ? (*s)->port() : 0;
}

TEST(ConnectorUpgrade, ServiceRelayThenPeerRelayThenLAN) {
  test::Sandbox sb;
  int beaconPort = freeUdpPort();
  ASSERT_GT(beaconPort, 0);
  // Shared, because the beacon hooks stored in the engines hold on to it, and atomic, because the
  // test flips it while the engines are running.
  auto beacons = std::make_shared<std::atomic<bool>>(false);
  std::deque<Node> nodes;
  for (const char* name : {"alpha", "relay", "beta"}) {
    // Only alpha and beta get the common beacon port and the loopback LAN settings, so turning the
    // beacons on later lets those two find each other.
    bool lan = std::string(name) != "relay";
    nodes.push_back(test::makeNode(sb, name, {}, [&](EngineOptions& o) {
      if (!lan) return;
      o.LANPort = 0;
      o.AnyPorts = true;
      o.LANHost = "127.0.0.1";
      o.BeaconPort = beaconPort;
    }));
  }
  Node &a = nodes[0], &r = nodes[1], &b = nodes[2];
  test::shareAccount({&a, &r, &b});
  std::vector<Device> online;
  for (auto* n : {&a, &r, &b}) {
    // Every engine gets the same list with all three nodes marked online, itself included.
    online.push_back(n->device());
    online.back().Online = true;
  }
  for (auto* n : {&a, &r, &b}) {
    n->eng->SetDevices(online);
    installRelays(*n->eng);
    // Beacons stay off until the test turns them on.
    n->eng->beaconTargets = [beacons] {
      return beacons->load() ? std::vector<std::string>{"127.255.255.255"} : std::vector<std::string>{};
    };
    // The hooks are installed before Start, so the connector is built with them. The timings are
    // cut to a few hundred milliseconds so that several upgrade rounds fit into the 15 s waits
    // below.
    n->eng->startConnector = [](Engine& e) {
      ConnectorExtras x = mesh::relayPaths(e);
      x.adjust = [](ConnectorOptions& o) {
        o.NoNetWatch = true;
        o.timings.tick = 100ms;
        o.timings.upgradeEvery = 300ms;
        o.timings.serviceHold = 100ms;
      };
      return startEngineConnector(e, std::move(x));
    };
  }
  // A and B meet through the "service" first; then R links to both.
  auto [sa, sbl] = servicePair(a, b);
  ASSERT_TRUE(sa && sbl);
  for (auto* n : {&a, &r, &b}) ASSERT_TRUE(n->eng->Start());
  // Both ends are added at the same time, so neither call has to finish before the other begins.
  std::thread t([&, l = sbl] { b.eng->addLink(l); });
  a.eng->addLink(sa);
  t.join();
  ASSERT_TRUE(a.eng->link(b.id->ID));
  // R joins only once A and B are linked through the service. The peer relay path is therefore a
  // real upgrade of an existing link and not the first link made.
  test::link(a, r);
  test::link(r, b);

  // Gives an empty string when there is no link, so a moment without one during a swap just fails
  // the comparison and the wait goes on.
  auto pathAt = [](Node& n, Node& peer) -> std::string {
    auto li = n.eng->link(peer.id->ID);
    return li ? li->link->Path().String() : "";
  };
  const std::string viaR = "relay via " + r.id->ID;
  // Both ends must have switched. If only one had, the two would still be using different links.
  ASSERT_TRUE(test::waitFor([&] { return pathAt(a, b) == viaR && pathAt(b, a) == viaR; }, 15s))
      << pathAt(a, b) << " / " << pathAt(b, a);
  EXPECT_TRUE(test::waitFor([&] { return sa->Done()->fired() && sbl->Done()->fired(); }, 5s))
      << "the service relay link is closed at both ends";
  // Keeps the relayed link in hand before the beacons start. Once the engine has replaced it, this
  // pointer is the only way left to see that it was closed.
  LinkPtr relayed = a.eng->link(b.id->ID)->link;

  // B shows up on A's LAN: a direct link replaces the relay at once.
  beacons->store(true);
  auto seen = Clock::now();
  // The rfind call with position 0 is a starts-with test, so only the "lan" prefix of the path
  // counts.
  ASSERT_TRUE(test::waitFor([&] { return pathAt(a, b).rfind("lan", 0) == 0 && pathAt(b, a).rfind("lan", 0) == 0; },
                            15s))
      << pathAt(a, b) << " / " << pathAt(b, a);
  std::printf("LAN link %.2f s after the beacons began\n",
              std::chrono::duration<double>(Clock::now() - seen).count());
  EXPECT_TRUE(test::waitFor([&] { return relayed->Done()->fired(); }, 5s)) << "the relayed link is closed";
  // The relay only ever carried what R reached directly.
  EXPECT_EQ(pathAt(r, a).rfind("lan", 0), 0u);
  EXPECT_EQ(pathAt(r, b).rfind("lan", 0), 0u);

  for (auto* n : {&a, &r, &b}) n->eng->Stop();
}

// A TCP forwarder between two engines that can go silent, as a path over a
// network that is gone would: bytes then stop, nothing is closed.
struct Blackhole {
  std::unique_ptr<TcpListener> ln;
  // Atomic because the test switches it while both forwarding loops are reading it.
  std::atomic<bool> silent{false};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Conn>> conns;
  // Guards conns, which the forwarding thread fills in and the destructor walks through.
  std::mutex mu;

  // Forwards a single connection: the thread accepts once, dials the target, then copies one
  // direction itself and the other on a second thread, which it joins before it ends.
  Blackhole(const std::string& target) {
    ln = std::move(*TcpListener::listen("127.0.0.1", 0));
    threads.emplace_back([this, target] {
      auto in = ln->accept();
      if (!in) return;
      auto out = dialTCP(target, 5s);
      if (!out) return;
      std::shared_ptr<Conn> a = std::move(*in), b = std::move(*out);
      {
        std::lock_guard lk(mu);
        conns = {a, b};
      }
      auto pump = [this](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) {
        char buf[16384];
        for (;;) {
          // The read comes before the silence check, so a chunk that has already arrived is held
          // back, not dropped, and goes out when the silence ends.
          auto n = from->read(buf, sizeof buf);
          if (!n || *n == 0) return;
          while (silent) std::this_thread::sleep_for(10ms);
          if (!to->write(buf, *n)) return;
        }
      };
      std::thread t(pump, b, a);
      pump(a, b);
      t.join();
    });
  }
  ~Blackhole() {
    // The order lets every thread finish before the joins. Clearing silent frees loops that are
    // sleeping, closing the listener ends a pending accept, and closing the connections ends
    // blocked reads and writes.
    silent = false;
    ln->close();
    {
      std::lock_guard lk(mu);
      for (auto& c : conns) c->close();
    }
    for (auto& t : threads) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(ln->port()); }
};

TEST(ConnectorNetworkChange, SilentLinksAreClosedAndLiveOnesKept) {
  test::Sandbox sb;
  std::deque<Node> nodes;
  for (const char* name : {"alpha", "beta", "gamma"}) nodes.push_back(test::makeNode(sb, name));
  Node &a = nodes[0], &b = nodes[1], &c = nodes[2];
  test::shareAccount({&a, &b, &c});
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(n->eng->Start());
  // This direct link never passes through the forwarder, so it is the one that must survive.
  test::link(a, c);

  // A to B through the forwarder.
  auto ln = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  // A dials the forwarder and the forwarder dials B's listener, so everything between A and B can
  // be stopped without closing a socket.
  Blackhole hole("127.0.0.1:" + std::to_string((*ln)->port()));
  Result<std::shared_ptr<muxLink>> lb = fail("not run");
  std::thread acc([&] {
    auto conn = (*ln)->accept();
    if (conn) lb = secureMux(*b.id, b.eng->trustFunc(), std::move(*conn), false, "", "direct", "", "", "tcp");
  });
  auto conn = dialTCP(hole.addr(), 5s);
  ASSERT_TRUE(conn);
  auto la = secureMux(*a.id, a.eng->trustFunc(), std::move(*conn), true, b.id->ID, "direct", "", hole.addr(), "tcp");
  acc.join();
  ASSERT_TRUE(la && lb);
  std::thread t([&] { b.eng->addLink(*lb); });
  a.eng->addLink(*la);
  t.join();
  ASSERT_TRUE(a.eng->link(b.id->ID));

  // A first run while the forwarder still passes bytes shows that the check alone does not close a
  // healthy link.
  closeSilentLinks(*a.eng, 1s);
  EXPECT_TRUE(a.eng->link(b.id->ID)) << "a link that answers stays";

  hole.silent = true;
  auto t0 = Clock::now();
  // B's answer can no longer get through within the second allowed, while C still answers.
  closeSilentLinks(*a.eng, 1s);
  EXPECT_LT(Clock::now() - t0, 2s) << "the links are pinged at once, not one after another";
  EXPECT_FALSE(a.eng->link(b.id->ID)) << "the silent link is closed";
  EXPECT_TRUE(a.eng->link(c.id->ID)) << "the live one is kept";
  // The link must be closed as well as dropped from the engine's table.
  EXPECT_TRUE((*la)->Done()->fired());
  for (auto* n : {&a, &b, &c}) n->eng->Stop();
}

// The last QUIC address is offered for a redial only after a link ended, and
// only within the window.
TEST(ConnectorLastQUIC, OfferedForAWhileAfterTheLinkEnds) {
  test::Sandbox sb;
  std::deque<Node> nodes;
  for (const char* name : {"alpha", "beta"}) nodes.push_back(test::makeNode(sb, name));
  Node &a = nodes[0], &b = nodes[1];
  test::shareAccount({&a, &b});
  for (auto* n : {&a, &b}) ASSERT_TRUE(n->eng->Start());
  auto ln = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  Result<std::shared_ptr<muxLink>> lb = fail("not run");
  std::thread acc([&] {
    auto conn = (*ln)->accept();
    if (conn) lb = secureMux(*b.id, b.eng->trustFunc(), std::move(*conn), false, "", "direct", "", "", "quic");
  });
  auto conn = dialTCP("127.0.0.1:" + std::to_string((*ln)->port()), 5s);
  ASSERT_TRUE(conn);
  const std::string addr = "198.51.100.9:47782";
  // The bytes really travel over loopback TCP. The "quic" label and the address passed here are
  // what make A treat this as a QUIC link and remember where it led; B's end is given no address.
  auto la = secureMux(*a.id, a.eng->trustFunc(), std::move(*conn), true, b.id->ID, "direct", "", addr, "quic");
  acc.join();
  ASSERT_TRUE(la && lb);
  std::thread t([&] { b.eng->addLink(*lb); });
  a.eng->addLink(*la);
  t.join();
  EXPECT_EQ(a.eng->lastQUICWithin(b.id->ID, 15min), "") << "no link has ended yet";
  (*la)->Close();
  // Waits until the engine has noticed the end of the link, since the address is offered only from
  // then on.
  ASSERT_TRUE(test::waitFor([&] { return !a.eng->link(b.id->ID); }, 5s));
  EXPECT_EQ(a.eng->lastQUICWithin(b.id->ID, 15min), addr);
  // The 20 ms pause puts the end of the link outside a 10 ms window. The caller's window decides
  // the answer: the same address was still offered for 15 minutes just before.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.eng->lastQUICWithin(b.id->ID, 10ms), "") << "ended longer ago than the window";
  for (auto* n : {&a, &b}) n->eng->Stop();
}

}  // namespace
}  // namespace qm
