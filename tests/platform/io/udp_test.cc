/*
 * Exercises UdpSocket over loopback: address families on a dual-stack socket, the port fallback,
 * per-datagram TTL, batches, the MTU limit and how waits end. Most tests bind a sender and a
 * receiver to port 0, build the destination from the port the receiver reports, and collect what
 * arrives with a helper that waits, drains and splits. Where a test needs facts UdpSocket is not
 * asked for here, such as an arriving TTL or the route's MTU, it opens a plain kernel socket
 * beside it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/udp.h"

namespace qm {
namespace {

// A failed bind is recorded as a test failure and gives null, so callers must check the pointer
// before using it.
std::unique_ptr<UdpSocket> mustBind(const std::string& hp) {
  auto s = UdpSocket::bind(hp);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Receives every datagram that arrives within the wait, splitting GRO batches.
std::vector<std::pair<std::string, SockAddr>> recvAll(UdpSocket& s, size_t want) {
  std::vector<std::pair<std::string, SockAddr>> got;
  std::vector<char> buf(kUdpRecvBuffer);
  // One deadline covers the whole call. A lost datagram therefore costs at most about 3 s and
  // shows as a short result, which is why callers check the size first.
  auto until = Clock::now() + 3s;
  while (got.size() < want && s.waitReadable(until)) {
    // Drains the socket before waiting again; a successful but empty result means nothing is left
    // to read. The count is checked only between drains, so more than `want` can come back.
    for (;;) {
      auto r = s.recv(buf.data(), buf.size());
      EXPECT_TRUE(r);
      if (!r || !*r) break;
      // One receive may hold several datagrams, each segSize long except perhaps the last: len
      // 1900 with segSize 1200 gives 1200 bytes at offset 0 and 700 at 1200.
      for (size_t off = 0; off < (*r)->len; off += (*r)->segSize)
        got.emplace_back(std::string(buf.data() + off, std::min((*r)->segSize, (*r)->len - off)), (*r)->from);
    }
  }
  return got;
}

TEST(Udp, DualStackSeesIPv4PeersAsIPv4AndAnswersThem) {
  auto l = UdpSocket::listen(0);
  ASSERT_TRUE(l) << l.error().message();
  auto& s = **l;
  ASSERT_TRUE(s.dualStack());
  auto v4 = mustBind("127.0.0.1:0");
  auto v6 = mustBind("[::1]:0");
  ASSERT_TRUE(v4 && v6);
  ASSERT_TRUE(v4->sendTo("four", 4, *SockAddr::parse("127.0.0.1:" + std::to_string(s.port()))));
  ASSERT_TRUE(v6->sendTo("six", 3, *SockAddr::parse("[::1]:" + std::to_string(s.port()))));
  auto got = recvAll(s, 2);
  ASSERT_EQ(got.size(), 2u);
  // Two senders give no fixed arrival order, so each datagram is recognised by its content.
  for (auto& [data, from] : got) {
    if (data == "four") {
      EXPECT_EQ(from.family(), AF_INET);
      // The peer has to appear as plain IPv4, not in the mapped form ::ffff:127.0.0.1.
      EXPECT_EQ(from.str(), "127.0.0.1:" + std::to_string(v4->port()));
    } else {
      EXPECT_EQ(data, "six");
      EXPECT_EQ(from.str(), "[::1]:" + std::to_string(v6->port()));
    }
    // A plain IPv4 destination goes out of the dual-stack socket too.
    ASSERT_TRUE(s.sendTo(("re:" + data).data(), data.size() + 3, from));
  }
  auto back4 = recvAll(*v4, 1), back6 = recvAll(*v6, 1);
  ASSERT_EQ(back4.size(), 1u);
  ASSERT_EQ(back6.size(), 1u);
  EXPECT_EQ(back4[0].first, "re:four");
  EXPECT_EQ(back6[0].first, "re:six");
}

TEST(Udp, TakenPortFallsBackToAnyPort) {
  auto first = UdpSocket::listen(0);
  ASSERT_TRUE(first);
  // The first socket is still open, so its port is really taken.
  auto second = UdpSocket::listen((*first)->port());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*second)->port(), (*first)->port());
  EXPECT_NE((*second)->port(), 0);
  EXPECT_TRUE((*second)->dualStack());
}

// The TTL set for one datagram is the one it arrives with, and the next
// datagram has the default again, over IPv4 (also through a dual-stack
// socket, which maps the destination) and IPv6.
TEST(Udp, PerPacketTTL) {
  struct Case {
    const char* name;
    const char* sender;  // empty: the dual-stack socket
    const char* rcvIP;
    bool v6;
  };
  for (const Case& c : {Case{"ipv4", "127.0.0.1:0", "127.0.0.1", false}, Case{"dual to ipv4", "", "127.0.0.1", false},
                        Case{"ipv6", "[::1]:0", "::1", true}}) {
    SCOPED_TRACE(c.name);
    int fam = c.v6 ? AF_INET6 : AF_INET;
    // A plain socket receives, because the TTL arrives as a control message that recvmsg hands
    // over once the option below is on.
    int fd = socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    if (c.v6)
      ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one), 0);
    else
      ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one), 0);
    auto self = SockAddr::fromIPPort(c.rcvIP, 0);
    ASSERT_EQ(::bind(fd, self->sa(), self->len), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The bind asked for port 0, so the real port has to be read back before anything can be sent
    // to it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    SockAddr to = SockAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);

    std::unique_ptr<UdpSocket> snd;
    if (*c.sender) {
      snd = mustBind(c.sender);
    } else {
      auto l = UdpSocket::listen(0);
      ASSERT_TRUE(l);
      snd = std::move(*l);
    }
    ASSERT_TRUE(snd);
    ASSERT_TRUE(snd->sendTo("a", 1, to, 3));
    ASSERT_TRUE(snd->sendTo("b", 1, to));
    std::vector<int> ttls;
    for (int i = 0; i < 2; i++) {
      char buf[8];
      iovec iov{buf, sizeof buf};
      // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment.
      alignas(cmsghdr) char ctl[64];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctl;
      msg.msg_controllen = sizeof ctl;
      ASSERT_EQ(recvmsg(fd, &msg, 0), 1);
      // Stays -1 if no TTL message came, which fails both checks after the loop.
      int ttl = -1;
      for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m; m = CMSG_NXTHDR(&msg, m))
        if ((m->cmsg_level == IPPROTO_IP && m->cmsg_type == IP_TTL) ||
            (m->cmsg_level == IPPROTO_IPV6 && m->cmsg_type == IPV6_HOPLIMIT))
          std::memcpy(&ttl, CMSG_DATA(m), sizeof ttl);
      ttls.push_back(ttl);
    }
    ::close(fd);
    EXPECT_EQ(ttls[0], 3);
    // The system's default TTL is configurable, so this only asks that the 3 did not stick.
    EXPECT_GT(ttls[1], 3);
  }
}

// Datagrams sent as one batch arrive as separate datagrams with their own
// boundaries, whether the kernel segmented and coalesced them or not.
TEST(Udp, BatchKeepsDatagramBoundaries) {
  auto rcv = UdpSocket::listen(0);
  ASSERT_TRUE(rcv);
  auto snd = mustBind("127.0.0.1:0");
  ASSERT_TRUE(snd);
  // Nine datagrams of 1200 bytes and a last one of 700, 11500 bytes in all; only the final segment
  // of a batch may be shorter.
  constexpr size_t seg = 1200, count = 10, last = 700;
  std::string batch;
  for (size_t i = 0; i < count; i++) batch.append(i + 1 == count ? last : seg, static_cast<char>('a' + i));
  auto to = *SockAddr::parse("127.0.0.1:" + std::to_string((*rcv)->port()));
  ASSERT_TRUE(snd->sendBatch(batch.data(), batch.size(), seg, to));
  // Sent on its own right behind the batch, it must not be merged into the 700-byte piece.
  ASSERT_TRUE(snd->sendTo("tail", 4, to));
  auto got = recvAll(**rcv, count + 1);
  ASSERT_EQ(got.size(), count + 1) << "gso " << snd->gso() << " gro " << (*rcv)->gro();
  for (size_t i = 0; i < count; i++) {
    EXPECT_EQ(got[i].first, std::string(i + 1 == count ? last : seg, static_cast<char>('a' + i))) << i;
    EXPECT_EQ(got[i].second.port(), snd->port());
  }
  EXPECT_EQ(got[count].first, "tail");
}

// Datagrams are never fragmented: one that fits the route's MTU arrives
// whole, one byte more fails at once (QUIC's path MTU probes rely on both).
// IPv6 loopback, as IPv4's 64 KiB datagram limit stays under its MTU.
TEST(Udp, TooBigForTheRouteFailsRatherThanFragments) {
  // Bound without mustBind, so that a machine lacking IPv6 skips the test instead of failing it.
  auto probe = UdpSocket::bind("[::1]:0");
  if (!probe) GTEST_SKIP() << "no IPv6 loopback: " << probe.error().message();
  auto rcv = mustBind("[::1]:0");
  ASSERT_TRUE(rcv);
  auto to = *SockAddr::parse("[::1]:" + std::to_string(rcv->port()));
  // The route's MTU, as the kernel sees it.
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Connecting a UDP socket sends nothing; it fixes the route, which IPV6_MTU needs before it can
  // be read.
  ASSERT_EQ(::connect(fd, to.sa(), to.len), 0);
  int mtu = 0;
  socklen_t len = sizeof mtu;
  ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len), 0);
  ::close(fd);
  // Takes off the IPv6 header (40) and the UDP header (8): an MTU of 1500 leaves 1452 bytes of
  // payload.
  size_t fits = static_cast<size_t>(mtu) - 40 - 8;
  // UDP's 16-bit length counts its own 8-byte header, so 65535 - 8 = 65527 is the largest payload.
  // An MTU of 65536 gives 65488, and one byte more still fits under that.
  if (fits + 1 > 65527) GTEST_SKIP() << "loopback MTU " << mtu << " is above any datagram";

  auto dual = UdpSocket::listen(0);
  ASSERT_TRUE(dual);
  for (UdpSocket* s : {probe->get(), dual->get()}) {
    SCOPED_TRACE(s->dualStack() ? "dual-stack" : "IPv6");
    std::string big(fits, 'b');
    ASSERT_TRUE(s->sendTo(big.data(), big.size(), to));
    // Also empties the receiver, so the second socket's round starts with nothing queued.
    auto got = recvAll(*rcv, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first.size(), fits);
    big.push_back('b');
    auto r = s->sendTo(big.data(), big.size(), to);
    EXPECT_FALSE(r) << "a datagram over the MTU was sent (fragmented)";
  }
}

TEST(Udp, WaitEndsAtDeadlineAndAtClose) {
  auto s = mustBind("127.0.0.1:0");
  ASSERT_TRUE(s);
  auto start = Clock::now();
  auto r = s->waitReadable(Clock::now() + 50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().message();
  // Slightly under the 50 ms asked for, to allow for timer rounding.
  EXPECT_GE(Clock::now() - start, 45ms);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    s->close();
  });
  // With no deadline, only the close from the other thread can end this wait.
  r = s->waitReadable(std::nullopt);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed)) << r.error().message();
  // A closed socket reports errClosed even for a null, zero-length buffer.
  auto rr = s->recv(nullptr, 0);
  ASSERT_FALSE(rr);
  EXPECT_TRUE(rr.error().is(errClosed));
}

}  // namespace
}  // namespace qm
