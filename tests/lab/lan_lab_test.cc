// LAN discovery between hosts: each device runs in its own network namespace
// on one bridge, with the default ports and real broadcast beacons.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/connect/lan.h"
#include "platform/io/tcp.h"
#include "tests/lab/fake_mediator.h"
#include "tests/lab/netlab.h"

namespace qm::lab {
namespace {

using test::FakeNode;

// A macro rather than a function because GTEST_SKIP returns from the function it stands in: inside
// a helper it would leave only the helper, and the test would run on.
#define NEED_LAB()                                                   \
  do {                                                               \
    if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Runs startLAN inside the host's namespace and carries the node out through the captured n. A
// failure is recorded with EXPECT and leaves n null, so callers must assert the result before
// using it.
std::unique_ptr<lanNet> startIn(Lab& lab, int host, FakeNode& node, LanOptions o = {}) {
  std::unique_ptr<lanNet> n;
  auto s = lab.inHost(host, [&] {
    auto r = startLAN(node, o);
    EXPECT_TRUE(r) << r.error().message();
    if (r) n = std::move(*r);
  });
  EXPECT_TRUE(s) << s.error().message();
  return n;
}

bool dialled(FakeNode& n, const std::string& ip) {
  for (auto& d : n.dials())
    if (d.rfind(ip + ":", 0) == 0) return true;
  return false;
}

TEST(LanLab, DevicesOfOneAccountLinkAndOthersAreNeverDialled) {
  NEED_LAB();
  auto lab = Lab::create(4);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  FakeNode a, b, otherAccount("acct-other"), unlisted;
  a.know(b.identity());
  b.know(a.identity());
  // Listed by a, but of another account: its tag differs.
  a.know(otherAccount.identity());
  // Listed both ways, so only the account tag can keep these two apart.
  otherAccount.know(a.identity());
  // Of the account, but on nobody's list; it lists them.
  unlisted.know(a.identity());
  unlisted.know(b.identity());

  auto na = startIn(l, 0, a);
  auto nb = startIn(l, 1, b);
  auto nc = startIn(l, 2, otherAccount);
  auto nd = startIn(l, 3, unlisted);
  ASSERT_TRUE(na && nb && nc && nd);
  // The addresses expected below spell out 47781, so they hold only if the default port was really
  // bound.
  EXPECT_EQ(na->port(), kDefaultLANPort);

  auto la = a.waitLink(b.ID(), 20s);
  auto lb = b.waitLink(a.ID(), 20s);
  ASSERT_TRUE(la && lb);
  // The lower ID dials at once, so its link names the peer's listening port.
  bool aDials = a.ID() < b.ID();
  auto& dialler = aDials ? la : lb;
  auto& acceptor = aDials ? lb : la;
  EXPECT_EQ(dialler->Path().String(), "lan tcp " + l.ip(aDials ? 1 : 0) + ":47781");
  // The acceptor sees the dialler's outgoing port, which the system picks, so only the address up
  // to the colon is compared.
  EXPECT_EQ(acceptor->Path().String().rfind("lan tcp " + l.ip(aDials ? 0 : 1) + ":", 0), 0u)
      << acceptor->Path().String();
  EXPECT_EQ(dialler->Initiator(), aDials ? a.ID() : b.ID());
  EXPECT_EQ(acceptor->Initiator(), dialler->Initiator());
  // One ID at both ends shows that they hold the same link, not one dialled from each side.
  EXPECT_EQ(la->ID(), lb->ID());

  // Another beacon round: every device has heard every other by now.
  std::this_thread::sleep_for(kBeaconEvery + 1s);
  EXPECT_EQ(a.link(b.ID())->ID(), la->ID()) << "the link was replaced";
  EXPECT_EQ(na->lanAddr(b.ID()), l.ip(1) + ":47781");
  for (FakeNode* n : {&a, &b}) {
    EXPECT_FALSE(dialled(*n, l.ip(2))) << "dialled the other account";
    EXPECT_FALSE(dialled(*n, l.ip(3))) << "dialled a device not on the list";
  }
  EXPECT_EQ(na->lanAddr(otherAccount.ID()), "");
  EXPECT_EQ(na->lanAddr(unlisted.ID()), "");
  EXPECT_TRUE(otherAccount.dials().empty());
  // unlisted does list a and b, so a missing dial from them is not enough: neither may hold a link
  // that it opened either.
  EXPECT_FALSE(a.link(unlisted.ID()));
  EXPECT_FALSE(b.link(unlisted.ID()));
}

TEST(LanLab, TakenPortFallsBackAndPeersDialThePortReallyBound) {
  NEED_LAB();
  auto lab = Lab::create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  // Declared outside the lambda so that the listener holds the port until the test ends; released
  // earlier, it would let a bind the default.
  std::unique_ptr<TcpListener> squatter;
  ASSERT_TRUE(l.inHost(0, [&] {
    auto s = TcpListener::listen("", kDefaultLANPort);
    ASSERT_TRUE(s) << s.error().message();
    squatter = std::move(*s);
  }));
  FakeNode a, b;
  a.know(b.identity());
  b.know(a.identity());
  auto na = startIn(l, 0, a);
  auto nb = startIn(l, 1, b);
  ASSERT_TRUE(na && nb);
  // Without a real fallback the rest would prove nothing. This also stops the test if the listener
  // above failed, since an ASSERT in the lambda leaves only the lambda.
  ASSERT_NE(na->port(), kDefaultLANPort);

  ASSERT_TRUE(a.waitLink(b.ID(), 20s));
  ASSERT_TRUE(b.waitLink(a.ID(), 20s));
  // The link may have come from either side's dial, so wait out a full beacon round for b to hear
  // the port a announces.
  std::this_thread::sleep_for(kBeaconEvery + 1s);
  EXPECT_EQ(nb->lanAddr(a.ID()), l.ip(0) + ":" + std::to_string(na->port()));
  for (auto& d : b.dials()) EXPECT_NE(d, l.ip(0) + ":47781");
}

TEST(LanLab, MalformedAndForeignBeaconsOnTheWireAreDropped) {
  NEED_LAB();
  auto lab = Lab::create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Lab& l = **lab;
  FakeNode a;
  a.recordDialsOnly(true);
  const std::string peer(17, 'z');  // above a's ID: a dials it at once
  a.knowID(peer);
  LanOptions o;
  o.NoLANBeacons = false;
  auto na = startIn(l, 0, a, o);
  ASSERT_TRUE(na && na->beaconsOn());

  const std::string tag = a.accountTag();
  struct Case {
    const char* name;
    std::string data;
  };
  // Each beacon with a usable port has its own, so a wrongly accepted one can be told by the port
  // in a's dials. 70000 does not fit in 16 bits: cut down it would show up as 70000 - 65536 =
  // 4464.
  const Case bad[] = {
      {"bad mark", lanBeacon{"qmp0", peer, 4001, tag}.encode()},
      {"port 0", lanBeacon{"qmp1", peer, 0, tag}.encode()},
      {"port 70000", lanBeacon{"qmp1", peer, 70000, tag}.encode()},
      {"receiver's own ID", lanBeacon{"qmp1", a.ID(), 4002, tag}.encode()},
      {"other account", lanBeacon{"qmp1", peer, 4003, accountTag("acct-other")}.encode()},
      {"not on the list", lanBeacon{"qmp1", std::string(16, 'y'), 4004, tag}.encode()},
      {"not a beacon", "hello"},
  };
  // Sent from host 1 because a beacon carries no address: a has to take it from the packet's
  // source, hence l.ip(1) in the checks below.
  ASSERT_TRUE(l.inHost(1, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Without this option Linux refuses a sendto to a broadcast address with EACCES.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDefaultBeaconPort);
    inet_pton(AF_INET, "10.77.1.255", &to.sin_addr);
    auto send = [&](const std::string& d) {
      EXPECT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(d.size()));
    };
    for (const auto& c : bad) send(c.data);
    // A valid beacon last: once it is dialled, every earlier one was seen.
    send(lanBeacon{"qmp1", peer, 4009, tag}.encode());
    ::close(fd);
  }));
  ASSERT_TRUE(a.waitDials(1, 10s));
  // Leaves time for a wrong extra dial to be recorded before the list is compared.
  std::this_thread::sleep_for(200ms);
  // Comparing the whole list rules out both a dial for a bad beacon and a second dial for the good
  // one.
  EXPECT_EQ(a.dials(), std::vector<std::string>{l.ip(1) + ":4009"});
  EXPECT_EQ(na->lanAddr(peer), l.ip(1) + ":4009");
}

}  // namespace
}  // namespace qm::lab
