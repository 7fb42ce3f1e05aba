// The UDP layer on loopback: QUIC links between two layers, what shares
// their socket, STUN queries and NAT measurement (over a fake send and
// against coturn), NAT64 and candidates. DNS and interfaces are injected.
#include "core/connect/udp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/connect/stun.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "tests/lab/fake_mediator.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using test::FakeNode;

// No test may ask real DNS or see the machine's interfaces.
Resolver noDNS() {
  // Each name resolves to nothing, while literal addresses still work because resolveUDP does not
  // ask the resolver for them.
  return [](const Context&, const std::string&, bool) { return std::vector<IP>{}; };
}

// AnyPorts lets several layers run in one process, each on a port of its own. With no interfaces
// listed there are no host candidates unless a test supplies some.
UdpOptions testOptions() {
  UdpOptions o;
  o.AnyPorts = true;
  o.resolve = noDNS();
  o.interfaces = [] { return Result<std::vector<IPNet>>(std::vector<IPNet>{}); };
  return o;
}

// Gives null after recording the failure, so callers assert on the result before they use it.
std::unique_ptr<udpNet> start(FakeNode& n, UdpOptions o = testOptions()) {
  auto u = startUDP(n, std::move(o));
  EXPECT_TRUE(u) << u.error().message();
  return u ? std::move(*u) : nullptr;
}

std::string loop(const udpNet& u) { return "127.0.0.1:" + std::to_string(u.port()); }

// A QUIC v1 long-header Initial of 1200 bytes with fresh connection IDs
// and a payload no key opens.
std::string fakeInitial() {
  // The first byte marks a long header of type Initial, the next four are version 1, and 8 is the
  // length of the connection ID that follows.
  std::string p = {'\xc0', 0, 0, 0, 1, 8};
  p += crypto::randomBytes(8);
  p += '\x08';
  p += crypto::randomBytes(8);
  // Added as a char: the same thing as a string literal would be empty and add nothing.
  p += '\x00';         // no token
  p += "\x44\xa0";     // length 1184
  // QUIC servers drop a client's Initial that comes in a datagram under 1200 bytes, so the packet
  // is filled up to that size.
  p += crypto::randomBytes(1200 - p.size());
  return p;
}

// Two nodes that know each other, each with its own UDP layer. The nodes are declared before the
// layers and so are destroyed after them.
struct Pair {
  FakeNode a, b;
  std::unique_ptr<udpNet> ua, ub;
  Pair(UdpOptions oa = testOptions(), UdpOptions ob = testOptions()) {
    // Both directions are needed: RefusedPeersGiveTheCheckTexts shows that a link fails when just
    // one side knows the other. It is done before the layers start, so no handshake can come too
    // early.
    a.know(b.identity());
    b.know(a.identity());
    ua = start(a, std::move(oa));
    ub = start(b, std::move(ob));
  }
  // Links are closed while their sockets still work. A layer is null here if its start failed.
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
  // The dial returns only a status. The links reach the two nodes separately, so each side is
  // waited for below.
  ASSERT_TRUE(p.ua->dialQUIC(p.ua->transport(), loop(*p.ub), p.b.ID()));
  auto la = p.a.waitLink(p.b.ID(), 5s), lb = p.b.waitLink(p.a.ID(), 5s);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->ID().size(), 16u);
  // Both ends must arrive at the same 16-byte ID for the link.
  EXPECT_EQ(la->ID(), lb->ID());
  EXPECT_EQ(la->Initiator(), p.a.ID());
  EXPECT_EQ(lb->Initiator(), p.a.ID());
  EXPECT_EQ(la->Peer(), p.b.ID());
  EXPECT_EQ(lb->Peer(), p.a.ID());
  // Loopback is a LAN address.
  EXPECT_EQ(la->Path().String(), "lan quic " + loop(*p.ub));
  // a dials from its one shared socket, so b sees the same port that ua->port() reports.
  EXPECT_EQ(lb->Path().String(), "lan quic " + loop(*p.ua));

  // 64 streams at once, each echoed by the accepting side.
  std::thread echo([&] {
    // One thread per stream, so that a slow stream can't hold up the echo of the others.
    std::vector<std::thread> es;
    for (int i = 0; i < 64; i++) {
      auto s = lb->Accept(Context::background().withTimeout(10s));
      // Stops accepting, but the streams already taken are still joined below. The count of good
      // streams then falls short of 64.
      if (!s) break;
      es.emplace_back([s = std::shared_ptr<Conn>(std::move(*s))] {
        char buf[4096];
        for (;;) {
          auto r = s->read(buf, sizeof buf);
          // Ends when the read gives no result, which follows from the opener's closeWrite once
          // all its data has been read.
          if (!r || !s->write(buf, *r)) break;
        }
        s->close();
      });
    }
    for (auto& t : es) t.join();
  });
  // Counted from 64 threads at once, hence atomic.
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 64; i++)
    ts.emplace_back([&, i] {
      auto s = la->Open(Context::background().withTimeout(10s));
      ASSERT_TRUE(s) << s.error().message();
      // Number, length and letter vary, so data that strays into another stream shows up. Stream
      // 27 sends its heading and then 20027 times the letter b, as 27 % 26 is 1.
      std::string want = fmt::format("stream {} ", i) + std::string(20000 + i, static_cast<char>('a' + i % 26));
      ASSERT_TRUE((*s)->write(want.data(), want.size()));
      // Ends only the sending direction: the echo is still to be read. Without it the echoing side
      // would go on waiting for more.
      ASSERT_TRUE((*s)->closeWrite());
      std::string got(want.size(), 0);
      if (readFull(**s, got.data(), got.size()) && got == want) good++;
      (*s)->close();
    });
  for (auto& t : ts) t.join();
  // The openers are joined first, since each echo thread runs until its opener has finished
  // sending.
  echo.join();
  EXPECT_EQ(good.load(), 64);

  ASSERT_TRUE(la->Close());
  // Closing one end must also end the other, which learns of it over the network and so gets some
  // time.
  EXPECT_TRUE(lb->Done()->waitFor(5s));
}

TEST(UdpLink, RefusedPeersGiveTheCheckTexts) {
  // Dialling a device at an address where another answers.
  {
    Pair p;
    FakeNode c;
    // a knows both b and c, so the dial can fail only because the device that answers isn't the
    // one asked for.
    p.a.know(c.identity());
    auto st = p.ua->dialQUIC(p.ua->transport(), loop(*p.ub), c.ID());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("expected device {}, got {}", c.ID(), p.b.ID()));
    EXPECT_FALSE(p.a.link(c.ID()));
    // A link that must not appear can't be waited for, so this gives a late one 300 ms to show up.
    EXPECT_FALSE(p.b.waitLink(p.a.ID(), 300ms));
  }
  // The answering device is on no list of the dialler's account.
  {
    FakeNode a("acct-1"), other("acct-2");
    // Only one direction is known: other accepts a, but a has never heard of other. So a is the
    // one that refuses in both dials below, first as dialler and then as the accepting side.
    other.know(a.identity());
    auto ua = start(a), uo = start(other);
    ASSERT_TRUE(ua && uo);
    auto st = ua->dialQUIC(ua->transport(), loop(*uo), other.ID());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "device is not on this account");
    EXPECT_FALSE(other.waitLink(a.ID(), 300ms));
    // And the other way round: the accepting side refuses, and the dial fails.
    auto back = uo->dialQUIC(uo->transport(), loop(*ua), a.ID());
    // Only the failure is checked and not its text, because the refusal comes from the far side.
    EXPECT_FALSE(back);
    EXPECT_FALSE(a.waitLink(other.ID(), 300ms));
    EXPECT_FALSE(other.link(a.ID()));
    ua->close();
    uo->close();
  }
}

TEST(UdpLink, ForceRelayOnlyClosesAcceptedConnections) {
  UdpOptions ob = testOptions();
  // Set on the accepting side alone; the dialling side keeps the plain options.
  ob.ForceRelayOnly = true;
  Pair p(testOptions(), ob);
  // The close may come with the end of the handshake, failing the dial, or
  // just after it, ending the link at once.
  auto st = p.ua->dialQUIC(p.ua->transport(), loop(*p.ub), p.b.ID());
  std::string why;
  // Either way the same close must be the reason. A failed dial carries it in its status, while a
  // link that came up and ended has it in its connection's error.
  if (!st) {
    why = st.error().message();
  } else {
    auto la = p.a.link(p.b.ID());
    ASSERT_TRUE(la);
    ASSERT_TRUE(la->Done()->waitFor(5s));
    // The cast holds because this link came from dialQUIC. The connection's own error is reached
    // through it.
    auto e = static_cast<quicLink&>(*la).c->error();
    ASSERT_TRUE(e);
    why = e->message();
  }
  EXPECT_NE(why.find("application error 0"), std::string::npos) << why;
  // Whichever way the close came, b keeps no link to a.
  EXPECT_FALSE(p.b.link(p.a.ID()));
}

// A link moving data keeps going while its socket is hit with STUN
// answers, probes, junk and a flood of QUIC Initials.
TEST(UdpLink, BusyLinkSurvivesWhatElseArrives) {
  Pair p;
  ASSERT_TRUE(p.ua->dialQUIC(p.ua->transport(), loop(*p.ub), p.b.ID()));
  auto la = p.a.waitLink(p.b.ID(), 5s), lb = p.b.waitLink(p.a.ID(), 5s);
  ASSERT_TRUE(la && lb);
  // 24 MiB, written below as 24 chunks of 1 MiB.
  constexpr size_t kBytes = 24 << 20;
  // Returns what went wrong, or an empty string. ASSERT macros work only in functions that return
  // void, so they can't be used here.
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
    // A socket of its own, so the noise comes from an address other than the link's peer.
    auto junk = UdpSocket::bind("127.0.0.1:0").value();
    auto to = *SockAddr::parse(loop(*p.ub));
    std::string stun = stunRequest().packet;
    // Turns the request type 0x0001 into 0x0101, a binding success.
    stun[1] = 0x01;  // a success answer with nothing in it, for no query
    // Sender and form are valid, but no session with this ID was added to b.
    std::string probe = makeProbe(1, p.a.ID(), "some key of 24 bytes....", "0011223344556677");
    // Four datagrams a round, so at most 8000. The round limit ends the noise even if the transfer
    // is slow.
    for (int round = 0; !stop && round < 2000; round++) {
      (void)junk->sendTo(stun.data(), stun.size(), to);
      (void)junk->sendTo(probe.data(), probe.size(), to);
      // Sizes run from 1 to 1400 bytes and then start again.
      std::string rnd = crypto::randomBytes(1 + round % 1400);
      (void)junk->sendTo(rnd.data(), rnd.size(), to);
      // An Initial-looking packet with a fresh connection ID.
      std::string init = fakeInitial();
      (void)junk->sendTo(init.data(), init.size(), to);
      // A pause of 1 ms after every 200 datagrams or so leaves the link some room on the socket.
      if (round % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  auto s = la->Open(Context::background().withTimeout(5s));
  ASSERT_TRUE(s);
  std::string chunk(1 << 20, 0);
  for (size_t off = 0; off < kBytes; off += chunk.size()) {
    // Each byte depends on its offset in the whole stream. As 251 doesn't divide the chunk size,
    // each chunk begins differently: the second starts with 1048576 % 251 = 149 and not with 0, so
    // a lost or swapped chunk is noticed.
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>((off + i) % 251);
    ASSERT_TRUE((*s)->write(chunk.data(), chunk.size()));
  }
  // Waits for all the data to be read before the noise is told to stop.
  EXPECT_EQ(reader.get(), "");
  stop = true;
  noise.join();
  EXPECT_FALSE(la->Done()->fired());
  EXPECT_FALSE(lb->Done()->fired());
  // Shows that the noise did reach b's QUIC transport. It may be counted as packets for no
  // connection or as handshakes turned away, so the sum is checked.
  EXPECT_GT(p.ub->transport().stats().droppedNoConn + p.ub->transport().stats().refusedHandshakes, 0u);
}

// ---- STUN and NAT ----

std::string u16(int v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

// A Binding Success Response to the request's transaction carrying
// XOR-MAPPED-ADDRESS of mapped.
std::string stunAnswer(std::string_view request, const SockAddr& mapped) {
  std::string txn(stunTxn(request));
  // Cookie and transaction ID make the 16-byte XOR mask. IPv6 uses all of it and IPv4 the first
  // four bytes. The same 16 bytes also stand in the header below.
  std::string key = std::string("\x21\x12\xa4\x42", 4) + txn;
  auto ip = *addrIP(mapped);
  // Family 1 is IPv4 and 2 is IPv6. Port 4242 (0x1092) is sent as 0x1092 ^ 0x2112 = 0x3180.
  std::string v = std::string(1, 0) + std::string(1, ip.size() == 4 ? 1 : 2) + u16(mapped.port() ^ 0x2112);
  for (size_t i = 0; i < ip.size(); i++) v.push_back(static_cast<char>(ip[i] ^ static_cast<uint8_t>(key[i])));
  std::string attrs = u16(0x0020) + u16(static_cast<int>(v.size())) + v;
  // An IPv4 answer comes to 32 bytes: 20 of header, 4 of attribute header and 8 of value.
  return u16(0x0101) + u16(static_cast<int>(attrs.size())) + key + attrs;
}

// A STUN server on loopback that answers the way `answer` says: for the
// n-th request (1-based), the datagrams to send back.
class FakeSTUN {
public:
  using Answer = std::function<std::vector<std::string>(int n, std::string_view req, const SockAddr& from)>;
  // The thread starts in the body, when all the members it reads have been set up. The answer
  // function runs on that thread, so whatever it captures must outlive the server.
  explicit FakeSTUN(Answer a) : sock_(UdpSocket::bind("127.0.0.1:0").value()), answer_(std::move(a)) {
    th_ = std::thread([this] {
      char buf[2048];
      // Waits without a time limit, so only the destructor's close ends an idle server.
      while (sock_->waitReadable(std::nullopt)) {
        auto r = sock_->recv(buf, sizeof buf);
        if (!r) return;
        // The wait ended but no datagram was there, so wait again without counting a request.
        if (!*r) continue;
        std::string_view req(buf, (*r)->len);
        // The count goes up before the answer function runs, so the first request is number 1. An
        // empty list means silence.
        for (const auto& out : answer_(++n_, req, (*r)->from)) (void)sock_->sendTo(out.data(), out.size(), (*r)->from);
      }
    });
  }
  // The close must come before the join, because it is what gets the thread out of its wait.
  ~FakeSTUN() {
    sock_->close();
    th_.join();
  }
  SockAddr addr() const { return *SockAddr::parse("127.0.0.1:" + std::to_string(sock_->port())); }
  // Requests seen so far, retries included. Tests read it while the server thread is running.
  int requests() const { return n_; }

private:
  std::unique_ptr<UdpSocket> sock_;
  Answer answer_;
  std::atomic<int> n_{0};
  std::thread th_;
};

TEST(Stun, QueryRetriesWaitsOutBadAnswersAndGivesUp) {
  FakeNode n;
  auto u = start(n);
  ASSERT_TRUE(u);
  // Queries leave through the layer's own socket, so the answers come back to the layer that waits
  // for them.
  auto send = [&](std::string_view p, const SockAddr& to) { return u->writeTo(p, to); };
  // Not the address the packets really come from, so a right result can only have been read from
  // the answer.
  auto self = *SockAddr::parse("203.0.113.9:4242");
  {
    SCOPED_TRACE("answers the third request");
    FakeSTUN srv([&](int k, std::string_view req, const SockAddr&) {
      return k < 3 ? std::vector<std::string>{} : std::vector<std::string>{stunAnswer(req, self)};
    });
    auto start = Clock::now();
    auto r = u->stunQuery(Context::background(), srv.addr(), send);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->str(), "203.0.113.9:4242");
    EXPECT_EQ(srv.requests(), 3);
    // Two tries go unanswered for 400 ms each before the third is sent.
    EXPECT_GE(Clock::now() - start, 800ms);
  }
  {
    SCOPED_TRACE("bad answers first");
    FakeSTUN srv([&](int, std::string_view req, const SockAddr&) {
      // Answers some other request's transaction, so it must not end this query.
      std::string other = stunAnswer(stunRequest().packet, *SockAddr::parse("198.51.100.1:1"));
      std::string notSuccess = stunAnswer(req, *SockAddr::parse("198.51.100.2:2"));
      notSuccess[1] = 0x11;  // an error response
      // Header and attribute header only: the length field still promises 12 bytes after the
      // header, but 4 are there.
      std::string cut = stunAnswer(req, self).substr(0, 24);
      return std::vector<std::string>{other, notSuccess, cut, stunAnswer(req, self)};
    });
    auto r = u->stunQuery(Context::background(), srv.addr(), send);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->str(), "203.0.113.9:4242");
    // The query kept waiting through the three bad answers on its first request: it neither gave
    // up nor sent another.
    EXPECT_EQ(srv.requests(), 1);
  }
  {
    SCOPED_TRACE("silent");
    FakeSTUN srv([](int, std::string_view, const SockAddr&) { return std::vector<std::string>{}; });
    auto start = Clock::now();
    auto r = u->stunQuery(Context::background(), srv.addr(), send);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no STUN reply");
    EXPECT_EQ(srv.requests(), 3);
    // Three tries of 400 ms each. The upper bound below shows that no fourth wait follows.
    EXPECT_GE(Clock::now() - start, 1200ms);
    EXPECT_LT(Clock::now() - start, 2s);
    // A cancelled context ends the wait at once.
    auto ctx = Context::background().withCancel();
    std::thread c([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    start = Clock::now();
    r = u->stunQuery(ctx, srv.addr(), send);
    c.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled)) << r.error().message();
    // Under the 400 ms of a single try, so the cancel at 100 ms ended the wait and not the timer.
    EXPECT_LT(Clock::now() - start, 350ms);
  }
}

// probeNAT over a fake send that answers from a table, server by server.
TEST(Stun, ProbeNATKinds) {
  // A marker, since the port isn't known until the layer runs. It is replaced with the real
  // address when answering and when comparing.
  const std::string kSelf = "self";  // this socket's own port at 203.0.113.5
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> servers;  // server, answer ("" none)
    bool publicIface;  // 203.0.113.5 is an interface address
    std::string kind, public4;
    // A 0 stands for the layer's own port and is filled in before the comparison.
    std::vector<int> ports;
    std::vector<std::string> srflx;
    std::vector<int> pred;
  };
  // The 12 ports that follow 40001, the last one seen when the mapping went from 40000 to 40001.
  std::vector<int> pred40002;
  for (int p = 40002; p <= 40013; p++) pred40002.push_back(p);
  const std::string e = "203.0.113.5:40000";
  // Two answers are needed to judge the NAT: equal ones give easy, different ones hard, and fewer
  // give unknown. Ports are predicted only where they rise by a small step: a rise of 1 yields
  // predictions, while 17, a fall, or a change of address yields none. In the last case the
  // IPv4-mapped answer is treated as plain IPv4, and the IPv6 answer is kept as an address but
  // adds nothing to the ports.
  const std::vector<Case> cases = {
      {"all three agree", {{"192.0.2.1:3478", e}, {"192.0.2.2:3478", e}, {"192.0.2.3:3478", e}}, false, "easy",
       "203.0.113.5", {40000, 40000, 40000}, {e}, {}},
      {"ports differ by one", {{"192.0.2.1:3478", e}, {"192.0.2.2:3478", "203.0.113.5:40001"}}, false, "hard",
       "203.0.113.5", {40000, 40001}, {e, "203.0.113.5:40001"}, pred40002},
      {"ports differ by 17", {{"192.0.2.1:3478", e}, {"192.0.2.2:3478", "203.0.113.5:40017"}}, false, "hard",
       "203.0.113.5", {40000, 40017}, {e, "203.0.113.5:40017"}, {}},
      {"addresses differ, ports equal", {{"192.0.2.1:3478", e}, {"192.0.2.2:3478", "203.0.113.6:40000"}}, false,
       "hard", "203.0.113.5", {40000, 40000}, {e, "203.0.113.6:40000"}, {}},
      {"ports decrease", {{"192.0.2.1:3478", "203.0.113.5:40010"}, {"192.0.2.2:3478", e}}, false, "hard",
       "203.0.113.5", {40010, 40000}, {"203.0.113.5:40010", e}, {}},
      {"one answer", {{"192.0.2.1:3478", e}, {"192.0.2.2:3478", ""}}, false, "unknown", "203.0.113.5", {40000}, {e},
       {}},
      {"no answer", {{"192.0.2.1:3478", ""}, {"192.0.2.2:3478", ""}}, false, "unknown", "", {}, {}, {}},
      {"own address and port", {{"192.0.2.1:3478", kSelf}, {"192.0.2.2:3478", kSelf}}, true, "open", "203.0.113.5",
       {0, 0}, {kSelf}, {}},
      {"mapped, IPv6 and a repeated server IP",
       {{"192.0.2.1:3478", "[::ffff:203.0.113.5]:40000"},
        {"192.0.2.1:9999", "203.0.113.77:1"},
        {"[2001:db8::1]:3478", "[2001:db8::7]:5000"},
        {"192.0.2.3:3478", e}},
       false, "easy", "203.0.113.5", {40000, 40000}, {e, "[2001:db8::7]:5000"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode n;
    // The fake send needs the layer, which exists only once start returns. It has to be set before
    // gather makes the layer send.
    udpNet* up = nullptr;
    std::mutex mu;
    std::map<std::string, int> sends;
    UdpOptions o = testOptions();
    for (const auto& [srv, _] : c.servers) o.STUNServers.push_back(srv);
    if (c.publicIface)
      o.interfaces = [] {
        return Result<std::vector<IPNet>>(std::vector<IPNet>{{{203, 0, 113, 5}, {255, 255, 255, 0}, "eth0"}});
      };
    // Stands in for the network: the answer goes into handlePacket before the send returns. A
    // query must therefore be ready for its answer before it sends the request.
    o.stunSend = [&](std::string_view req, const SockAddr& to) -> Status {
      std::string answer;
      for (const auto& [srv, a] : c.servers)
        if (SockAddr::parse(srv)->str() == to.str()) answer = a;
      {
        std::lock_guard lk(mu);
        sends[to.str()]++;
      }
      if (answer == kSelf) answer = "203.0.113.5:" + std::to_string(up->port());
      if (!answer.empty()) up->handlePacket(stunAnswer(req, *SockAddr::parse(answer)), to, nullptr);
      return ok();
    };
    auto u = start(n, o);
    ASSERT_TRUE(u);
    up = u.get();
    auto selfText = "203.0.113.5:" + std::to_string(u->port());
    auto [cands, ni] = u->gather(Context::background());
    EXPECT_EQ(ni.Kind, c.kind);
    EXPECT_EQ(ni.Public4, c.public4);
    // From here the markers in the table are replaced by this run's real port.
    std::vector<int> ports = c.ports;
    for (auto& p : ports)
      if (p == 0) p = u->port();
    EXPECT_EQ(ni.Ports, ports);
    std::vector<std::string> srflx = c.srflx;
    for (auto& s : srflx)
      if (s == kSelf) s = selfText;
    EXPECT_EQ(ni.Srflx, srflx);
    // The order matters: host addresses first, then those the servers saw, then the predicted
    // ports.
    std::vector<Cand> want;
    if (c.publicIface) want.push_back({selfText, "host"});
    for (const auto& s : srflx)
      if (std::find(want.begin(), want.end(), Cand{s, "srflx"}) == want.end()) want.push_back({s, "srflx"});
    for (int p : c.pred) want.push_back({"203.0.113.5:" + std::to_string(p), "pred"});
    EXPECT_EQ(cands, want);
    // The second entry with an IP already seen is never asked.
    EXPECT_EQ(sends.count("192.0.2.1:9999"), 0u);
    // Even a silent server is asked no more often than the retry limit allows.
    for (const auto& [srv, cnt] : sends) EXPECT_LE(cnt, kSTUNTries) << srv;

    // Kept for 45 s; forgetNAT measures again.
    auto before = sends;
    EXPECT_EQ(u->probeNAT(Context::background()).Srflx, srflx);
    // Unchanged counts prove that the second result came from the kept measurement and not from
    // new requests.
    EXPECT_EQ(sends, before);
    EXPECT_EQ(u->natKind(), c.kind);
    // Run only where the first server answers. Once the kept result is dropped that server must be
    // asked again, so its count has to rise.
    if (!c.servers.empty() && c.servers[0].second != "") {
      u->forgetNAT();
      u->probeNAT(Context::background());
      EXPECT_GT(sends[SockAddr::parse(c.servers[0].first)->str()], before[SockAddr::parse(c.servers[0].first)->str()]);
    }
  }
}

// The resolver gives two addresses per family, and the first is the one taken. A literal of the
// other family is refused and not converted.
TEST(Stun, ResolveUDPKeepsToTheFamilyAsked) {
  int lookups = 0;
  Resolver r = [&](const Context&, const std::string& host, bool v6) {
    lookups++;
    if (host != "stun.test") return std::vector<IP>{};
    return v6 ? std::vector<IP>{*parseIP("2001:db8::9"), *parseIP("2001:db8::10")}
              : std::vector<IP>{*parseIP("198.51.100.9"), *parseIP("198.51.100.10")};
  };
  auto ctx = Context::background();
  EXPECT_EQ(resolveUDP(ctx, "stun.test:3478", false, r)->str(), "198.51.100.9:3478");
  EXPECT_EQ(resolveUDP(ctx, "stun.test:3478", true, r)->str(), "[2001:db8::9]:3478");
  EXPECT_EQ(resolveUDP(ctx, "192.0.2.1:19302", false, r)->str(), "192.0.2.1:19302");
  EXPECT_FALSE(resolveUDP(ctx, "192.0.2.1:19302", true, r));
  EXPECT_EQ(resolveUDP(ctx, "[2001:db8::1]:3478", true, r)->str(), "[2001:db8::1]:3478");
  EXPECT_FALSE(resolveUDP(ctx, "[2001:db8::1]:3478", false, r));
  EXPECT_EQ(lookups, 2);  // literals never reach DNS
  // In turn: no port, an empty port, an empty host, a port above 65535, and a name with no
  // addresses. They come after the check on the lookups because the last one does ask the
  // resolver.
  for (const char* bad : {"stun.test", "stun.test:", ":3478", "stun.test:99999", "nowhere.test:1"})
    EXPECT_FALSE(resolveUDP(ctx, bad, false, r)) << bad;
}

TEST(Udp, CandidatesFromInterfaces) {
  FakeNode n;
  UdpOptions o = testOptions();
  // The LAN port is announced next to the UDP port, as the tcp candidates below.
  o.lanPort = [] { return 47781; };
  o.interfaces = [] {
    auto ip = [](const char* t) { return IPNet{*parseIP(t), {}, "x"}; };
    return Result<std::vector<IPNet>>(std::vector<IPNet>{ip("127.0.0.1"), ip("192.168.1.10"), ip("169.254.3.3"),
                                                         ip("224.0.0.251"), ip("::1"), ip("fe80::1"),
                                                         ip("2001:db8::5"), ip("ff02::1"), ip("192.168.1.10")});
  };
  auto u = start(n, o);
  ASSERT_TRUE(u);
  std::string p = std::to_string(u->port());
  auto [cands, ni] = u->gather(Context::background());
  // Each usable address gives its UDP candidate and then its tcp one, in the order of the
  // interfaces.
  std::vector<Cand> want = {{"192.168.1.10:" + p, "host"},
                            {"192.168.1.10:47781", "tcp"},
                            {"[2001:db8::5]:" + p, "v6"},
                            {"[2001:db8::5]:47781", "tcp"}};
  EXPECT_EQ(cands, want);
  EXPECT_EQ(ni.Kind, "unknown");
  Json j = cands[2];
  EXPECT_EQ(j.dump(), R"({"a":"[2001:db8::5]:)" + p + R"(","t":"v6"})");
  Json nj = ni;
  // Empty fields are left out of the JSON, so with no STUN servers only the kind remains.
  EXPECT_EQ(nj.dump(), R"({"kind":"unknown"})");
}

TEST(Udp, NAT64PrefixAndSynthesis) {
  test::Sandbox box;
  struct Case {
    std::vector<const char*> answers;
    const char* prefix;  // empty: none
    const char* synth;
  };
  const Case cases[] = {
      {{"::ffff:192.0.0.170", "2001:db8:46::c000:aa"}, "2001:db8:46::", "2001:db8:46::c000:201"},
      {{"64:ff9b::c000:ab"}, "64:ff9b::", "64:ff9b::c000:201"},
      {{"2001:db8::1", "::ffff:192.0.0.171"}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Set before the layer starts, because the search for the prefix begins with it and logs what
    // it finds.
    ASSERT_TRUE(log::setFile(box.sub("log")));
    FakeNode n;
    UdpOptions o = testOptions();
    // Atomic because the lookup may run on a thread of the layer while the test reads it.
    std::atomic<int> asked{0};
    o.resolve = [&](const Context&, const std::string& host, bool v6) {
      std::vector<IP> out;
      if (host == "ipv4only.arpa" && v6) {
        asked++;
        for (auto a : c.answers) out.push_back(*parseIP(a));
      }
      return out;
    };
    auto u = start(n, o);
    ASSERT_TRUE(u);
    ASSERT_TRUE(test::waitFor([&] { return asked.load() > 0; }, 5s));
    // Only a prefix that should be found can be waited for. That none is found is checked after
    // the close.
    if (*c.prefix) ASSERT_TRUE(test::waitFor([&] { return u->hasNAT64(); }, 5s));
    u->close();  // findNAT64 has finished
    EXPECT_EQ(u->hasNAT64(), *c.prefix != 0);
    auto s = u->synth64(*parseIP("192.0.2.1"));
    EXPECT_EQ(s ? ipString(*s) : "", c.synth);
    // An address that is IPv6 already is not translated.
    EXPECT_FALSE(u->synth64(*parseIP("2001:db8::1")));
    // Logging leaves the file before it is read and removed.
    log::setStderr();
    auto logged = box.read("log");
    if (*c.prefix) {
      EXPECT_NE(logged.find(std::string("NAT64 prefix ") + c.prefix + "/96"), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged.find("NAT64"), std::string::npos) << logged;
    }
    // Each case begins with a fresh log, or a NAT64 line from an earlier case would fail the ones
    // that expect none.
    std::remove(box.sub("log").c_str());
  }
}

// Probes through the shared socket reach their session only with the
// session's ID, its peer as sender and a good MAC.
TEST(Udp, ProbesReachTheirSessionOnly) {
  // Records what the layer delivers. peer and key are what the layer checks a probe against, so
  // onProbe must see only those that pass. The lock is there because probes arrive on another
  // thread than the test's.
  struct Session : punchSession {
    std::string peerID, k;
    std::mutex mu;
    std::vector<std::pair<int, std::string>> got;  // kind, from
    UdpSocket* sock = nullptr;
    std::string peer() const override { return peerID; }
    std::string key() const override { return k; }
    void onProbe(const probe& p, const SockAddr& from, UdpSocket* s) override {
      std::lock_guard lk(mu);
      got.emplace_back(p.kind, from.str());
      sock = s;
    }
  };
  FakeNode n;
  auto u = start(n);
  ASSERT_TRUE(u);
  auto s = std::make_shared<Session>();
  s->peerID = "zqfmavvhp2hahrm7";
  s->k = "0123456789abcdef01234567";
  const std::string sid = "0011223344556677";
  u->addSession(sid, s);
  auto peer = UdpSocket::bind("127.0.0.1:0").value();
  auto to = *SockAddr::parse(loop(*u));
  auto sendP = [&](const std::string& p) { ASSERT_TRUE(peer->sendTo(p.data(), p.size(), to)); };
  std::string good = makeProbe(1, s->peerID, s->k, sid);
  std::string flipped = good;
  flipped.back() ^= 1;
  // The first three bad probes have kind 7, so one that got through would stand out in the list.
  // Each is wrong in a single respect: the sender, the key or the session ID.
  sendP(makeProbe(7, "someoneelse12345", s->k, sid));
  sendP(makeProbe(7, s->peerID, "a different key of 24 b.", sid));
  sendP(makeProbe(7, s->peerID, s->k, "0011223344556678"));
  // The next two are the good probe with one bit of its MAC changed, and with one byte too many.
  sendP(flipped);
  sendP(good + "x");
  // The good ones go last, so by the time both have arrived the bad ones sent before them should
  // have been dealt with.
  sendP(good);
  sendP(makeProbe(2, s->peerID, s->k, sid));
  ASSERT_TRUE(test::waitFor(
      [&] {
        std::lock_guard lk(s->mu);
        return s->got.size() >= 2;
      },
      5s));
  // Leaves time for a delivery that should not happen before the list is compared exactly.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(s->mu);
  std::string from = "127.0.0.1:" + std::to_string(peer->port());
  std::vector<std::pair<int, std::string>> want = {{1, from}, {2, from}};
  EXPECT_EQ(s->got, want);
  // The session is handed the layer's shared socket, the one the probes came in on.
  EXPECT_EQ(s->sock, &u->socket());
  u->removeSession(sid);
}

// ---- against a real STUN server ----

class Coturn {
public:
  // turnserver listening on both addresses; false when it cannot run here.
  bool start(const std::string& dir, const std::vector<std::string>& ips) {
    if (access("/usr/bin/turnserver", X_OK) != 0) return false;
    // Binding to port 0 finds a free port. The socket is released so that the server can bind it.
    auto probe = UdpSocket::bind("127.0.0.1:0").value();
    port_ = probe->port();
    probe.reset();
    std::vector<std::string> args = {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls"};
    for (const auto& ip : ips) args.insert(args.end(), {"-L", ip});
    args.insert(args.end(), {"-p", std::to_string(port_), "--db", dir + "/turndb", "--log-file", "stdout"});
    pid_ = fork();
    if (pid_ == 0) {
      // The server's output goes to a file, which the test prints if the server never answers.
      int fd = open((dir + "/turn.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      // The pointers lead into the strings of args, which stay in place until execv. The list has
      // to end with a null pointer.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/usr/bin/turnserver", argv.data());
      // Reached only if execv fails. _exit ends the child without running the exit handlers it
      // inherited from the test process.
      _exit(127);
    }
    // Says only that the process was created; whether the server answers is for the caller to find
    // out.
    return pid_ > 0;
  }
  ~Coturn() {
    // The check matters: pid_ is -1 when nothing was started, and kill with -1 would signal every
    // process the user may signal. waitpid then collects the child so that no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST(Stun, AgainstCoturn) {
  test::Sandbox box;
  Coturn turn;
  if (!turn.start(box.path(), {"127.0.0.1", "127.0.0.2"})) GTEST_SKIP() << "turnserver (coturn) is not installed";
  FakeNode n;
  UdpOptions o = testOptions();
  std::string p = std::to_string(turn.port());
  // Two different IPs are needed, because a second server with an IP already seen is not asked.
  o.STUNServers = {"127.0.0.1:" + p, "127.0.0.2:" + p};
  o.interfaces = [] {
    return Result<std::vector<IPNet>>(std::vector<IPNet>{{*parseIP("127.0.0.1"), {255, 0, 0, 0}, "lo"}});
  };
  auto u = start(n, o);
  ASSERT_TRUE(u);
  auto send = [&](std::string_view pk, const SockAddr& to) { return u->writeTo(pk, to); };
  // Wait until the server answers.
  Result<SockAddr> r = fail("not tried");
  // The server may still be starting, so failed queries are repeated for up to 10 s.
  for (auto until = Clock::now() + 10s; Clock::now() < until && !r;)
    r = u->stunQuery(Context::background(), *SockAddr::parse("127.0.0.1:" + p), send);
  ASSERT_TRUE(r) << r.error().message() << "\n" << box.read("turn.log");
  // No NAT lies in between on loopback, so the server must report the socket's own address.
  EXPECT_EQ(r->str(), loop(*u));
  // Both server addresses see this socket's own address and port.
  auto ni = u->probeNAT(Context::background());
  EXPECT_EQ(ni.Kind, "open");
  EXPECT_EQ(ni.Public4, "127.0.0.1");
  EXPECT_EQ(ni.Ports, (std::vector<int>{u->port(), u->port()}));
  EXPECT_EQ(ni.Srflx, std::vector<std::string>{loop(*u)});
}

}  // namespace
}  // namespace qm
