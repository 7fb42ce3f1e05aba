/*
 * Drives the connector against a fake host that records which dials it makes and in what order. A
 * Rig pairs a FakeHost with a connector; a test sets the host's switches, then calls tryConnect(),
 * attempt() or pass(), or start() for the running loop, and compares taken() with the expected
 * path names. Dials meet in FakeHost::step(), which fails unless the path name is in succeeds, and
 * a success changes what linkPath() reports next. Some work runs on connector threads, so tests
 * poll with a limit or call stop() before they check results.
 */
#include "core/connect/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace qm {
namespace {

using std::chrono::milliseconds;

// A link that only carries a path and a peer (relay candidates).
class PathLink final : public Link {
public:
  PathLink(std::string peer, qm::Path p) : peer_(std::move(peer)), path_(std::move(p)) {}
  Result<ConnPtr> Accept(const Context&) override { return fail("none"); }
  Status Close() override { return ok(); }
  std::shared_ptr<qm::Done> Done() const override { return done_; }
  std::string ID() const override { return "l"; }
  std::string Initiator() const override { return peer_; }
  Result<ConnPtr> Open(const Context&) override { return fail("none"); }
  qm::Path Path() const override { return path_; }
  std::string Peer() const override { return peer_; }

private:
  std::string peer_;
  qm::Path path_;
  std::shared_ptr<qm::Done> done_ = std::make_shared<qm::Done>();
};

Path direct() { return {"direct", "", "192.0.2.1:1", "quic"}; }
Path viaDevice(const std::string& r) { return {"relay", r, "", "relay"}; }
Path viaService() { return {"relay", "service", "", "relay"}; }

// Every path fails unless told otherwise; each call is recorded by name.
// A path that "links" sets the link path the host reports from then on.
struct FakeHost : ConnectorHost {
  // Guards devs, linked, calls, succeeds, lan and fp where connector threads may use them while a
  // test runs. The plain switches, quic and relays are read without it, so set them only while no
  // attempt is running.
  std::mutex mu;
  std::string self = "m";
  std::vector<ConnPeer> devs;
  std::map<std::string, Path> linked;
  std::vector<std::string> calls;
  std::map<std::string, Path> succeeds;  // path name -> the link it makes
  std::string lan = "10.0.0.2:47781", quic = "198.51.100.7:47782", fp = "fp1";
  bool lanOn = true, udpOn = true, hub = true, punchOn = true, svcRelay = true, offered = false;
  std::vector<std::string> relays;  // relaying device IDs
  bool blockDials = false;          // dials wait for their context
  // Atomic because connector threads raise these while tests poll them without mu.
  std::atomic<int> changes{0}, checks{0}, forgets{0}, portPokes{0};

  // The call is recorded before the outcome is known, so failed and canceled dials show in taken()
  // as well.
  Status step(const std::string& name, const std::string& id, const Context& ctx) {
    {
      std::lock_guard lk(mu);
      calls.push_back(name);
    }
    // Waits outside the lock: holding mu here would block taken(), devices() and linkPath() for as
    // long as the dial hangs.
    if (blockDials) {
      ctx.wait();
      return fail("canceled");
    }
    std::lock_guard lk(mu);
    auto it = succeeds.find(name);
    if (it == succeeds.end()) return fail(name + " failed");
    linked[id] = it->second;
    return ok();
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return calls;
  }

  std::string selfID() override { return self; }
  bool idle() override { return false; }
  std::vector<ConnPeer> devices() override {
    std::lock_guard lk(mu);
    return devs;
  }
  std::optional<Path> linkPath(const std::string& id) override {
    std::lock_guard lk(mu);
    auto it = linked.find(id);
    if (it == linked.end()) return std::nullopt;
    return it->second;
  }
  void changed() override { changes++; }
  std::string fingerprint() override {
    std::lock_guard lk(mu);
    return fp;
  }
  void checkLinks(Duration) override { checks++; }
  bool lanRuns() override { return lanOn; }
  std::string lanAddr(const std::string&) override {
    std::lock_guard lk(mu);
    return lan;
  }
  Status dialTCP(const std::string&, const std::string& id, Duration, const Context& ctx) override {
    return step("lan", id, ctx);
  }
  bool udpRuns() override { return udpOn; }
  std::string lastQUIC(const std::string&, Duration) override { return quic; }
  Status dialQUIC(const std::string&, const std::string& id, const Context& ctx) override {
    return step("quic", id, ctx);
  }
  void forgetNAT() override { forgets++; }
  void pokePortMap() override { portPokes++; }
  bool hasHub() override { return hub; }
  bool punchRuns() override { return punchOn; }
  bool offeredWithin(const std::string&, Duration) override { return offered; }
  Status punch(const std::string& id, const Context& ctx) override { return step("punch", id, ctx); }
  std::vector<LinkPtr> relayCandidates(const std::string&) override {
    std::vector<LinkPtr> out;
    for (auto& r : relays) out.push_back(std::make_shared<PathLink>(r, direct()));
    return out;
  }
  Status dialViaRelay(const LinkPtr& via, const std::string& id, const Context& ctx) override {
    return step("relay:" + via->Peer(), id, ctx);
  }
  bool serviceRelayRuns() override { return svcRelay && hub; }
  Status dialServiceRelay(const std::string& id, const Context& ctx) override { return step("service", id, ctx); }
};

// The hold-backs are short, yet long enough for a helper thread to add a link inside them:
// punching waits 30 ms and the service relay 60 ms.
ConnectorOptions quick() {
  ConnectorOptions o;
  o.NoNetWatch = true;
  o.timings.punchHold = milliseconds(30);
  o.timings.serviceHold = milliseconds(60);
  return o;
}

// Owns the host and connector together. The destructor calls stop() even when the test already
// did, so stop() has to accept a second call.
struct Rig {
  std::shared_ptr<FakeHost> h = std::make_shared<FakeHost>();
  std::shared_ptr<connector> c;
  explicit Rig(ConnectorOptions o = quick()) { c = connector::newConnector(h, o); }
  ~Rig() { c->stop(); }
};

// The peer "z" sorts after "m" (this device), "a" before it.
ConnPeer peer(const std::string& id, bool online = true) { return {id, "dev-" + id, online}; }

TEST(Connector, WalksThePathsBestFirstAndStopsAtTheFirstLink) {
  struct Case {
    std::string name;
    std::string wins;  // "" = nothing links
    std::vector<std::string> want;
  } cases[] = {
      {"lan", "lan", {"lan"}},
      {"last quic", "quic", {"lan", "quic"}},
      {"punching", "punch", {"lan", "quic", "punch"}},
      {"peer relay", "relay:r2", {"lan", "quic", "punch", "relay:r1", "relay:r2"}},
      {"service relay", "service", {"lan", "quic", "punch", "relay:r1", "relay:r2", "service"}},
      {"nothing", "", {"lan", "quic", "punch", "relay:r1", "relay:r2", "service"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r;
    r.h->relays = {"r1", "r2"};
    Path made = tc.wins.rfind("relay:", 0) == 0 ? viaDevice(tc.wins.substr(6))
                : tc.wins == "service"          ? viaService()
                                                : direct();
    if (!tc.wins.empty()) r.h->succeeds[tc.wins] = made;
    // "a" sorts before "m", so this side holds back before punching and before the service relay;
    // no link shows up meanwhile, and it then dials them itself.
    EXPECT_EQ(r.c->tryConnect(false, peer("a")), !tc.wins.empty());
    EXPECT_EQ(r.h->taken(), tc.want);
  }
}

TEST(Connector, SkipsPathsThatDoNotApply) {
  {
    SCOPED_TRACE("relays forced: no TCP, QUIC or punching");
    auto o = quick();
    o.ForceRelayOnly = true;
    Rig r(o);
    r.h->relays = {"r1"};
    r.c->tryConnect(false, peer("a"));
    EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"relay:r1", "service"}));
  }
  {
    SCOPED_TRACE("upgrading: no last QUIC, no service relay over a device relay");
    Rig r;
    r.h->relays = {"r1"};
    r.h->linked["a"] = viaDevice("r1");
    EXPECT_FALSE(r.c->tryConnect(true, peer("a")));
    EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"lan", "punch"}));
  }
  {
    SCOPED_TRACE("upgrading from the service relay: peer relays again, never a second service relay");
    Rig r;
    r.h->relays = {"r1"};
    r.h->linked["a"] = viaService();
    r.c->tryConnect(true, peer("a"));
    EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"lan", "punch", "relay:r1"}));
  }
  {
    SCOPED_TRACE("offline at the service: no punching and no service relay");
    Rig r;
    r.c->tryConnect(false, peer("a", false));
    EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"lan", "quic"}));
  }
  {
    SCOPED_TRACE("peer relays off, no last address, no hub");
    auto o = quick();
    o.NoPeerRelay = true;
    Rig r(o);
    r.h->relays = {"r1"};
    r.h->quic.clear();
    r.h->hub = false;
    r.c->tryConnect(false, peer("a"));
    EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"lan"}));
  }
}

TEST(Connector, TheHigherIDHoldsBackAndFindsTheLink) {
  {
    SCOPED_TRACE("the peer links during the punching hold-back");
    Rig r;
    r.h->lanOn = false;
    // The link appears after 10 ms, inside the 30 ms hold. The last QUIC address comes before that
    // hold, which is why taken() has "quic" but no "punch". The thread keeps its own shared_ptr to
    // the host.
    std::thread t([h = r.h] {
      std::this_thread::sleep_for(milliseconds(10));
      std::lock_guard lk(h->mu);
      h->linked["a"] = direct();
    });
    EXPECT_TRUE(r.c->tryConnect(false, peer("a")));
    t.join();
    EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"quic"}));
  }
  {
    SCOPED_TRACE("an offer from the peer leaves punching to it; the service relay waits and finds the link");
    Rig r;
    r.h->lanOn = false;
    r.h->quic.clear();
    r.h->offered = true;
    std::thread t([h = r.h] {
      // 45 ms lies after the 30 ms punching hold and before the service hold ends at 30 + 60 = 90
      // ms, so only the second wait can find this link.
      std::this_thread::sleep_for(milliseconds(45));
      std::lock_guard lk(h->mu);
      h->linked["a"] = viaService();
    });
    auto start = Clock::now();
    EXPECT_TRUE(r.c->tryConnect(false, peer("a")));
    t.join();
    // Both holds are waited out in full; the link made at 45 ms does not shorten the second.
    EXPECT_GE(Clock::now() - start, milliseconds(30 + 60));
    EXPECT_TRUE(r.h->taken().empty()) << "neither punching nor a second service relay";
  }
  {
    SCOPED_TRACE("the lower ID punches and asks for the service relay at once");
    Rig r;
    r.h->lanOn = false;
    r.h->quic.clear();
    auto start = Clock::now();
    r.c->tryConnect(false, peer("z"));
    EXPECT_LT(Clock::now() - start, milliseconds(30));
    EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"punch", "service"}));
  }
}

TEST(Connector, BacksOffAndStartsAgainOnReset) {
  Rig r;
  // With these off and no relays listed there is no path to dial, so the attempts fail at once and
  // only the backoff is measured.
  r.h->lanOn = false;
  r.h->udpOn = false;
  r.h->svcRelay = false;
  std::vector<long> waits;
  for (int i = 0; i < 11; i++) {
    r.c->attempt(false, peer("a"));
    auto s = r.c->peek("a");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->waiting);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(s->backoff).count());
    // The one second of slack covers the time between the attempt setting nextTry and this line
    // reading the clock.
    EXPECT_GT(s->nextTry, Clock::now() + s->backoff - std::chrono::seconds(1));
  }
  // Doubles from 10 s up to 1280 s; the next step would be 2560 s, so it is capped at 1800 s and
  // stays there.
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800, 1800}));
  EXPECT_EQ(r.h->changes.load(), 11);

  r.c->resetPeer("a");
  r.c->attempt(false, peer("a"));
  EXPECT_EQ(r.c->peek("a")->backoff, std::chrono::seconds(10));

  // A success ends the backoff even when the link is only a relay: waiting is cleared and backoff
  // returns to zero.
  r.h->succeeds["service"] = viaService();
  r.h->svcRelay = true;
  r.c->attempt(false, peer("a"));
  auto s = r.c->peek("a");
  EXPECT_FALSE(s->waiting);
  EXPECT_EQ(s->backoff, Duration::zero());
}

TEST(Connector, PassPicksWhoIsDue) {
  Rig r;
  r.h->udpOn = false;
  r.h->svcRelay = false;
  r.h->lan.clear();
  // Four situations side by side: "m" is this device, "off" is offline with no LAN address,
  // "linked" has a direct link, and only "up" is due.
  r.h->devs = {peer("m"), peer("off", false), peer("up"), peer("linked")};
  r.h->linked["linked"] = direct();
  r.c->pass();
  // The attempt runs on another thread; poll for up to 200 x 5 ms = 1 s for its changed() call.
  for (int i = 0; i < 200 && r.h->changes == 0; i++) std::this_thread::sleep_for(milliseconds(5));
  r.c->stop();
  EXPECT_TRUE(r.h->taken().empty()) << "\"up\" has no path here";
  EXPECT_EQ(r.h->changes.load(), 1) << "one attempt: offline and not on the LAN is never tried";
  EXPECT_FALSE(r.c->peek("off")->waiting);
  ASSERT_TRUE(r.c->peek("up"));
  EXPECT_TRUE(r.c->peek("up")->waiting);
  EXPECT_FALSE(r.c->peek("linked")->waiting);

  Rig lan;
  lan.h->udpOn = false;
  lan.h->devs = {peer("off", false)};
  // No polling here: the check counts on stop() returning only after the started attempt has
  // recorded its LAN dial.
  lan.c->pass();
  lan.c->stop();
  EXPECT_EQ(lan.h->taken(), (std::vector<std::string>{"lan"})) << "seen on the LAN: tried while offline";
}

TEST(Connector, OneAttemptPerDeviceAndStopEndsThemAtOnce) {
  Rig r;
  r.h->blockDials = true;
  r.h->devs = {peer("a")};
  // The first pass starts a dial that hangs in step(), so the device stays busy and the other four
  // passes must leave it alone.
  for (int i = 0; i < 5; i++) r.c->pass();
  for (int i = 0; i < 200 && r.h->taken().empty(); i++) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"lan"}));
  EXPECT_TRUE(r.c->peek("a")->busy);
  auto start = Clock::now();
  // Stopping cancels the context that step() waits on; the dial then fails, and the attempt must
  // end there instead of moving on to "quic".
  r.c->stop();
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  EXPECT_EQ(r.h->taken(), (std::vector<std::string>{"lan"})) << "no path tried after stop";
}

TEST(Connector, RelayLinkedDevicesUpgradeAtMostEveryInterval) {
  auto o = quick();
  // An hour is far longer than the test, so a second upgrade can come only from the reset below.
  o.timings.upgradeEvery = std::chrono::hours(1);
  Rig r(o);
  r.h->udpOn = false;
  r.h->devs = {peer("a")};
  r.h->linked["a"] = viaService();
  r.c->pass();
  // Wait until the first upgrade is over, not just started: a pass during a busy attempt would be
  // skipped for that reason and prove nothing about the interval.
  for (int i = 0; i < 200 && !(r.c->peek("a") && !r.c->peek("a")->busy && r.h->changes > 0); i++)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(r.h->taken(), (std::vector<std::string>{"lan"}));
  r.c->pass();
  r.c->pass();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(r.h->taken().size(), 1u) << "the next upgrade waits";
  r.c->resetAll();
  r.c->pass();
  r.c->stop();
  EXPECT_EQ(r.h->taken().size(), 2u) << "a reset clears the wait";
}

TEST(Connector, NetworkChangeResetsEverything) {
  auto o = quick();
  // The fake network changes only through fingerprint(), so that check runs every 30 ms here, and
  // the short tick and merge times let the reset follow quickly.
  o.timings.tick = milliseconds(20);
  o.timings.merge = milliseconds(1);
  o.timings.fingerprint = milliseconds(30);
  Rig r(o);
  r.h->udpOn = false;
  r.h->svcRelay = false;
  r.h->devs = {peer("a")};
  r.c->start();
  for (int i = 0; i < 200 && !(r.c->peek("a") && r.c->peek("a")->waiting); i++)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(r.c->peek("a") && r.c->peek("a")->waiting);
  EXPECT_EQ(r.h->taken().size(), 1u) << "backing off for 10 s";
  EXPECT_EQ(r.h->forgets.load(), 0) << "the same network";
  {
    std::lock_guard lk(r.h->mu);
    r.h->fp = "fp2";
  }
  for (int i = 0; i < 200 && r.h->taken().size() < 2; i++) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(r.h->taken().size(), 2u) << "tried again at once";
  // The link check may come after the new dial, so it is waited for separately before the three
  // counters are compared.
  for (int i = 0; i < 200 && r.h->checks == 0; i++) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(r.h->forgets.load(), 1);
  EXPECT_EQ(r.h->portPokes.load(), 1);
  EXPECT_EQ(r.h->checks.load(), 1);
}

TEST(Connector, NetworkFingerprintLeavesOutLoopback) {
  std::string fp = networkFingerprint();
  EXPECT_EQ(fp.find("127.0.0.1"), std::string::npos) << fp;
  EXPECT_EQ(fp.find("::1/"), std::string::npos) << fp;
  EXPECT_EQ(fp, networkFingerprint()) << "stable while nothing changes";
}

}  // namespace
}  // namespace qm
