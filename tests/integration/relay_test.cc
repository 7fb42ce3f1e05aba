// Peer relays between engines on loopback: A reaches B only through R.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "core/connect/relay.h"
#include "core/sync/connhost.h"
#include "core/mesh/relay.h"
#include "core/sync/relay.h"
#include "platform/base/file.h"
#include "platform/base/log.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;
using ::testing::HasSubstr;

const std::string kFolder = "f";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every byte a relaying device reads from or writes to the requester's stream.
struct Tap {
  std::mutex mu;
  std::string seen;
  void add(const void* p, size_t n) {
    std::lock_guard lk(mu);
    seen.append(static_cast<const char*>(p), n);
  }
  std::string copy() {
    std::lock_guard lk(mu);
    return seen;
  }
};

class TapConn final : public Conn {
public:
  TapConn(ConnPtr c, std::shared_ptr<Tap> t) : c_(std::move(c)), t_(std::move(t)) {}
  Result<size_t> read(void* buf, size_t n) override {
    auto r = c_->read(buf, n);
    if (r) t_->add(buf, *r);
    return r;
  }
  Status write(const void* buf, size_t n) override {
    t_->add(buf, n);
    return c_->write(buf, n);
  }
  void close() override { c_->close(); }
  void setReadDeadline(Deadline d) override { c_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { c_->setWriteDeadline(d); }
  std::string localAddr() const override { return c_->localAddr(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }

private:
  ConnPtr c_;
  std::shared_ptr<Tap> t_;
};

// Engines of one account with relays installed and no links. Those named in
// `folder` sync folder "f" at <sandbox>/<name>-f, filled by `fill` first.
struct Devices {
  test::Sandbox sb;
  std::deque<Node> nodes;

  Devices(std::vector<std::string> names, std::vector<std::string> folder = {},
          const std::function<void(const std::string& name, const std::string& dir)>& fill = {},
          const std::function<void(Node&)>& beforeStart = {}) {
    std::vector<Node*> ptrs;
    for (auto& n : names) {
      nodes.push_back(test::makeNode(sb, n));
      ptrs.push_back(&nodes.back());
    }
    test::shareAccount(ptrs);
    for (auto& n : nodes) {
      installRelays(*n.eng);
      if (beforeStart) beforeStart(n);
      EXPECT_TRUE(n.eng->Start());
      if (std::find(folder.begin(), folder.end(), n.name) == folder.end()) continue;
      std::string d = sb.sub(n.name + "-f");
      EXPECT_TRUE(makeDirs(d));
      if (fill) fill(n.name, d);
      EXPECT_TRUE(n.eng->AddFolder(kFolder, "Shared", d, "", false));
      n.folder(kFolder)->waitScanned();
    }
  }
  ~Devices() {
    for (auto& n : nodes) n.eng->Stop();
  }
  Node& operator[](size_t i) { return nodes[i]; }
  // Links a and b directly (kind "lan") or as if relayed (kind "relay").
  void link(Node& a, Node& b, const std::string& kind = "lan") {
    auto [la, lb] = test::makeLinkPair(a, b, kind);
    ASSERT_TRUE(la && lb);
    std::thread t([&, lb = lb] { b.eng->addLink(lb); });
    a.eng->addLink(la);
    t.join();
  }
};

Status relay(Node& from, Node& via, const std::string& target) {
  auto l = from.eng->link(via.id->ID);
  if (!l) return fail("no link to the relaying device");
  return dialViaRelay(*from.eng, l->link, target, Context::background().withTimeout(20s));
}

TEST(PeerRelay, LinksThroughAnotherDeviceWhichSeesOnlyCiphertext) {
  const std::string marker = "plain-marker-5c1e0b";
  std::string content;
  for (int i = 0; i < 20000; i++) content += marker + std::to_string(i) + "\n";
  Devices d({"alpha", "relay", "beta"}, {"alpha", "beta"}, [&](const std::string& name, const std::string& dir) {
    if (name == "alpha") ASSERT_TRUE(writeFileAtomic(dir + "/notes.txt", content));
  });
  Node &a = d[0], &r = d[1], &b = d[2];
  auto tap = std::make_shared<Tap>();
  r.eng->onRelayStream = [&, tap](LinkInfoPtr li, std::unique_ptr<session> s, const Msg& open) {
    ASSERT_EQ(open.Kind, "relay");
    ASSERT_EQ(s->r.buffered(), 0u);
    std::string peer = s->peer;
    auto tapped = newSession(std::make_unique<TapConn>(std::move(s->conn), tap), peer);
    serveRelay(*r.eng, li, std::move(tapped), open.To);
  };
  d.link(a, r);
  d.link(r, b);
  // R announces that it reaches B; then R is A's one way there.
  ASSERT_TRUE(test::waitFor([&] { return relayCandidates(*a.eng, b.id->ID).size() == 1; }, 10s));
  EXPECT_TRUE(relayCandidates(*a.eng, r.id->ID).empty());
  ASSERT_TRUE(relay(a, r, b.id->ID));
  // B's end enters its table once its side of the handshake is done.
  ASSERT_TRUE(test::waitFor([&] { return b.eng->link(a.id->ID) != nullptr; }, 10s));

  for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto li = self->eng->link(peer->id->ID);
    ASSERT_TRUE(li) << self->name;
    Path p = li->link->Path();
    EXPECT_EQ(p, (Path{"relay", r.id->ID, "", "relay"}));
    EXPECT_EQ(p.String(), "relay via " + r.id->ID);
    EXPECT_EQ(p.rank(), 2);
  }
  ASSERT_TRUE(test::waitFor([&] { return slurp(d.sb.sub("beta-f") + "/notes.txt") == content; }, 20s));
  std::string seen = tap->copy();
  EXPECT_GT(seen.size(), content.size());
  EXPECT_EQ(seen.find(marker), std::string::npos);

  // R's link to B ends: so does the relayed link, at both ends.
  r.eng->link(b.id->ID)->link->Close();
  EXPECT_TRUE(test::waitFor([&] { return !a.eng->link(b.id->ID) && !b.eng->link(a.id->ID); }, 10s));
  EXPECT_TRUE(a.eng->link(r.id->ID));
}

TEST(PeerRelay, Refusals) {
  const std::string cannot(kRelayCannot), unreachable(kRelayUnreachable);
  struct Case {
    const char* name;
    std::string ar, rb;  // link kinds, "" for none
    int target;          // index of the target: 0 A, 1 R, 2 B, 3 not on the list
    std::string want;
  } cases[] = {
      {"unknown target", "lan", "lan", 3, cannot},
      {"the relay itself", "lan", "lan", 1, cannot},
      {"the requester", "lan", "lan", 0, cannot},
      {"no link to the target", "lan", "", 2, unreachable},
      {"relayed link to the target", "lan", "relay", 2, unreachable},
      {"request over a relayed link", "relay", "lan", 2, unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Devices d({"alpha", "relay", "beta"});
    Node &a = d[0], &r = d[1], &b = d[2];
    d.link(a, r, c.ar);
    if (!c.rb.empty()) d.link(r, b, c.rb);
    std::string target = c.target == 3 ? std::string(16, 'z') : d[c.target].id->ID;
    auto st = relay(a, r, target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(a.eng->link(b.id->ID));
    // A relayed or missing link never makes R a candidate.
    if (c.target == 2 && (c.rb != "lan" || c.ar != "lan")) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(relayCandidates(*a.eng, b.id->ID).empty());
    }
    // The link that carried the refusal stays.
    EXPECT_TRUE(a.eng->link(r.id->ID));
  }
}

// A relaying device that lies: "ok" then junk, or a false "from". The
// end-to-end handshake catches both; no link appears.
TEST(PeerRelay, LyingRelayGetsNoLink) {
  std::string logPath;
  Devices d({"alpha", "relay", "beta", "gamma"});
  Node &a = d[0], &r = d[1], &b = d[2], &g = d[3];
  logPath = d.sb.sub("quillmere.log");
  ASSERT_TRUE(log::setFile(logPath));
  d.link(a, r);
  d.link(r, b);

  std::atomic<int> mode{0};
  r.eng->onRelayStream = [&](LinkInfoPtr, std::unique_ptr<session> s, const Msg&) {
    Msg ok;
    ok.T = "ok";
    if (mode == 0) {
      EXPECT_TRUE(s->write(ok));
      std::string junk(4096, '\x17');
      (void)s->stream().write(junk.data(), junk.size());
      s->stream().close();
      return;
    }
    // Claims the stream comes from gamma.
    auto to = r.eng->link(b.id->ID);
    auto ctx = Context::background().withTimeout(5s);
    auto opened = to->link->Open(ctx);
    ASSERT_TRUE(opened);
    auto t = newSession(std::move(*opened), b.id->ID);
    Msg fwd;
    fwd.T = "open";
    fwd.Kind = "relayed";
    fwd.From = g.id->ID;
    ASSERT_TRUE(t->write(fwd));
    ASSERT_TRUE(s->write(ok));
    std::string ba, bb;
    auto sa = takeStream(std::move(s), ba);
    auto sb = takeStream(std::move(t), bb);
    bufConn x(sa, ba), y(sb, bb);
    splice(x, y);
  };

  auto began = Clock::now();
  auto junk = relay(a, r, b.id->ID);
  ASSERT_FALSE(junk);
  EXPECT_LT(Clock::now() - began, 10s);

  // TLS 1.3 lets the client finish before the server has checked it, so
  // A may hold a link for a moment; B's refusal ends it.
  mode = 1;
  (void)relay(a, r, b.id->ID);
  ASSERT_TRUE(test::waitFor([&] {
    return slurp(logPath).find("relayed connection from gamma via relay: ") != std::string::npos;
  }, 10s));
  EXPECT_THAT(slurp(logPath), HasSubstr("expected device " + g.id->ID + ", got " + a.id->ID));
  EXPECT_TRUE(test::waitFor([&] { return !a.eng->link(b.id->ID); }, 10s));
  EXPECT_FALSE(b.eng->link(a.id->ID));
  EXPECT_FALSE(b.eng->link(g.id->ID));
  log::setStderr();
}

// A relaying device that forwards over its relayed link to B anyway: B
// closes the stream, so A's handshake fails and no link appears.
TEST(PeerRelay, TargetRefusesStreamsOverARelayedLink) {
  Devices d({"alpha", "relay", "beta"});
  Node &a = d[0], &r = d[1], &b = d[2];
  d.link(a, r);
  d.link(r, b, "relay");
  r.eng->onRelayStream = [&](LinkInfoPtr, std::unique_ptr<session> s, const Msg&) {
    auto to = r.eng->link(b.id->ID);
    ASSERT_TRUE(to);
    auto opened = to->link->Open(Context::background().withTimeout(5s));
    ASSERT_TRUE(opened);
    auto t = newSession(std::move(*opened), b.id->ID);
    Msg fwd, ok;
    fwd.T = "open";
    fwd.Kind = "relayed";
    fwd.From = a.id->ID;
    ok.T = "ok";
    ASSERT_TRUE(t->write(fwd));
    ASSERT_TRUE(s->write(ok));
    std::string ba, bb;
    auto sa = takeStream(std::move(s), ba);
    auto sb = takeStream(std::move(t), bb);
    bufConn x(sa, ba), y(sb, bb);
    splice(x, y);
  };
  auto began = Clock::now();
  EXPECT_FALSE(relay(a, r, b.id->ID));
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_FALSE(a.eng->link(b.id->ID));
  EXPECT_FALSE(b.eng->link(a.id->ID));
}

// A's connector finds the way through R by itself; when R loses B, the
// relayed link ends and A tries again until R reaches B again.
TEST(PeerRelay, ConnectorRelaysAndTriesAgain) {
  Devices d({"alpha", "relay", "beta"}, {}, {}, [](Node& n) {
    if (n.name != "alpha") return;
    n.eng->startConnector = [](Engine& e) {
      ConnectorExtras x = mesh::relayPaths(e);
      x.adjust = [](ConnectorOptions& o) {
        o.NoNetWatch = true;
        o.timings.tick = 200ms;
        o.timings.backoffFirst = 200ms;
        o.timings.backoffMax = 500ms;
      };
      return startEngineConnector(e, std::move(x));
    };
  });
  Node &a = d[0], &r = d[1], &b = d[2];
  // As the mesh service would report them: every device online.
  std::vector<Device> online;
  for (auto* n : {&a, &r, &b}) {
    online.push_back(n->device());
    online.back().Online = true;
  }
  a.eng->SetDevices(online);
  d.link(a, r);
  d.link(r, b);
  const Path viaR{"relay", r.id->ID, "", "relay"};
  auto relayedToB = [&] {
    auto li = a.eng->link(b.id->ID);
    return li && li->link->Path() == viaR;
  };
  ASSERT_TRUE(test::waitFor(relayedToB, 15s));

  r.eng->link(b.id->ID)->link->Close();
  ASSERT_TRUE(test::waitFor([&] { return !a.eng->link(b.id->ID); }, 10s));
  std::this_thread::sleep_for(500ms);  // attempts meanwhile find no way
  EXPECT_FALSE(a.eng->link(b.id->ID));
  d.link(r, b);
  EXPECT_TRUE(test::waitFor(relayedToB, 15s));
}

}  // namespace
}  // namespace qm
