/*
 * Exercises LAN discovery from the beacon text up to a working link between two nodes. The first
 * tests call plain functions for encoding, account tags and broadcast addresses. The receive tests
 * start the layer with its own beacons off, hand beacons to beaconRecv under a fake clock, and
 * read the outcome from lanAddr and from the dials FakeNode records. The last group uses real
 * sockets on loopback: a BeaconTap opens first to pick the UDP port, and the nodes then start on
 * that same port.
 */
#include "core/connect/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "platform/io/tcp.h"
#include "tests/lab/fake_mediator.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using test::FakeNode;

// --- beacons and tags -------------------------------------------------------

TEST(LanBeacon, EncodesKeysInOrderAndDecodesBack) {
  // The four values land in m, d, p and a. The test compares exact text, so a change of key order
  // or added whitespace fails here even if decode would still read it.
  lanBeacon b{"qmp1", "abcdefghijklmnop", 47781, "0123456789ab"};
  EXPECT_EQ(b.encode(), R"({"m":"qmp1","d":"abcdefghijklmnop","p":47781,"a":"0123456789ab"})");
  auto back = lanBeacon::decode(b.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->m, b.m);
  EXPECT_EQ(back->d, b.d);
  EXPECT_EQ(back->p, b.p);
  EXPECT_EQ(back->a, b.a);
}

TEST(LanBeacon, RejectsWhatIsNotABeacon) {
  // A wrongly typed key fails the whole decode instead of being converted: p as a string, p as
  // 1.5, and p as 18446744073709551615, which is 2^64 - 1 and does not fit a signed 64-bit
  // integer.
  for (const char* bad : {"", "not json", "[1,2]", R"("qmp1")", R"({"m":"qmp1","p":"47781"})",
                          R"({"m":"qmp1","p":1.5})", R"({"m":1,"p":5})", R"({"d":["x"],"p":5})",
                          R"({"m":"qmp1","p":18446744073709551615})"})
    EXPECT_FALSE(lanBeacon::decode(bad)) << bad;
  // Missing keys read as zero values; the receiver's rules then drop them.
  auto partial = lanBeacon::decode(R"({"m":"qmp1","x":true})");
  // The unknown key x must not fail the decode, so a beacon with additional keys can still be
  // read.
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->p, 0);
  EXPECT_EQ(partial->d, "");
}

TEST(AccountTag, IsTwelveHexDigitsStablePerAccount) {
  auto t = accountTag("acct-1");
  EXPECT_EQ(t.size(), 12u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  EXPECT_EQ(t, accountTag("acct-1"));
  EXPECT_NE(t, accountTag("acct-2"));
  EXPECT_NE(t, accountTag(""));
  // The tag travels in beacons as plain JSON, so the account name must not be readable in it.
  EXPECT_EQ(t.find("acct"), std::string::npos);
}

// --- broadcast targets ------------------------------------------------------

IPNet net4(std::vector<uint8_t> ip, std::vector<uint8_t> mask) { return IPNet{ip, mask, "eth0"}; }
std::vector<uint8_t> mapped(std::vector<uint8_t> v4) {
  std::vector<uint8_t> v(10, 0);
  v.push_back(0xff);
  v.push_back(0xff);
  v.insert(v.end(), v4.begin(), v4.end());
  return v;
}
// Widens a 4-byte mask to match a mapped address by putting twelve 0xff bytes in front, so the /24
// in the table covers the same host bits in 16-byte form.
std::vector<uint8_t> mask16(std::vector<uint8_t> last4) {
  std::vector<uint8_t> v(12, 0xff);
  v.insert(v.end(), last4.begin(), last4.end());
  return v;
}

TEST(BroadcastTargets, OneInterfaceAddressEach) {
  struct Case {
    const char* name;
    IPNet net;
    std::vector<std::string> want;
  };
  // Bytes for fd00::1. It is a private address, but IPv6 has no broadcast, so no target is
  // expected.
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  v6[15] = 1;
  // An empty list means the interface is passed over: loopback, public and shared addresses, IPv6,
  // and a mask whose length fits no address form.
  const Case cases[] = {
      {"home /24", net4({192, 168, 1, 20}, {255, 255, 255, 0}), {"192.168.1.255"}},
      {"ten /8", net4({10, 1, 2, 3}, {255, 0, 0, 0}), {"10.255.255.255"}},
      {"odd /20", net4({172, 16, 33, 7}, {255, 255, 240, 0}), {"172.16.47.255"}},
      {"link-local /16", net4({169, 254, 3, 4}, {255, 255, 0, 0}), {"169.254.255.255"}},
      {"host /32", net4({192, 168, 5, 5}, {255, 255, 255, 255}), {"192.168.5.5"}},
      {"mapped ip, 16-byte mask", IPNet{mapped({192, 168, 7, 9}), mask16({255, 255, 255, 0}), ""}, {"192.168.7.255"}},
      {"4-byte ip, 16-byte mask", net4({10, 0, 0, 9}, mask16({255, 255, 0, 0})), {"10.0.255.255"}},
      {"loopback", net4({127, 0, 0, 1}, {255, 0, 0, 0}), {}},
      {"public", net4({8, 8, 8, 8}, {255, 255, 255, 0}), {}},
      {"shared address space", net4({100, 64, 1, 2}, {255, 192, 0, 0}), {}},
      {"ipv6", IPNet{v6, std::vector<uint8_t>(16, 0xff), ""}, {}},
      {"mask of 3 bytes", net4({192, 168, 1, 20}, {255, 255, 255}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(broadcastTargets({c.net}), c.want) << c.name;
}

TEST(BroadcastTargets, ListsEachTargetOnceInOrderFound) {
  std::vector<IPNet> nets = {
      net4({192, 168, 1, 20}, {255, 255, 255, 0}), net4({127, 0, 0, 1}, {255, 0, 0, 0}),
      net4({10, 0, 0, 5}, {255, 255, 255, 0}), net4({192, 168, 1, 30}, {255, 255, 255, 0}),
  };
  EXPECT_EQ(broadcastTargets(nets), (std::vector<std::string>{"192.168.1.255", "10.0.0.255"}));
}

TEST(InterfaceAddrs, IncludesLoopbackWithItsMask) {
  auto nets = interfaceAddrs();
  ASSERT_TRUE(nets) << nets.error().message();
  bool lo = false;
  for (auto& n : *nets) {
    EXPECT_EQ(n.IP.size(), n.Mask.size());
    if (n.IP == std::vector<uint8_t>{127, 0, 0, 1}) {
      lo = true;
      EXPECT_EQ(n.Mask, (std::vector<uint8_t>{255, 0, 0, 0}));
    }
  }
  EXPECT_TRUE(lo);
}

// --- receiving beacons and deciding to dial ---------------------------------

// A settable clock shared with the layer under test.
struct FakeClock {
  // Held by shared pointer so that copies of the clock and the functions made by fn() see one
  // offset, and atomic so that it can be moved forward while the layer reads it from another
  // thread.
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);
  TimePoint base = Clock::now();
  // Captures the pointer and the base by value. The returned function therefore outlives this
  // object and still follows later calls to advance().
  std::function<TimePoint()> fn() const {
    return [o = offset, b = base] { return b + std::chrono::nanoseconds(o->load()); };
  }
  void advance(Duration d) { *offset += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

// Options for the tests that hand in beacons themselves: a loopback listener on a free port,
// NoLANBeacons set, and time taken from the given clock so that waits need no real seconds.
LanOptions quiet(const FakeClock& clock) {
  LanOptions o;
  o.LANHost = "127.0.0.1";
  o.AnyPorts = true;
  o.NoLANBeacons = true;
  o.now = clock.fn();
  return o;
}

// Takes the port as a signed 64-bit value so that a test can encode ports no socket could have,
// such as 70000 or -5.
std::string beaconFrom(const std::string& id, int64_t port, const std::string& tag) {
  return lanBeacon{"qmp1", id, port, tag}.encode();
}

TEST(LanReceive, DropsEveryBeaconThatBreaksARule) {
  FakeNode me;
  me.recordDialsOnly(true);
  const std::string peer(17, 'z');  // above every real ID, so dialled at once
  const std::string longID(65, 'b');
  me.knowID(peer);
  // Both IDs are on the device list, so the 65-byte one is dropped for its length and not for
  // being unknown.
  me.knowID(longID);
  FakeClock clock;
  auto n = startLAN(me, quiet(clock));
  ASSERT_TRUE(n) << n.error().message();
  const std::string tag = me.accountTag();

  struct Case {
    const char* name;
    std::string src;
    std::string data;
  };
  // Each entry departs from the valid beacon at the end of the test in one respect. They all go to
  // the same layer, so a sighting kept by mistake also shows up in the entries after it.
  const Case drops[] = {
      {"public source", "8.8.8.8", beaconFrom(peer, 4000, tag)},
      {"shared address space source", "100.64.1.2", beaconFrom(peer, 4000, tag)},
      {"not json", "192.168.1.7", "qmp1 " + peer},
      {"bad mark", "192.168.1.7", lanBeacon{"qmp2", peer, 4000, tag}.encode()},
      {"own id", "192.168.1.7", beaconFrom(me.ID(), 4000, tag)},
      {"port 0", "192.168.1.7", beaconFrom(peer, 0, tag)},
      {"port 70000", "192.168.1.7", beaconFrom(peer, 70000, tag)},
      {"negative port", "192.168.1.7", beaconFrom(peer, -5, tag)},
      {"id of 65 bytes", "192.168.1.7", beaconFrom(longID, 4000, tag)},
      {"other account", "192.168.1.7", beaconFrom(peer, 4000, accountTag("acct-2"))},
      {"not on the device list", "192.168.1.7", beaconFrom("cccccccccccccccc", 4000, tag)},
  };
  for (const auto& c : drops) {
    (*n)->beaconRecv(c.src, c.data);
    EXPECT_EQ((*n)->lanAddr(peer), "") << c.name;
    EXPECT_EQ((*n)->lanAddr(longID), "") << c.name;
  }
  // Covers the entries with this device's own ID and the unlisted ID as well, which the lanAddr
  // lookups above do not ask about.
  EXPECT_TRUE(me.dials().empty());

  // The same beacon, valid, from a LAN source is taken and dialled.
  (*n)->beaconRecv("192.168.1.7", beaconFrom(peer, 4000, tag));
  // The address joins the IP the datagram came from with the port named inside the beacon.
  EXPECT_EQ((*n)->lanAddr(peer), "192.168.1.7:4000");
  ASSERT_TRUE(me.waitDials(1, 5s));
  EXPECT_EQ(me.dials(), std::vector<std::string>{"192.168.1.7:4000"});
  (*n)->close();
}

// Fake time runs 0, 3, 4.001, 10.001, 20.001, 34.001 and 35.001 s. The expected dials are `high`
// at 0 and 10.001 s and `low` at 4.001 s, three in all.
TEST(LanReceive, HigherIDHoldsBackRetriesWaitAndSightingsExpire) {
  FakeNode me;
  me.recordDialsOnly(true);
  // One peer sorts below this device's ID, the other above it.
  const std::string low = "0000000000000000", high = "zzzzzzzzzzzzzzzz";
  me.knowID(low);
  me.knowID(high);
  FakeClock clock;
  auto n = startLAN(me, quiet(clock));
  ASSERT_TRUE(n);
  const std::string tag = me.accountTag();
  // Counts the recorded dials to one address, so a dial to a peer's old address is told apart from
  // one to its new address.
  auto count = [&](const std::string& addr) {
    auto d = me.dials();
    return std::count(d.begin(), d.end(), addr);
  };

  // This device is higher than `low`: it waits 4 s after first sighting.
  (*n)->beaconRecv("10.0.0.2", beaconFrom(low, 5000, tag));
  // And lower than `high`: it dials at once.
  (*n)->beaconRecv("10.0.0.3", beaconFrom(high, 5000, tag));
  ASSERT_TRUE(me.waitDials(1, 5s));
  EXPECT_EQ(count("10.0.0.3:5000"), 1);
  EXPECT_EQ(count("10.0.0.2:5000"), 0);

  // At 3 s neither peer is due: `low` has one second of its hold-back left, and `high` was tried 3
  // s ago.
  clock.advance(3s);
  (*n)->beaconRecv("10.0.0.2", beaconFrom(low, 5000, tag));
  (*n)->beaconRecv("10.0.0.3", beaconFrom(high, 5000, tag));  // within 5 s of the last try
  // The clock now stands at 4.001 s, just past the 4 s hold-back counted from the first sighting.
  // The beacon at 3 s must not have restarted that count.
  clock.advance(1s + 1ms);
  (*n)->beaconRecv("10.0.0.2", beaconFrom(low, 5000, tag));
  ASSERT_TRUE(me.waitDials(2, 5s));
  EXPECT_EQ(count("10.0.0.2:5000"), 1);
  EXPECT_EQ(count("10.0.0.3:5000"), 1);

  // A peer that moves gets a fresh first sighting: the hold-back starts again.
  clock.advance(6s);
  (*n)->beaconRecv("10.0.0.9", beaconFrom(low, 5000, tag));
  // The new address replaces the old one at once, even though dialling it is held back.
  EXPECT_EQ((*n)->lanAddr(low), "10.0.0.9:5000");
  // Past the retry wait, the lower peer is tried again.
  (*n)->beaconRecv("10.0.0.3", beaconFrom(high, 5000, tag));
  ASSERT_TRUE(me.waitDials(3, 5s));
  // At 10.001 s the new address of `low` has only just been seen, so it gets no dial, while the
  // last try of `high` is over 5 s old.
  EXPECT_EQ(count("10.0.0.9:5000"), 0);
  EXPECT_EQ(count("10.0.0.3:5000"), 2);

  // A direct link stops LAN dials.
  me.pretendDirectLink(low);
  // Ten seconds after the move the 4 s hold-back of `low` is long over, so only the direct link
  // can be what prevents the dial.
  clock.advance(10s);
  (*n)->beaconRecv("10.0.0.9", beaconFrom(low, 5000, tag));
  // lanAddr is empty 15 s after the last beacon, though the sighting stays.
  clock.advance(14s);
  // The last beacon of `high` came at 10.001 s and is 24 s old by now. That of `low` came at
  // 20.001 s and is 14 s old, one second inside the limit.
  EXPECT_EQ((*n)->lanAddr(high), "");
  EXPECT_EQ((*n)->lanAddr(low), "10.0.0.9:5000");
  // Brings the age of the last beacon from `low` to exactly 15 s, which already counts as expired.
  clock.advance(1s);
  EXPECT_EQ((*n)->lanAddr(low), "");
  (*n)->maybeDial(high);  // stale sighting: no dial
  (*n)->close();
  EXPECT_EQ(me.dials().size(), 3u);
}

// --- the listener and beacons on loopback -----------------------------------

// A UDP socket sharing a free port with the layer (both use reuseAddr), so a
// test can listen to beacons broadcast on the loopback network.
struct BeaconTap {
  int fd = -1;
  uint16_t port = 0;
  BeaconTap() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Reuse has to be set before bind; otherwise the layer could not bind the same port
    // afterwards.
    EXPECT_TRUE(reuseAddr(fd));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // bind was given port 0, so the kernel chose one. Reading the address back is how the tap
    // learns which port to hand to the nodes.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BeaconTap() { ::close(fd); }
  // Takes one datagram per call. The result is empty on a timeout or a failed read, and also when
  // the datagram does not decode; it does not go on to the next one.
  std::optional<lanBeacon> next(Duration timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) != 1)
      return std::nullopt;
    char buf[kMaxBeacon];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return lanBeacon::decode(std::string_view(buf, n));
  }
};

LanOptions loopback(uint16_t beaconPort) {
  LanOptions o;
  o.LANHost = "127.0.0.1";
  o.BeaconPort = beaconPort;
  o.beaconTargets = [] { return std::vector<std::string>{"127.255.255.255"}; };
  return o;
}

TEST(LanListen, FallsBackToAFreePortAndBeaconsCarryIt) {
  auto taken = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  BeaconTap tap;
  FakeNode me;
  auto o = loopback(tap.port);
  // Asks for a port that `taken` holds open for the whole test, so the layer has to settle for
  // another.
  o.LANPort = (*taken)->port();
  auto n = startLAN(me, o);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_NE((*n)->port(), (*taken)->port());
  EXPECT_NE((*n)->port(), 0);
  ASSERT_TRUE((*n)->beaconsOn());
  auto b = tap.next(5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->m, "qmp1");
  EXPECT_EQ(b->d, me.ID());
  // Peers dial the port in the beacon, so it must be the one really opened and not the configured
  // one.
  EXPECT_EQ(b->p, (*n)->port());
  EXPECT_EQ(b->a, me.accountTag());
}

TEST(LanListen, FailsWhenNoPortCanBeOpened) {
  FakeNode me;
  LanOptions o;
  o.LANHost = "192.0.2.1";  // not an address of this host: binding fails, nothing is sent
  o.NoLANBeacons = true;
  auto n = startLAN(me, o);
  ASSERT_FALSE(n);
  // rfind with position 0 tests for a prefix. The system's own reason follows it and is left
  // unchecked.
  EXPECT_EQ(n.error().message().rfind("cannot open a network port: ", 0), 0u) << n.error().message();
}

TEST(LanListen, BeaconPortInUseLeavesTCPWorking) {
  // A socket without address reuse keeps the beacon port to itself.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  FakeNode me;
  auto o = loopback(ntohs(a.sin_port));
  o.AnyPorts = true;
  // The socket above must stay open until startLAN returns, as that call is where the beacon port
  // is tried. Failing to get it shows in beaconsOn() and not as an error from startLAN.
  auto n = startLAN(me, o);
  ::close(fd);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_FALSE((*n)->beaconsOn());
  EXPECT_TRUE(dialTCP("127.0.0.1:" + std::to_string((*n)->port()), 2s));
}

TEST(LanListen, ForceRelayOnlyClosesEveryInboundConnection) {
  FakeNode a, b;
  // Both nodes know each other, so a missing link cannot be put down to an unknown device.
  a.know(b.identity());
  b.know(a.identity());
  LanOptions o;
  o.LANHost = "127.0.0.1";
  o.AnyPorts = true;
  o.NoLANBeacons = true;
  o.ForceRelayOnly = true;
  auto n = startLAN(a, o);
  ASSERT_TRUE(n);
  auto addr = "127.0.0.1:" + std::to_string((*n)->port());
  auto c = dialTCP(addr, 2s);
  ASSERT_TRUE(c);
  (*c)->setReadDeadline(Clock::now() + 10s);
  char x;
  // The kernel completes the TCP connect before the layer sees it, so the refusal appears as end
  // of stream on the first read.
  auto r = (*c)->read(&x, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errEOF)) << r.error().message();
  // A real dial fails too, and no link appears on either side.
  EXPECT_FALSE(b.dialTCP(addr, a.ID(), 3s));
  EXPECT_FALSE(a.link(b.ID()));
  EXPECT_FALSE(b.link(a.ID()));
}

TEST(LanListen, CloseCutsHandshakesInProgress) {
  FakeNode me;
  LanOptions o;
  o.LANHost = "127.0.0.1";
  o.AnyPorts = true;
  o.NoLANBeacons = true;
  auto n = startLAN(me, o);
  ASSERT_TRUE(n);
  // A client that connects and never speaks TLS.
  auto c = dialTCP("127.0.0.1:" + std::to_string((*n)->port()), 2s);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(100ms);  // let the accept loop take it
  (*n)->close();
  (*c)->setReadDeadline(Clock::now() + 10s);
  char buf[512];
  Result<size_t> r = (*c)->read(buf, sizeof buf);
  while (r) r = (*c)->read(buf, sizeof buf);  // skip any handshake bytes
  // Getting the read deadline here instead would mean that close() left the socket of the
  // unfinished handshake open.
  EXPECT_TRUE(r.error().is(errEOF)) << r.error().message();
  // The listener is gone.
  EXPECT_FALSE(dialTCP("127.0.0.1:" + std::to_string((*n)->port()), 2s));
}

TEST(LanLink, TwoNodesOnLoopbackFindEachOtherAndLink) {
  BeaconTap tap;  // holds the shared beacon port for the test
  // The third node is known to `a` and knows `a` in turn, so the account is what keeps the two
  // apart.
  FakeNode a, b, other("acct-2");
  a.know(b.identity());
  b.know(a.identity());
  a.know(other.identity());
  other.know(a.identity());
  auto o = loopback(tap.port);
  o.AnyPorts = true;
  auto na = startLAN(a, o);
  auto nb = startLAN(b, o);
  auto nother = startLAN(other, o);
  ASSERT_TRUE(na && nb && nother);

  auto la = a.waitLink(b.ID(), 20s);
  auto lb = b.waitLink(a.ID(), 20s);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->Path().String().rfind("lan tcp 127.0.0.1:", 0), 0u) << la->Path().String();
  EXPECT_EQ(lb->Path().Kind, "lan");
  EXPECT_EQ(lb->Path().Net, "tcp");
  // Within a beacon round each side has the other's beacon with its real port.
  std::this_thread::sleep_for(kBeaconEvery + 500ms);
  EXPECT_EQ((*na)->lanAddr(b.ID()), "127.0.0.1:" + std::to_string((*nb)->port()));
  EXPECT_EQ((*nb)->lanAddr(a.ID()), "127.0.0.1:" + std::to_string((*na)->port()));
  // The device of another account is never dialled, nor does it dial.
  for (auto& d : a.dials()) EXPECT_NE(d, "127.0.0.1:" + std::to_string((*nother)->port()));
  EXPECT_TRUE(other.dials().empty());
  EXPECT_EQ((*na)->lanAddr(other.ID()), "");
}

}  // namespace
}  // namespace qm
