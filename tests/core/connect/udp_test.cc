// The UDP layer on loopback: QUIC links between two layers, what shares
// their socket, STUN queries and NAT measurement (over a fake send and
// against coturn), NAT64 and candidates. DNS and interfaces are injected.
#include "core/connect/udp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/connect/stun.h"
#include "platform/crypto/crypto.h"
#include "tests/lab/fake_mediator.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using test::FakeNode;

// No test may ask real DNS or see the machine's interfaces.
Resolver noDNS() {
  return [](const Context&, const std::string&, bool) { return std::vector<IP>{}; };
}

UdpOptions testOptions() {
  UdpOptions o;
  o.AnyPorts = true;
  o.resolve = noDNS();
  o.interfaces = [] { return Result<std::vector<IPNet>>(std::vector<IPNet>{}); };
  return o;
}

std::unique_ptr<udpNet> start(FakeNode& n, UdpOptions o = testOptions()) {
  auto u = startUDP(n, std::move(o));
  EXPECT_TRUE(u) << u.error().message();
  return u ? std::move(*u) : nullptr;
}

std::string loop(const udpNet& u) { return "127.0.0.1:" + std::to_string(u.port()); }

// A QUIC v1 long-header Initial of 1200 bytes with fresh connection IDs
// and a payload no key opens.
std::string fakeInitial() {
  std::string p = {'\xc0', 0, 0, 0, 1, 8};
  p += crypto::randomBytes(8);
  p += '\x08';
  p += crypto::randomBytes(8);
  p += '\x00';         // no token
  p += "\x44\xa0";     // length 1184
  p += crypto::randomBytes(1200 - p.size());
  return p;
}

struct Pair {
  FakeNode a, b;
  std::unique_ptr<udpNet> ua, ub;
  Pair(UdpOptions oa = testOptions(), UdpOptions ob = testOptions()) {
    a.know(b.identity());
    b.know(a.identity());
    ua = start(a, std::move(oa));
    ub = start(b, std::move(ob));
  }
  ~Pair() {
    a.closeLinks();
    b.closeLinks();
    if (ua) ua->close();
    if (ub) ub->close();
  }
};

// ---- QUIC links ----

TEST(UdpLink, TwoLayersLinkOverQUIC) {
  Pair p;
  ASSERT_TRUE(p.ua && p.ub);
  EXPECT_EQ(p.ua->String(), "udp :" + std::to_string(p.ua->port()));
  ASSERT_TRUE(p.ua->dialQUIC(p.ua->transport(), loop(*p.ub), p.b.ID()));
  auto la = p.a.waitLink(p.b.ID(), 5s), lb = p.b.waitLink(p.a.ID(), 5s);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->ID().size(), 16u);
  EXPECT_EQ(la->ID(), lb->ID());
  EXPECT_EQ(la->Initiator(), p.a.ID());
  EXPECT_EQ(lb->Initiator(), p.a.ID());
  EXPECT_EQ(la->Peer(), p.b.ID());
  EXPECT_EQ(lb->Peer(), p.a.ID());
  // Loopback is a LAN address.
  EXPECT_EQ(la->Path().String(), "lan quic " + loop(*p.ub));
  EXPECT_EQ(lb->Path().String(), "lan quic " + loop(*p.ua));

  // 64 streams at once, each echoed by the accepting side.
  std::thread echo([&] {
    std::vector<std::thread> es;
    for (int i = 0; i < 64; i++) {
      auto s = lb->Accept(Context::background().withTimeout(10s));
      if (!s) break;
      es.emplace_back([s = std::shared_ptr<Conn>(std::move(*s))] {
        char buf[4096];
        for (;;) {
          auto r = s->read(buf, sizeof buf);
          if (!r || !s->write(buf, *r)) break;
        }
        s->close();
      });
    }
    for (auto& t : es) t.join();
  });
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 64; i++)
    ts.emplace_back([&, i] {
      auto s = la->Open(Context::background().withTimeout(10s));
      ASSERT_TRUE(s) << s.error().message();
      std::string want = fmt::format("stream {} ", i) + std::string(20000 + i, static_cast<char>('a' + i % 26));
      ASSERT_TRUE((*s)->write(want.data(), want.size()));
      ASSERT_TRUE((*s)->closeWrite());
      std::string got(want.size(), 0);
      if (readFull(**s, got.data(), got.size()) && got == want) good++;
      (*s)->close();
    });
  for (auto& t : ts) t.join();
  echo.join();
  EXPECT_EQ(good.load(), 64);

  ASSERT_TRUE(la->Close());
  EXPECT_TRUE(lb->Done()->waitFor(5s));
}

TEST(UdpLink, RefusedPeersGiveTheCheckTexts) {
  // Dialling a device at an address where another answers.
  {
    Pair p;
    FakeNode c;
    p.a.know(c.identity());
    auto st = p.ua->dialQUIC(p.ua->transport(), loop(*p.ub), c.ID());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("expected device {}, got {}", c.ID(), p.b.ID()));
    EXPECT_FALSE(p.a.link(c.ID()));
    EXPECT_FALSE(p.b.waitLink(p.a.ID(), 300ms));
  }
  // The answering device is on no list of the dialler's account.
  {
    FakeNode a("acct-1"), other("acct-2");
    other.know(a.identity());
    auto ua = start(a), uo = start(other);
    ASSERT_TRUE(ua && uo);
    auto st = ua->dialQUIC(ua->transport(), loop(*uo), other.ID());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "device is not on this account");
    EXPECT_FALSE(other.waitLink(a.ID(), 300ms));
    // And the other way round: the accepting side refuses, and the dial fails.
    auto back = uo->dialQUIC(uo->transport(), loop(*ua), a.ID());
    EXPECT_FALSE(back);
    EXPECT_FALSE(a.waitLink(other.ID(), 300ms));
    EXPECT_FALSE(other.link(a.ID()));
    ua->close();
    uo->close();
  }
}

TEST(UdpLink, ForceRelayOnlyClosesAcceptedConnections) {
  UdpOptions ob = testOptions();
  ob.ForceRelayOnly = true;
  Pair p(testOptions(), ob);
  // The close may come with the end of the handshake, failing the dial, or
  // just after it, ending the link at once.
  auto st = p.ua->dialQUIC(p.ua->transport(), loop(*p.ub), p.b.ID());
  std::string why;
  if (!st) {
    why = st.error().message();
  } else {
    auto la = p.a.link(p.b.ID());
    ASSERT_TRUE(la);
    ASSERT_TRUE(la->Done()->waitFor(5s));
    auto e = static_cast<quicLink&>(*la).c->error();
    ASSERT_TRUE(e);
    why = e->message();
  }
  EXPECT_NE(why.find("application error 0"), std::string::npos) << why;
  EXPECT_FALSE(p.b.link(p.a.ID()));
}

// A link moving data keeps going while its socket is hit with STUN
// answers, probes, junk and a flood of QUIC Initials.
TEST(UdpLink, BusyLinkSurvivesWhatElseArrives) {
  Pair p;
  ASSERT_TRUE(p.ua->dialQUIC(p.ua->transport(), loop(*p.ub), p.b.ID()));
  auto la = p.a.waitLink(p.b.ID(), 5s), lb = p.b.waitLink(p.a.ID(), 5s);
  ASSERT_TRUE(la && lb);
  constexpr size_t kBytes = 24 << 20;
  auto reader = std::async(std::launch::async, [&]() -> std::string {
    auto s = lb->Accept(Context::background().withTimeout(10s));
    if (!s) return "accept: " + s.error().message();
    std::string got(kBytes, 0);
    auto r = readFull(**s, got.data(), got.size());
    if (!r) return "read: " + r.error().message();
    for (size_t i = 0; i < got.size(); i++)
      if (got[i] != static_cast<char>(i % 251)) return "byte " + std::to_string(i) + " differs";
    return "";
  });
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    auto junk = UdpSocket::bind("127.0.0.1:0").value();
    auto to = *SockAddr::parse(loop(*p.ub));
    std::string stun = stunRequest().packet;
    stun[1] = 0x01;  // a success answer with nothing in it, for no query
    std::string probe = makeProbe(1, p.a.ID(), "some key of 24 bytes....", "0011223344556677");
    for (int round = 0; !stop && round < 2000; round++) {
      (void)junk->sendTo(stun.data(), stun.size(), to);
      (void)junk->sendTo(probe.data(), probe.size(), to);
      std::string rnd = crypto::randomBytes(1 + round % 1400);
      (void)junk->sendTo(rnd.data(), rnd.size(), to);
      // An Initial-looking packet with a fresh connection ID.
      std::string init = fakeInitial();
      (void)junk->sendTo(init.data(), init.size(), to);
      if (round % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  auto s = la->Open(Context::background().withTimeout(5s));
  ASSERT_TRUE(s);
  std::string chunk(1 << 20, 0);
  for (size_t off = 0; off < kBytes; off += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>((off + i) % 251);
    ASSERT_TRUE((*s)->write(chunk.data(), chunk.size()));
  }
  EXPECT_EQ(reader.get(), "");
  stop = true;
  noise.join();
  EXPECT_FALSE(la->Done()->fired());
  EXPECT_FALSE(lb->Done()->fired());
  EXPECT_GT(p.ub->transport().stats().droppedNoConn + p.ub->transport().stats().refusedHandshakes, 0u);
}

}  // namespace
}  // namespace qm
