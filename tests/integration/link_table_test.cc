#include <gtest/gtest.h>

#include <atomic>

#include "core/sync/proto.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

// Counts how often b evaluated a, i.e. how many states from a reached b.
struct EvalCounter {
  std::atomic<int> n{0};
  void attach(Node& b, const std::string& peer) {
    b.eng->evalHook = [this, peer](const std::string& p) {
      if (p == peer) n++;
    };
  }
};

std::optional<PeerState> announced(Node& at, Node& from) {
  auto p = at.eng->peerView(from.id->ID);
  return p ? p->state : std::nullopt;
}

struct LinkTable : ::testing::Test {
  test::Sandbox sb;
  Node a = test::makeNode(sb, "alpha");
  Node b = test::makeNode(sb, "beta");
  void SetUp() override {
    test::shareAccount({&a, &b});
    ASSERT_TRUE(a.eng->Start());
    ASSERT_TRUE(b.eng->Start());
  }
  void TearDown() override {
    a.eng->Stop();
    b.eng->Stop();
  }
};

TEST_F(LinkTable, StatesTravelOnControlStreams) {
  ASSERT_TRUE(a.eng->AddFolder("docs", "Docs", sb.sub("a-docs"), "Docs", false));
  test::link(a, b);
  ASSERT_TRUE(test::waitFor([&] {
    auto st = announced(b, a);
    return st && st->Name == "alpha" && st->Folders.size() == 1 && st->Folders[0].Label == "Docs";
  }, 10s));
  EXPECT_EQ(announced(b, a)->Reach, std::vector<std::string>{b.id->ID});
  EXPECT_TRUE(announced(b, a)->Relay);

  // A new folder on a reaches b.
  ASSERT_TRUE(a.eng->AddFolder("pics", "Pictures", sb.sub("a-pics"), "", false));
  ASSERT_TRUE(test::waitFor([&] { return announced(b, a)->Folders.size() == 2; }, 10s));

  // A generation-only change is not a change of the peer but reaches the pull.
  EvalCounter evals;
  evals.attach(b, a.id->ID);
  auto before = announced(b, a);
  sb.write("a-docs/new.txt", "hello");
  ASSERT_TRUE(test::waitFor([&] {
    auto st = announced(b, a);
    for (auto& f : st->Folders)
      for (auto& g : before->Folders)
        if (f.ID == "docs" && g.ID == "docs" && f.Gen != g.Gen) return true;
    return false;
  }, 10s));
  // The state is stored before the pull is evaluated, so the count can lag it.
  EXPECT_TRUE(test::waitFor([&] { return evals.n.load() >= 1; }, 5s));
  EXPECT_TRUE(b.eng->link(a.id->ID));
}

TEST_F(LinkTable, KicksWithinTheGatherWindowGiveOneState) {
  test::link(a, b);
  ASSERT_TRUE(test::waitFor([&] { return announced(b, a).has_value(); }, 10s));
  std::this_thread::sleep_for(300ms);  // let the first exchange settle
  EvalCounter evals;
  evals.attach(b, a.id->ID);
  // Three quick changes of what a announces: the state goes out once.
  a.eng->withConfig([](Config& c) { c.Name = "alpha-1"; });
  a.eng->kickAll();
  a.eng->withConfig([](Config& c) { c.Name = "alpha-2"; });
  a.eng->kickAll();
  a.eng->withConfig([](Config& c) { c.Name = "alpha-3"; });
  a.eng->kickAll();
  ASSERT_TRUE(test::waitFor([&] { return announced(b, a)->Name == "alpha-3"; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(evals.n.load(), 1);
}

TEST_F(LinkTable, SimultaneousLinksKeepTheSameSurvivor) {
  auto [ab1, ba1] = test::makeLinkPair(a, b);
  auto [ba2, ab2] = test::makeLinkPair(b, a);
  ASSERT_TRUE(ab1 && ba1 && ba2 && ab2);
  std::string want = std::min(ab1->ID(), ba2->ID());
  std::vector<std::thread> ts;
  ts.emplace_back([&] { a.eng->addLink(ab1); });
  ts.emplace_back([&] { b.eng->addLink(ba1); });
  ts.emplace_back([&] { b.eng->addLink(ba2); });
  ts.emplace_back([&] { a.eng->addLink(ab2); });
  for (auto& t : ts) t.join();
  auto la = a.eng->link(b.id->ID), lb = b.eng->link(a.id->ID);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->link->ID(), want);
  EXPECT_EQ(lb->link->ID(), want);
}

TEST_F(LinkTable, RankDecidesAndDeadOldLinksAreReplaced) {
  // A relayed link is installed first; a LAN link replaces it.
  auto [relA, relB] = test::makeLinkPair(a, b, "relay");
  ASSERT_TRUE(relA && relB);
  b.eng->addLink(relB);
  auto [lanA, lanB] = test::makeLinkPair(a, b, "lan");
  ASSERT_TRUE(lanA && lanB);
  b.eng->addLink(lanB);
  EXPECT_EQ(b.eng->link(a.id->ID)->link, lanB);
  EXPECT_TRUE(relB->Done()->waitFor(5s));

  // A worse link is closed while the installed one answers pings ...
  auto [rel2A, rel2B] = test::makeLinkPair(a, b, "relay");
  ASSERT_TRUE(rel2A && rel2B);
  a.eng->addLink(lanA);  // a answers b's pings over the installed link
  b.eng->addLink(rel2B);
  EXPECT_EQ(b.eng->link(a.id->ID)->link, lanB);
  EXPECT_TRUE(rel2B->Done()->waitFor(5s));

  // ... and replaces it when it does not answer (a's side of the LAN link is gone).
  b.eng->timings.pingTimeout = 500ms;
  auto* mux = dynamic_cast<muxLink*>(lanA.get());
  ASSERT_NE(mux, nullptr);
  // Stop a from serving the old link without b noticing: a forgets it and
  // no longer accepts its streams.
  auto [rel3A, rel3B] = test::makeLinkPair(a, b, "relay");
  ASSERT_TRUE(rel3A && rel3B);
  a.eng->forgetLinkForTest(b.id->ID);
  mux->sess->close();  // b's ping on the old link now fails
  b.eng->addLink(rel3B);
  auto cur = b.eng->link(a.id->ID);
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->link, rel3B);
}

TEST_F(LinkTable, SilentControlStreamIsDroppedButTheLinkStays) {
  b.eng->timings.controlReadIdle = 300ms;
  a.eng->timings.controlResend = 30s;
  test::link(a, b);
  ASSERT_TRUE(test::waitFor([&] { return announced(b, a).has_value(); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_GE(b.eng->controlStreamsDropped.load(), 1);
  EXPECT_TRUE(b.eng->link(a.id->ID));
}

TEST(PeerStateLimits, OversizedStatesAndFolders) {
  test::Sandbox sb;
  Node b = test::makeNode(sb, "beta");
  Node a = test::makeNode(sb, "alpha");
  test::shareAccount({&a, &b});
  auto folders = [](size_t n, size_t labelLen) {
    std::vector<FolderInfo> v;
    for (size_t i = 0; i < n; i++) v.push_back({"f" + std::to_string(i), std::string(labelLen, 'x'), "", 1, 0});
    return v;
  };
  PeerState big;
  big.Name = "alpha";
  big.Folders = folders(501, 5);
  b.eng->onPeerState(a.id->ID, big);
  EXPECT_FALSE(announced(b, a).has_value());

  PeerState mixed;
  mixed.Name = "alpha";
  mixed.Folders = folders(3, 5);
  mixed.Folders[1].Label = std::string(201, 'y');
  mixed.Folders.push_back({"", "no id", "", 1, 0});
  mixed.Folders.push_back({"r", "long rel", std::string(1001, 'r'), 1, 0});
  b.eng->onPeerState(a.id->ID, mixed);
  auto st = announced(b, a);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Folders.size(), 2u);
  EXPECT_EQ(st->Folders[0].ID, "f0");
  EXPECT_EQ(st->Folders[1].ID, "f2");

  PeerState longName;
  longName.Name = std::string(65, 'n');
  b.eng->onPeerState(a.id->ID, longName);
  EXPECT_EQ(announced(b, a)->Name, "alpha");
  b.eng->Stop();
  a.eng->Stop();
}

}  // namespace
}  // namespace qm
