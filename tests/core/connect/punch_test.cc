// Hole punching between two UDP layers on loopback: signals go straight
// from one puncher to the other through a fake hub, the link tables are
// FakeNodes, and probes travel over the real shared sockets.
#include "core/connect/punch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "tests/lab/fake_mediator.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using test::FakeNode;

// Name lookups and the interface list both succeed with nothing in them, so the layer learns no
// addresses from the machine the test runs on.
UdpOptions testOptions() {
  UdpOptions o;
  o.AnyPorts = true;
  o.resolve = [](const Context&, const std::string&, bool) { return std::vector<IP>{}; };
  o.interfaces = [] { return Result<std::vector<IPNet>>(std::vector<IPNet>{}); };
  return o;
}

// Short enough for a test run, and some expectations rest on them: the attempt without a path must
// last at least the 2s pingPhase and less than 4s. The phases add up to far less than the 10s
// contexts passed to connect, so an attempt ends by these timings and not by its context.
PunchTimings quick() {
  PunchTimings t;
  t.answerWait = 1s;
  t.goWait = 300ms;
  t.pingPhase = 2s;
  t.responderLimit = 5s;
  return t;
}

struct Device;

// The engine's half of the host: signals to another Device, links in the
// FakeNode, QUIC dials recorded (and made unless recordOnly).
struct Host : udpPunchHost {
  // Runs inside Device's constructor, before the puncher exists, so it may only keep the
  // reference.
  Host(Device& d, udpNet& u) : udpPunchHost(u), d(d) {}
  std::string selfID() override;
  std::string deviceName(const std::string& id) override { return id.substr(0, 7); }
  bool linked(const std::string& id) override;
  Status sendSignal(const std::string& to, const std::string& data) override;
  // The one candidate is the loopback address with the shared socket's port, so probes and dials
  // stay on this machine. The kind "unknown" gives no birthday role to either side, which keeps
  // these tests on plain probing.
  std::pair<std::vector<Cand>, natInfo> gather(const Context&) override {
    return {{{"127.0.0.1:" + std::to_string(u_.port()), "host"}}, natInfo{"unknown"}};
  }
  Status dialQUIC(const std::string& address, const std::string& peer, const Context& ctx) override;
  // With TCP always failing, a link can only come from dialQUIC.
  Status dialTCP(const std::string&, const std::string&, Duration, const Context&) override {
    return fail("no TCP here");
  }
  Device& d;
};

// One endpoint of a test: node, UDP layer, host and puncher, each built on the ones before it.
// Keep the member order, since the puncher holds the host and the host holds the UDP layer and
// this Device.
struct Device {
  FakeNode node;
  std::unique_ptr<udpNet> u;
  std::unique_ptr<Host> host;
  std::unique_ptr<puncher> p;
  // Not owned. While null, signals are recorded but delivered to nobody, which ProbeRig uses to
  // play the other side by hand.
  Device* peer = nullptr;
  int copies = 1;  // deliveries of each signal sent
  // When set, a dial is logged and then fails, so a test can see that probing led to a dial
  // without a link coming up.
  bool recordDialsOnly = false;
  std::mutex mu;
  std::vector<std::string> sent;   // guarded by mu: every signal's data
  std::vector<std::string> dials;  // guarded by mu: QUIC dial addresses

  // Throws because gtest's ASSERT macros cannot be used in a constructor. A throw here also means
  // the destructor never runs, so it can count on p and u being set.
  explicit Device(PunchTimings t = quick()) {
    auto r = startUDP(node, testOptions());
    if (!r) throw std::runtime_error(r.error().message());
    u = std::move(*r);
    host = std::make_unique<Host>(*this, *u);
    p = std::make_unique<puncher>(*host, PunchOptions{false, false, t});
  }
  // Stops the puncher first, while the node, socket and mutex it reaches through Host still exist;
  // links are closed before the UDP layer that carries them.
  ~Device() {
    p->stop();
    node.closeLinks();
    u->close();
  }
  std::string id() const { return node.ID(); }
  // Returns a copy taken under the lock, so a test can inspect it while other threads go on
  // sending.
  std::vector<std::string> signals() {
    std::lock_guard lk(mu);
    return sent;
  }
  size_t dialCount() {
    std::lock_guard lk(mu);
    return dials.size();
  }
};

std::string Host::selfID() { return d.id(); }
bool Host::linked(const std::string& id) { return d.node.hasDirectLink(id); }
// Records the signal before looking at the peer, so undelivered ones count too. A signal for
// nobody still returns ok, and the sender notices only through a missing answer.
Status Host::sendSignal(const std::string& to, const std::string& data) {
  {
    // Held for the push alone. Delivery below calls straight into the other puncher, and a reply
    // that led back here on the same stack would deadlock on this non-recursive mutex.
    std::lock_guard lk(d.mu);
    d.sent.push_back(data);
  }
  if (!d.peer || d.peer->id() != to) return ok();
  // Copies are extra deliveries of one recorded signal: with copies at 2 the peer gets it twice
  // and sent grows by one.
  for (int i = 0; i < d.copies; i++) d.peer->p->onSignal(d.id(), data);
  return ok();
}
// Logs the address before the outcome is known, so dialCount() counts attempts, not links.
Status Host::dialQUIC(const std::string& address, const std::string& peer, const Context& ctx) {
  {
    std::lock_guard lk(d.mu);
    d.dials.push_back(address);
  }
  if (d.recordDialsOnly) return fail("recorded only");
  return udpPunchHost::dialQUIC(address, peer, ctx);
}

// Call before connect: each node has to know the other's identity, and the peer pointers are plain
// fields written without a lock.
void introduce(Device& a, Device& b) {
  a.node.know(b.node.identity());
  b.node.know(a.node.identity());
  a.peer = &b;
  b.peer = &a;
}

// ---- signals ----

TEST(PunchSignal, EncodesKeysInOrderAndLeavesEmptyOnesOut) {
  sigMsg m{"offer", "0123456789abcdef", "k", {{"1.2.3.4:5", "host"}}, natInfo{"easy", "1.2.3.4", {5}, {}}};
  EXPECT_EQ(encodeSignal(m),
            R"({"t":"offer","sid":"0123456789abcdef","key":"k","c":[{"a":"1.2.3.4:5","t":"host"}],)"
            R"("nat":{"kind":"easy","public4":"1.2.3.4","ports":[5]}})");
  // An empty key, an empty candidate list and an absent nat leave no trace in the text, not even
  // empty keys.
  EXPECT_EQ(encodeSignal({"go", "0123456789abcdef", "", {}, std::nullopt}), R"({"t":"go","sid":"0123456789abcdef"})");
  auto back = parseSignal(encodeSignal(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->c, m.c);
  EXPECT_EQ(back->nat->Ports, std::vector<int>{5});
}

// ---- two devices ----

TEST(Punch, LinksOnLoopbackWithTheInitiatorDialling) {
  Device a, b;
  introduce(a, b);
  auto st = a.p->connect(Context::background().withTimeout(10s), b.id());
  ASSERT_TRUE(st) << st.error().message();
  // connect returning says nothing about when the other end registers its link, so both sides get
  // up to 2s.
  auto la = a.node.waitLink(b.id(), 2s), lb = b.node.waitLink(a.id(), 2s);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->Initiator(), a.id());
  EXPECT_EQ(lb->Initiator(), a.id());
  EXPECT_EQ(lb->Path().Net, "quic");
  EXPECT_GE(a.dialCount(), 1u);
  EXPECT_EQ(b.dialCount(), 0u) << "the responder only answers probes";
  // The signals in order, and both sessions gone once finished.
  auto sa = a.signals(), sb = b.signals();
  ASSERT_GE(sa.size(), 2u);
  EXPECT_EQ(parseSignal(sa[0])->t, "offer");
  EXPECT_EQ(parseSignal(sa[1])->t, "go");
  ASSERT_EQ(sb.size(), 1u);
  EXPECT_EQ(parseSignal(sb[0])->t, "answer");
  EXPECT_EQ(parseSignal(sb[0])->sid, parseSignal(sa[0])->sid);
  // offeredWithin counts offers received, not sent: A made the offer and gets false, B got it and
  // gets true.
  EXPECT_TRUE(a.p->offeredWithin(b.id(), 1min) == false);
  EXPECT_TRUE(b.p->offeredWithin(a.id(), 1min));
  // The responder's session goes away in its own time; 6s leaves a margin over the 5s
  // responderLimit.
  EXPECT_TRUE(test::waitFor([&] { return !b.p->session(parseSignal(sa[0])->sid); }, 6000ms));
}

TEST(Punch, AnOfferSentTwiceStartsOneResponder) {
  Device a, b;
  introduce(a, b);
  // Doubles each signal A sends, so "go" arrives twice as well as the offer.
  a.copies = 2;
  auto st = a.p->connect(Context::background().withTimeout(10s), b.id());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(b.p->respondersStarted(), 1);
  EXPECT_EQ(b.signals().size(), 1u) << "one answer";
}

TEST(Punch, WithoutAPathTheAttemptEndsAfterThePingPhase) {
  Device a, b;
  introduce(a, b);
  a.recordDialsOnly = true;
  auto t0 = Clock::now();
  auto st = a.p->connect(Context::background().withTimeout(10s), b.id());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no direct path");
  // A failed dial must not end the attempt early: connect keeps trying until the ping phase is
  // over. The clock also covers the signal exchange, hence the 2s of slack in the upper bound.
  EXPECT_GE(Clock::now() - t0, quick().pingPhase);
  EXPECT_LT(Clock::now() - t0, quick().pingPhase + 2s);
  // The probes got through; the dials did not.
  EXPECT_GE(a.dialCount(), 1u);
}

TEST(Punch, RelaysForcedMeansNoDirectPathAndOffersDropped) {
  Device a, b;
  introduce(a, b);
  // Only the second flag differs from the puncher Device built. Signals are delivered through
  // peer->p, so A's offer reaches this replacement, which drops it, and A gives up after its 1s
  // answerWait.
  b.p = std::make_unique<puncher>(*b.host, PunchOptions{false, true, quick()});
  auto st = a.p->connect(Context::background().withTimeout(10s), b.id());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no answer");
  EXPECT_EQ(b.p->respondersStarted(), 0);
  EXPECT_FALSE(b.p->offeredWithin(a.id(), 1min));
  // The context has no deadline, so connect has to refuse by itself.
  auto forced = b.p->connect(Context::background(), a.id());
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message(), "no direct path");
}

// ---- probes ----

// A initiates towards a peer "B" that is this test: it answers by hand and
// sends probes from a socket of its own.
struct ProbeRig {
  // The six bad probes take 400ms each after a 300ms pause, about 2.7s in all, which would outlast
  // the usual 2s ping phase before the genuine probe was sent.
  static PunchTimings longPing() {
    PunchTimings t = quick();
    t.pingPhase = 20s;
    return t;
  }
  Device a{longPing()};
  Context ctx = Context::background().withCancel();
  FakeNode b;          // B's identity
  FakeNode c;          // a third device
  std::unique_ptr<UdpSocket> sock;
  std::string sid, key;
  std::future<Status> attempt;

  // Brings A to the listening stage. A.peer stays null, so the offer is only recorded; its session
  // ID and key are read from there, and the answer must go in before A's 1s answerWait runs out.
  ProbeRig() {
    a.node.know(b.identity());
    a.recordDialsOnly = true;
    auto s = UdpSocket::bind("127.0.0.1:0");
    if (!s) throw std::runtime_error(s.error().message());
    sock = std::move(*s);
    // connect blocks until the attempt ends, so it needs a thread of its own while this one plays
    // B.
    attempt = std::async(std::launch::async, [this] {
      return a.p->connect(ctx, b.ID());
    });
    test::waitFor([&] { return !a.signals().empty(); }, 2000ms);
    auto offer = parseSignal(a.signals().at(0));
    sid = offer->sid;
    key = *crypto::base64Decode(offer->key, crypto::Base64::RawUrl);
    // An answer with no candidates: A probes nobody and only listens.
    a.p->onSignal(b.ID(), encodeSignal({"answer", sid, "", {}, std::nullopt}));
  }
  // Cancels first, or the wait could last the whole 20s ping phase. The future is no longer valid
  // once a test has called get().
  ~ProbeRig() {
    ctx.cancel();
    if (attempt.valid()) attempt.wait();
  }
  SockAddr aAddr() { return *SockAddr::parse("127.0.0.1:" + std::to_string(a.u->port())); }
  // The kind of the probe A sent back within the wait, 0 when none came.
  int replyTo(const std::string& packet, Duration wait = 400ms) {
    (void)sock->sendTo(packet.data(), packet.size(), aAddr());
    char buf[kMaxDatagram];
    // Other datagrams are skipped without restarting the wait. Only a probe with this session's
    // ID, A as sender and a MAC that checks out under the session key counts as a reply.
    for (auto until = Clock::now() + wait; Clock::now() < until;) {
      if (!sock->waitReadable(until)) break;
      auto r = sock->recv(buf, sizeof buf);
      if (!r || !*r) continue;
      auto p = parseProbe(std::string_view(buf, (*r)->len));
      if (p && p->sid == sid && p->sender == a.id() && probeMACOK(*p, key)) return p->kind;
    }
    return 0;
  }
};

TEST(PunchProbe, OnlyAGenuineProbeGetsAReplyAndADial) {
  ProbeRig r;
  std::string genuine = makeProbe(1, r.b.ID(), r.key, r.sid);
  std::string flipped = genuine;
  flipped.back() ^= 0x01;
  std::string flippedFirst = genuine;
  // The MAC is the last 16 bytes, so this hits its first byte as the flip above hits its last; a
  // comparison that covered only part of it would let one through.
  flippedFirst[flippedFirst.size() - 16] ^= 0x80;
  auto [otherSid, _] = randSID();
  struct Case {
    const char* name;
    std::string packet;
  } bad[] = {
      {"one bit off in the MAC's last byte", flipped},
      {"one bit off in the MAC's first byte", flippedFirst},
      {"copied from another session", makeProbe(1, r.b.ID(), crypto::randomBytes(24), otherSid)},
      {"this session's ID under another key", makeProbe(1, r.b.ID(), crypto::randomBytes(24), r.sid)},
      {"another sender with the key", makeProbe(1, r.c.ID(), r.key, r.sid)},
      {"cut short", genuine.substr(0, genuine.size() - 1)},
  };
  // Give A time to pass its opening (priming, "go", the pause).
  std::this_thread::sleep_for(300ms);
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.replyTo(c.packet), 0);
  }
  EXPECT_EQ(r.a.dialCount(), 0u);
  // Sent last and from the same socket, this shows that the silence before came from the packets
  // and not from the rig. A probe of kind 1 is answered with kind 2.
  EXPECT_EQ(r.replyTo(genuine), 2);
  EXPECT_TRUE(test::waitFor([&] { return r.a.dialCount() == 1; }, 1000ms));
  {
    std::lock_guard lk(r.a.mu);
    // The answer carried no candidates, so A can only have learnt this address from the probe's
    // source.
    EXPECT_EQ(r.a.dials[0], r.sock->localAddr().str());
  }
  // Without the cancel, get() would block until the ping phase ends.
  r.ctx.cancel();
  EXPECT_FALSE(r.attempt.get());
}

// ---- bad input ----

TEST(PunchSignal, BadInputIsDroppedWithTheReason) {
  ProbeRig r;
  test::Sandbox box;
  std::string log = box.sub("punch.log");
  log::setDebug(true);
  ASSERT_TRUE(log::setFile(log));
  std::string key = crypto::base64Encode(crypto::randomBytes(24), crypto::Base64::RawUrl);
  std::string shortKey = crypto::base64Encode(crypto::randomBytes(15), crypto::Base64::RawUrl);
  std::string many = "[";
  for (int i = 0; i < 65; i++) many += std::string(i ? "," : "") + R"({"a":"1.2.3.4:5","t":"host"})";
  many += "]";
  // A well-formed ID that no session uses, so a row carrying it passes the sid check and fails for
  // the reason it names.
  auto [fresh, _] = randSID();
  // Each row is meant to fail on one point. In "0123456789abcdeg" the length of 16 is right and
  // only the final g is not hex. The rows from C use the live session's ID, so the sender is what
  // gets them dropped.
  struct Case {
    const char* name;
    std::string from, data, why;
  } cases[] = {
      {"not JSON", r.b.ID(), "{", "not a JSON object"},
      {"an array", r.b.ID(), "[]", "not a JSON object"},
      {"sid a number", r.b.ID(), R"({"t":"offer","sid":5})", "malformed signal"},
      {"sid too short", r.b.ID(), R"({"t":"offer","sid":"abc","key":")" + key + "\"}", "bad sid"},
      {"sid not hex", r.b.ID(), R"({"t":"offer","sid":"0123456789abcdeg","key":")" + key + "\"}", "bad sid"},
      {"65 candidates", r.b.ID(), R"({"t":"offer","sid":")" + fresh + R"(","key":")" + key + R"(","c":)" + many + "}",
       "65 candidates"},
      {"short key", r.b.ID(), R"({"t":"offer","sid":")" + fresh + R"(","key":")" + shortKey + "\"}", "short key"},
      {"unknown type", r.b.ID(), R"({"t":"hello","sid":")" + fresh + "\"}", "unknown type hello"},
      {"answer for an unknown sid", r.b.ID(), R"({"t":"answer","sid":")" + fresh + "\"}", "no session " + fresh},
      {"go from another device", r.c.ID(), R"({"t":"go","sid":")" + r.sid + "\"}", "not the session's peer"},
      {"bday from another device", r.c.ID(), R"({"t":"bday","sid":")" + r.sid + "\"}", "not the session's peer"},
  };
  for (const auto& c : cases) r.a.p->onSignal(c.from, c.data);
  // Logging is shared by the whole process, so it is put back before any expectation can fail.
  log::setStderr();
  log::setDebug(false);
  std::string text = readFile(log).value_or("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte count tells apart rows with the same sender and reason: "{" logs 1 bytes and "[]"
    // logs 2.
    EXPECT_NE(text.find(fmt::format("signal from {} dropped: {} ({} bytes)", c.from, c.why, c.data.size())),
              std::string::npos);
  }
  EXPECT_EQ(r.a.p->respondersStarted(), 0);
  EXPECT_FALSE(r.a.p->offeredWithin(r.b.ID(), 1min)) << "no offer counted";
}

// ---- targets ----

TEST(PunchTargets, SkipsWhatCannotBeProbedAndAddsNAT64Forms) {
  // Four of the 13 survive. Out go the tcp and relay types, unspecified and multicast addresses, a
  // host name, text that is no address, and port 0. The IPv4-mapped address is kept in its plain
  // IPv4 form.
  std::vector<Cand> cands = {
      {"10.0.0.1:4000", "host"},      {"[2001:db8::1]:4000", "v6"},     {"10.0.0.1:4001", "tcp"},
      {"0.0.0.0:4000", "host"},       {"[::]:4000", "v6"},              {"224.0.0.1:4000", "srflx"},
      {"[ff02::1]:4000", "v6"},       {"[::ffff:192.0.2.9]:4002", "map"}, {"example.org:4000", "srflx"},
      {"nonsense", "pred"},           {"10.0.0.1:0", "host"},           {"192.0.2.7:47782", "pred"},
      {"192.0.2.8:5", "relay"},
  };
  auto nat64 = [](const IP& ip) -> std::optional<IP> {
    IP out = *parseIP("64:ff9b::");
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
    return out;
  };
  std::vector<std::string> got;
  for (const auto& a : udpTargetsOf(cands, nat64)) got.push_back(a.str());
  // Each NAT64 form comes right after the IPv4 target it was made from, with the same port; the
  // IPv6 candidate gets none.
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1:4000", "[64:ff9b::a00:1]:4000", "[2001:db8::1]:4000",
                                           "192.0.2.9:4002", "[64:ff9b::c000:209]:4002", "192.0.2.7:47782",
                                           "[64:ff9b::c000:207]:47782"}));
  got.clear();
  // With no NAT64 mapping to offer, only the candidates themselves remain, in their order.
  for (const auto& a : udpTargetsOf(cands, [](const IP&) { return std::optional<IP>(); })) got.push_back(a.str());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1:4000", "[2001:db8::1]:4000", "192.0.2.9:4002",
                                           "192.0.2.7:47782"}));
}

TEST(PunchTargets, BirthdayRoleNeedsOneHardAndOneEasySideWithPublicAddresses) {
  auto n = [](const char* kind, const char* pub = "203.0.113.9") { return natInfo{kind, pub, {1000}, {}}; };
  // The role is this side's own: "hard" faces "easy" or "open", and an open side plays "easy".
  // Equal kinds, an unknown kind, no peer info or an empty public address on either side give the
  // empty role.
  struct Case {
    natInfo mine;
    std::optional<natInfo> peer;
    const char* role;
  } cases[] = {
      {n("hard"), n("easy"), "hard"},      {n("hard"), n("open"), "hard"},   {n("easy"), n("hard"), "easy"},
      {n("open"), n("hard"), "easy"},      {n("hard"), n("hard"), ""},       {n("easy"), n("easy"), ""},
      {n("hard"), n("unknown"), ""},       {n("unknown"), n("hard"), ""},    {n("hard"), std::nullopt, ""},
      {n("hard", ""), n("easy"), ""},      {n("easy"), n("hard", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mine.Kind + "/" + (c.peer ? c.peer->Kind : "none"));
    EXPECT_EQ(birthdayRoleOf(c.mine, c.peer), c.role);
  }
}

}  // namespace
}  // namespace qm
