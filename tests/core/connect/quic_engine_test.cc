// Two engines whose UDP layers run through the engine's seam link over QUIC
// on loopback, and a folder syncs over that link.
#include <gtest/gtest.h>

#include <fstream>

#include "core/connect/udp.h"
#include "core/sync/connhost.h"
#include "core/sync/engine.h"
#include "tests/integration/engines.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

// Bounds two waits in turn, first for the link and then for the file.
constexpr auto kWait = std::chrono::seconds(20);

// udp is borrowed: the UdpLayer handed to the engine owns the udpNet. It stays null until the
// engine calls the startUDP seam.
struct QuicNode {
  test::Node n;
  udpNet* udp = nullptr;
};

QuicNode makeQuicNode(const test::Sandbox& sb, const std::string& name) {
  QuicNode q;
  q.n.name = name;
  q.n.dataDir = sb.sub("data-" + name);
  // The identity is loaded first because LoadConfig needs its ID.
  q.n.id = std::make_shared<const Identity>(LoadIdentity(q.n.dataDir).value());
  auto cfg = LoadConfig(q.n.dataDir, q.n.id->ID, [name]() -> Result<std::string> { return name; }).value();
  EngineOptions o;
  o.DataDir = q.n.dataDir;
  o.Identity = q.n.id;
  o.Config = std::make_shared<Config>(std::move(cfg));
  o.LANPort = -1;
  o.UDPPort = 1;  // any positive port: AnyPorts picks a free one
  o.AnyPorts = true;
  // A loopback address, so that STUN requests stay on this machine.
  o.STUNServers = std::vector<std::string>{"127.0.0.1:9"};
  q.n.eng = Engine::NewEngine(std::move(o));
  return q;
}

// Must run before Start. The lambda holds q by reference and writes q.udp, so q has to stay at one
// address for as long as the engine may call the seam; hence it is set on the test's own variables
// and not inside makeQuicNode.
void seamUDP(QuicNode& q) {
  q.n.eng->startUDP = [&q](Engine& e) -> Result<std::shared_ptr<Layer>> {
    UdpOptions o = udpOptions(e.options());
    // Nothing here may ask the machine's DNS or look at its interfaces.
    o.resolve = [](const Context&, const std::string&, bool) { return std::vector<IP>{}; };
    o.interfaces = [] { return Result<std::vector<IPNet>>(std::vector<IPNet>{}); };
    auto u = startUDP(e, std::move(o));
    if (!u) return fail(u.error());
    auto l = std::make_shared<UdpLayer>();
    l->u = std::move(*u);
    // Read after the move, because the layer owns the udpNet from here on.
    q.udp = l->u.get();
    return std::shared_ptr<Layer>(l);
  };
}

TEST(QuicEngines, LinkOverQUICAndSync) {
  test::Sandbox sb;
  QuicNode a = makeQuicNode(sb, "alpha"), b = makeQuicNode(sb, "beta");
  seamUDP(a);
  seamUDP(b);
  test::shareAccount({&a.n, &b.n});
  // Start has to come first: it runs the seam that fills udp. The file is written only after both
  // first scans.
  for (auto* q : {&a, &b}) {
    ASSERT_TRUE(q->n.eng->Start());
    ASSERT_TRUE(q->udp) << "the engine did not start the UDP layer";
    ASSERT_TRUE(q->n.eng->AddFolder("f", "Shared", sb.sub(q->n.name + "-f"), "", false));
    q->n.folder("f")->waitScanned();
  }
  {
    std::ofstream(sb.sub("alpha-f/over-quic.txt")) << "sent over QUIC";
  }
  std::string addrB = "127.0.0.1:" + std::to_string(b.udp->port());
  ASSERT_TRUE(a.udp->dialQUIC(a.udp->transport(), addrB, b.n.id->ID));
  ASSERT_TRUE(test::waitFor([&] { return a.n.eng->link(b.n.id->ID) && b.n.eng->link(a.n.id->ID); }, kWait));
  auto la = a.n.eng->link(b.n.id->ID)->link, lb = b.n.eng->link(a.n.id->ID)->link;
  EXPECT_EQ(la->Path().Net, "quic");
  EXPECT_EQ(la->Path().String(), "lan quic " + addrB);
  EXPECT_EQ(lb->Path().Net, "quic");
  EXPECT_EQ(la->ID(), lb->ID());
  // Both ends must name a, the side that dialled.
  EXPECT_EQ(la->Initiator(), a.n.id->ID);
  EXPECT_EQ(lb->Initiator(), a.n.id->ID);

  ASSERT_TRUE(test::waitFor(
      [&] {
        // An absent or half-written file just compares unequal, so the wait goes on.
        std::ifstream in(sb.sub("beta-f/over-quic.txt"));
        std::string s((std::istreambuf_iterator<char>(in)), {});
        return s == "sent over QUIC";
      },
      kWait));
  for (auto* q : {&a, &b}) q->n.eng->Stop();
  // la was taken before Stop, so its Done event can still be read here.
  EXPECT_TRUE(la->Done()->fired());
}

}  // namespace
}  // namespace qm
