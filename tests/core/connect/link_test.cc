/*
 * Covers how links are described and compared, how they are set up, and how they behave once open.
 * The path tests are tables over plain functions for LAN addresses, rank, tie-breaks and JSON. The
 * secureMux tests run a handshake over loopback TCP, with the accepting end on its own thread when
 * both ends take part. The muxLink tests place a link directly on a mux session over a pipe pair,
 * so a test can leave the far end silent or read its raw frames, and giveUpAfter50ms ends blocked
 * calls through their Context.
 */
#include "core/connect/link.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/io/tcp.h"
#include "platform/mux/frame.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

TEST(LinkAddr, IsLAN) {
  const struct {
    const char* ip;
    bool lan;
  } cases[] = {
      {"100.64.1.2", false},          {"100.127.255.255", false}, {"::ffff:100.64.1.2", false},
      {"100.128.0.1", false},         {"169.254.3.4", true},      {"fd00::1", true},
      {"fc00::1", true},              {"fe80::1", true},          {"fe80::1%eth0", true},
      {"febf::1", true},              {"fec0::1", false},         {"::1", true},
      {"127.0.0.1", true},            {"10.1.2.3", true},         {"172.16.0.1", true},
      {"172.31.255.255", true},       {"172.32.0.1", false},      {"172.15.0.1", false},
      {"192.168.1.20", true},         {"192.169.0.1", false},     {"::ffff:192.168.0.1", true},
      {"8.8.8.8", false},             {"2001:db8::1", false},     {"::", false},
      {"not an ip", false},           {"", false},                {"1.2.3.4:5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.lan, isLAN(std::string(c.ip))) << c.ip;
  EXPECT_FALSE(isLAN(std::optional<IP>{}));
}

TEST(LinkAddr, AddrIP) {
  EXPECT_EQ(IP({10, 0, 0, 7}), addrIP(std::string("10.0.0.7:47781")));
  EXPECT_EQ(parseIP("fd00::1"), addrIP(std::string("[fd00::1]:1")));
  EXPECT_FALSE(addrIP(std::string("10.0.0.7")));  // no port: not an address
  // A host name is not looked up; it simply yields no address.
  EXPECT_FALSE(addrIP(std::string("example.org:80")));
  auto sa = SockAddr::parse("[::1]:9");
  ASSERT_TRUE(sa);
  EXPECT_EQ(parseIP("::1"), addrIP(*sa));
}

TEST(LinkPath, KindRankAndText) {
  const struct {
    Path p;
    int rank;
    bool viaService;
    const char* text;
  } cases[] = {
      {pathFor("tcp", "192.168.1.20:47781"), 3, false, "lan tcp 192.168.1.20:47781"},
      {pathFor("tcp", "100.64.1.2:47781"), 3, false, "direct tcp 100.64.1.2:47781"},
      {pathFor("quic", "169.254.3.4:47782"), 3, false, "lan quic 169.254.3.4:47782"},
      {pathFor("tcp", "[fd00::1]:47781"), 3, false, "lan tcp [fd00::1]:47781"},
      {pathFor("quic", "[2001:db8::1]:47782"), 3, false, "direct quic [2001:db8::1]:47782"},
      {pathFor("tcp", ""), 3, false, "direct tcp "},
      {Path{"relay", "abcdefghijklmnop", "", "relay"}, 2, false, "relay via abcdefghijklmnop"},
      {Path{"relay", "service", "", "relay"}, 1, true, "relay via service"},
      {Path{"", "", "", ""}, 0, false, "  "},
      {Path{"lan", "service", "", "tcp"}, 3, false, "lan tcp "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.rank, c.p.rank());
    EXPECT_EQ(c.viaService, c.p.viaService());
    EXPECT_EQ(c.text, c.p.String());
  }
  Path lan = pathFor("tcp", "192.168.1.20:47781");
  // The order of the fields is Kind, Via, Addr, Net, which matters for each positional Path{...}
  // in these tests.
  EXPECT_EQ((Path{"lan", "", "192.168.1.20:47781", "tcp"}), lan);
  EXPECT_EQ((Path{"direct", "", "", "quic"}), pathFor("quic", ""));
}

// Some pairs appear again with the sides swapped and the opposite answer. The choice must not
// depend on argument order, or two callers holding the same two links could keep different ones.
TEST(LinkPath, Better) {
  const Path lanTCP = pathFor("tcp", "192.168.1.20:47781");
  const Path directQUIC = pathFor("quic", "203.0.113.5:47782");
  const Path viaDevice{"relay", "abcdefghijklmnop", "", "relay"};
  const Path viaService{"relay", "service", "", "relay"};
  const struct {
    Path a;
    const char* ida;
    Path b;
    const char* idb;
    bool aWins;
  } cases[] = {
      // Equal rank, whatever the transport: the lower link ID in byte order.
      {lanTCP, "0a00000000000000", directQUIC, "0b00000000000000", true},
      {directQUIC, "0a00000000000000", lanTCP, "0b00000000000000", true},
      {directQUIC, "0b00000000000000", lanTCP, "0a00000000000000", false},
      // Rank before ID: direct beats both relays, a device relay beats the service.
      {directQUIC, "ffffffffffffffff", viaDevice, "0000000000000000", true},
      {viaDevice, "0000000000000000", directQUIC, "ffffffffffffffff", false},
      {lanTCP, "ffffffffffffffff", viaService, "0000000000000000", true},
      {viaDevice, "ffffffffffffffff", viaService, "0000000000000000", true},
      {viaService, "0000000000000000", viaDevice, "ffffffffffffffff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.String() + " " + c.ida + " vs " + c.b.String() + " " + c.idb);
    // IDs are compared only at equal rank: the direct path with ID ffffffffffffffff still beats a
    // device relay with ID 0000000000000000.
    EXPECT_EQ(c.aWins, better(c.a, c.ida, c.b, c.idb));
  }
}

TEST(LinkPath, Json) {
  Path relay{"relay", "service", "", "relay"};
  EXPECT_EQ(R"({"kind":"relay","net":"relay","via":"service"})", Json(relay).dump());
  // The expected text has kind before addr, which is not alphabetical, so it also pins the order
  // in which the keys are written.
  OJson o = pathFor("tcp", "10.0.0.2:47781");
  EXPECT_EQ(R"({"kind":"lan","addr":"10.0.0.2:47781","net":"tcp"})", o.dump());
  // kind is written even when empty, while via, addr and net are left out.
  EXPECT_EQ(R"({"kind":""})", Json(Path{}).dump());

  auto j = parseJson(R"({"kind":"direct","addr":"[::1]:5","net":"quic","extra":1,"via":null})");
  ASSERT_TRUE(j);
  // The unknown key is ignored, and a null via reads the same as an absent one.
  EXPECT_EQ((Path{"direct", "", "[::1]:5", "quic"}), j->get<Path>());
  EXPECT_EQ(relay, Json(relay).get<Path>());
}

// --- secureMux over TCP loopback ---

Identity makeIdentity(uint8_t fill) {
  // A seed with every byte equal to fill gives the same key pair on each run, and different fills
  // give different devices.
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

struct Devices {
  Identity a = makeIdentity(1), b = makeIdentity(2);
  // Trust needs the ID and the public key to belong to the same device. The lambda holds `this`,
  // so a Devices object must stay where it was built for as long as its trust function is in use.
  TrustFunc trust = [this](const std::string& id, const crypto::Ed25519Pub& pub) {
    return (id == a.ID && pub == a.Pub) || (id == b.ID && pub == b.Pub);
  };
};

struct LinkPair {
  // Both results start as failures, so an end that never got to its handshake reports "not run"
  // and cannot pass for a link.
  Result<std::shared_ptr<muxLink>> dialled = fail("not run"), accepted = fail("not run");
};

// A dials B over loopback, expecting `expect`; B accepts anyone trusted.
LinkPair linkOverTCP(Devices& d, const std::string& expect) {
  LinkPair r;
  auto l = TcpListener::listen("127.0.0.1", 0);
  if (!l) return r;
  // Each handshake waits for messages from the other end, so the two cannot take turns on one
  // thread.
  std::thread srv([&] {
    auto c = (*l)->accept();
    if (!c) return;
    Path p = pathFor("tcp", (*c)->remoteAddr());
    r.accepted = secureMux(d.b, d.trust, std::move(*c), false, "", p.Kind, p.Via, p.Addr, p.Net);
  });
  auto c = dialTCP("127.0.0.1:" + std::to_string((*l)->port()), 5s);
  if (c) {
    Path p = pathFor("tcp", (*c)->remoteAddr());
    r.dialled = secureMux(d.a, d.trust, std::move(*c), true, expect, p.Kind, p.Via, p.Addr, p.Net);
  }
  // The thread writes r.accepted and uses the listener, so it must finish before either goes away
  // and before the caller reads the result.
  srv.join();
  return r;
}

TEST(SecureMux, BothEndsAgreeAndCarryStreams) {
  Devices d;
  auto r = linkOverTCP(d, d.b.ID);
  ASSERT_TRUE(r.dialled) << r.dialled.error().message();
  ASSERT_TRUE(r.accepted) << r.accepted.error().message();
  auto& a = **r.dialled;
  auto& b = **r.accepted;

  EXPECT_EQ(16u, a.ID().size());
  EXPECT_EQ(std::string::npos, a.ID().find_first_not_of("0123456789abcdef"));
  EXPECT_EQ(a.ID(), b.ID());
  // Both ends name A, the side that dialled, as initiator, whereas Peer() differs from one end to
  // the other.
  EXPECT_EQ(d.a.ID, a.Initiator());
  EXPECT_EQ(d.a.ID, b.Initiator());
  EXPECT_EQ(d.b.ID, a.Peer());
  EXPECT_EQ(d.a.ID, b.Peer());
  EXPECT_EQ("lan", a.Path().Kind);
  EXPECT_EQ("tcp", a.Path().Net);
  EXPECT_EQ(a.tc->remoteAddr(), a.Path().Addr);

  // Streams in both directions.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto s = from->Open(Context::background());
    ASSERT_TRUE(s) << s.error().message();
    // Open and write run on the thread that accepts afterwards, so neither may wait for the far
    // end to take the stream.
    ASSERT_TRUE((*s)->write("hello", 5));
    auto t = to->Accept(Context::background());
    ASSERT_TRUE(t) << t.error().message();
    char buf[5];
    ASSERT_TRUE(readFull(**t, buf, 5));
    EXPECT_EQ("hello", std::string(buf, 5));
  }

  // A second link between the same devices gets its own ID.
  auto r2 = linkOverTCP(d, "");
  ASSERT_TRUE(r2.dialled && r2.accepted);
  EXPECT_NE(a.ID(), (*r2.dialled)->ID());
  EXPECT_EQ((*r2.dialled)->ID(), (*r2.accepted)->ID());

  // Closing one end ends the other.
  ASSERT_TRUE(a.Close());
  EXPECT_TRUE(a.Done()->fired());
  // The far end learns of the close over the connection, so it gets time to notice; the closing
  // end must already be done when Close returns.
  EXPECT_TRUE(b.Done()->waitFor(5s));
  EXPECT_FALSE(b.Open(Context::background()));
}

TEST(SecureMux, PeerCheckMessagesReachCaller) {
  Devices d;
  // A dials B but expects C, a third device, so the handshake reaches a real peer with the wrong
  // ID.
  Identity c = makeIdentity(3);
  auto r = linkOverTCP(d, c.ID);
  ASSERT_FALSE(r.dialled);
  EXPECT_EQ(fmt::format("expected device {}, got {}", c.ID, d.b.ID), r.dialled.error().message());
  // The accepting end must fail too and not be left with a link the dialler has given up.
  EXPECT_FALSE(r.accepted);
}

TEST(SecureMux, SilentPeerDroppedAtHandshakeLimit) {
  Devices d;
  auto l = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The kernel completes the connect before accept is called, which is why one thread can do both
  // here.
  auto silent = dialTCP("127.0.0.1:" + std::to_string((*l)->port()), 5s);
  ASSERT_TRUE(silent);
  auto c = (*l)->accept();
  ASSERT_TRUE(c);
  auto start = Clock::now();
  // The last argument is the handshake limit, cut to 300 ms to keep the test short. The bounds
  // below check that it is neither ignored nor applied early.
  auto r = secureMux(d.b, d.trust, std::move(*c), false, "", "lan", "", "", "tcp", 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // The connection was closed: the silent peer sees its end.
  (*silent)->setReadDeadline(Clock::now() + 3s);
  char b;
  auto rd = (*silent)->read(&b, 1);
  ASSERT_FALSE(rd);
  // Any read error but a timeout shows that the connection ended. A timeout would mean it was
  // still open after 3 s.
  EXPECT_FALSE(rd.error().is(errTimeout)) << rd.error().message();
}

// --- muxLink and its Context ---

// How a caller gives up on a wait: a cancel from another thread, or a deadline.
struct GiveUp {
  const char* name;
  bool cancel;
  const Error& want;
};
// Built when called: the errors are bound at start-up, in another file.
std::vector<GiveUp> giveUps() { return {{"cancel", true, errCanceled}, {"deadline", false, errDeadlineExceeded}}; }

struct Outcome {
  Result<ConnPtr> r;
  Duration took;
};

// Runs call with a context that ends after 50 ms as g says. rescue ends the
// wait after 3 s should the context be ignored, so the test fails instead of
// hanging.
Outcome giveUpAfter50ms(const GiveUp& g, const std::function<Result<ConnPtr>(const Context&)>& call,
                        const std::function<void()>& rescue) {
  // The deadline starts to run here, shortly before `start` is taken, so a correct call can
  // measure slightly under 50 ms. The callers therefore accept 40 ms.
  Context ctx = g.cancel ? Context::background().withCancel() : Context::background().withTimeout(50ms);
  Done returned;
  std::thread canceller([&] {
    // This wait doubles as the 50 ms delay before the cancel, and it is cut short if the call
    // returns early.
    if (g.cancel && !returned.waitFor(50ms)) ctx.cancel();
    if (!returned.waitFor(3s)) rescue();
  });
  auto start = Clock::now();
  // Braced initialisers are evaluated left to right, so the call has returned before the time is
  // read.
  Outcome o{call(ctx), Clock::now() - start};
  // Wakes the canceller out of its 3 s wait, so that the join does not hold up a normal run.
  returned.fire();
  canceller.join();
  return o;
}

TEST(MuxLink, OpenEndsWithItsContextAndResetsTheLateStream) {
  auto [mine, theirs] = pipePair();
  mux::Config cfg;
  cfg.acceptBacklog = 1;  // one unanswered open holds back the next
  cfg.enableKeepAlive = false;
  // Far longer than the test's own limits, so an open that ends in time was ended by its context
  // and not by this timeout.
  cfg.streamOpenTimeout = 20s;
  auto link = std::make_unique<muxLink>("0011223344556677", mux::Session::client(std::move(mine), cfg),
                                        nullptr, "peer", Path{}, "me");
  // Nobody answers at the other end.
  auto first = link->Open(Context::background());
  // The first stream fills the one backlog place for as long as nobody accepts or resets it, so
  // the opens below have to wait.
  ASSERT_TRUE(first) << first.error().message();
  for (const auto& g : giveUps()) {
    SCOPED_TRACE(g.name);
    auto o = giveUpAfter50ms(g, [&](const Context& c) { return link->Open(c); }, [&] { link->sess->close(); });
    ASSERT_FALSE(o.r);
    EXPECT_TRUE(o.r.error().is(g.want)) << o.r.error().message();
    EXPECT_GE(o.took, 40ms);
    EXPECT_LT(o.took, 2s);
  }
  auto done = Context::background().withCancel();
  done.cancel();
  // The context has ended before the call. No stream may come of it, which the list of stream IDs
  // further down confirms.
  auto r = link->Open(done);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled));

  // Room again: the two opens given up on go through, one after the other,
  // and each is reset at once. The peer sees every stream opened and reset.
  dynamic_cast<mux::Stream&>(**first).reset();
  // Flags are gathered with OR because the SYN and the RST of a stream may come in one frame or in
  // two.
  std::map<uint32_t, uint16_t> seen;  // flags per stream
  auto resets = [&] { return std::count_if(seen.begin(), seen.end(), [](auto& e) { return e.second & mux::kFlagRST; }); };
  theirs->setReadDeadline(Clock::now() + 5s);
  while (resets() < 3) {
    uint8_t hb[mux::kHeaderSize];
    // Only headers are read. That works because a window update has no body, which is also why the
    // type is asserted before the next read.
    ASSERT_TRUE(readFull(*theirs, hb, sizeof hb));
    auto h = mux::decodeHeader(hb);
    ASSERT_EQ(h.type, mux::Type::WindowUpdate);
    seen[h.streamID] |= h.flags;
  }
  const uint16_t opened = mux::kFlagSYN | mux::kFlagRST;
  // A client session uses odd stream IDs: 1 is the first open, 3 and 5 are the two that were given
  // up. The open with the cancelled context would have shown up as 7.
  EXPECT_EQ(seen, (std::map<uint32_t, uint16_t>{{1, opened}, {3, opened}, {5, opened}}));
  EXPECT_TRUE(test::waitFor([&] { return link->sess->numStreams() == 0; }, 2000ms));

  // The link still opens streams; destroying it with an open given up on
  // still waiting does not wait for the open timeout.
  auto next = link->Open(Context::background());
  ASSERT_TRUE(next) << next.error().message();
  // The new stream holds the backlog place again, so this open is still pending when its deadline
  // passes.
  auto o = giveUpAfter50ms(giveUps()[1], [&](const Context& c) { return link->Open(c); }, [] {});
  ASSERT_FALSE(o.r);
  auto start = Clock::now();
  // Waiting for the pending open would take close to the 20 s open timeout, so 2 s tells the two
  // apart.
  link.reset();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(MuxLink, AcceptEndsWithItsContextAndLosesNoStream) {
  auto [mine, theirs] = pipePair();
  mux::Config cfg;
  cfg.enableKeepAlive = false;
  auto peer = mux::Session::client(std::move(theirs), cfg);
  // The link takes the server side here and the peer is the client, so the stream to accept comes
  // from the peer.
  muxLink link("0011223344556677", mux::Session::server(std::move(mine), cfg), nullptr, "peer", Path{},
               "peer");
  for (const auto& g : giveUps()) {
    SCOPED_TRACE(g.name);
    auto o = giveUpAfter50ms(g, [&](const Context& c) { return link.Accept(c); }, [&] { link.sess->close(); });
    ASSERT_FALSE(o.r);
    EXPECT_TRUE(o.r.error().is(g.want)) << o.r.error().message();
    EXPECT_GE(o.took, 40ms);
    EXPECT_LT(o.took, 2s);
  }
  // A stream the peer opens after that waits for the next Accept.
  auto s = peer->open();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->write("hi", 2));
  // Two Accept calls were given up before this one. If either were still waiting inside the link,
  // it could take the stream and leave this call to time out.
  auto got = link.Accept(Context::background().withTimeout(5s));
  ASSERT_TRUE(got) << got.error().message();
  char buf[2];
  ASSERT_TRUE(readFull(**got, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "hi");
}

}  // namespace
}  // namespace qm
