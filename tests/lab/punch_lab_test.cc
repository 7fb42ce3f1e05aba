// Hole punching through real NAT routers (nftables) in the lab's internet,
// with coturn for STUN and quillmere-service carrying the signals; one
// qmnode per device. Each router's counters show what its device sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/lab/punch_sites.h"

namespace qm {
namespace {

using lab::PunchSites;
using lab::Site;

// Every probe a session may send from one side: priming and the ping
// phase to each target, plus the birthday method's share.
constexpr int kTargetsMax = 16;
constexpr int64_t kPingProbes = (2 + 9000 / 200 + 1) * kTargetsMax;
constexpr int64_t kHardProbes = 256 * 15;
constexpr int64_t kEasyProbes = 2048;

class PunchLab : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = lab::TwoSites::needs(); !why.empty()) GTEST_SKIP() << why;
  }
  static bool haveNAT64() { return access("/usr/sbin/tayga", X_OK) == 0 && access("/usr/sbin/dnsmasq", X_OK) == 0; }
  std::unique_ptr<PunchSites> sites(Site a, Site b) {
    auto s = std::make_unique<PunchSites>(box_.path(), a, b);
    auto st = s->setUp();
    EXPECT_TRUE(st) << st.error().message();
    return st ? std::move(s) : nullptr;
  }
  // Router i's probe counter: some probes, and no more than budget.
  static void probesWithin(PunchSites& s, int i, int64_t budget) {
    int64_t n = s.counter(i, "probes");
    std::printf("router %d forwarded %lld probes (budget %lld)\n", i, static_cast<long long>(n),
                static_cast<long long>(budget));
    EXPECT_GT(n, 0);
    EXPECT_LE(n, budget);
  }
  // Sessions both devices started (offers sent).
  static int sessions(PunchSites& s) { return s.count(0, "signal offer -> ") + s.count(1, "signal offer -> "); }
  test::Sandbox box_;
};

TEST_F(PunchLab, EasyAndEasyLinkInThePingPhase) {
  auto s = sites(Site::Easy, Site::Easy);
  ASSERT_TRUE(s);
  s->startBoth(40, {"--no-service-relay"});
  auto t0 = Clock::now();
  EXPECT_NE(s->linked(0, "direct quic", 25s), "") << s->log(0);
  EXPECT_NE(s->linked(1, "direct quic", 5s), "") << s->log(1);
  EXPECT_LT(Clock::now() - t0, 20s);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(s->count(i, "trying the birthday method"), 0);
    probesWithin(*s, i, kPingProbes * sessions(*s));
  }
  EXPECT_EQ(sessions(*s), 1);
  EXPECT_TRUE(s->arrives("hello", 10s));
}

TEST_F(PunchLab, DoubleNATLinksInThePingPhase) {
  auto s = sites(Site::Double, Site::Easy);
  ASSERT_TRUE(s);
  s->startBoth(40, {"--no-service-relay"});
  EXPECT_NE(s->linked(0, "direct quic", 25s), "") << s->log(0);
  EXPECT_NE(s->linked(1, "direct quic", 5s), "") << s->log(1);
  EXPECT_EQ(s->count(0, "trying the birthday method") + s->count(1, "trying the birthday method"), 0);
  EXPECT_TRUE(s->arrives("hello", 10s));
}

// Device 0 behind the hard NAT, device 1 behind the easy one.
TEST_F(PunchLab, EasyAndHardLinkByTheBirthdayMethod) {
  auto s = sites(Site::Hard, Site::Easy);
  ASSERT_TRUE(s);
  s->startBoth(55, {"--no-service-relay"});
  EXPECT_NE(s->linked(0, "direct quic", 50s), "") << s->log(0);
  // The easy side dialled the claimed socket: the link's remote is the hard
  // router's address.
  EXPECT_NE(s->linked(1, "direct quic " + s->publicIP(0) + ":", 5s), "") << s->log(1);
  EXPECT_EQ(s->count(0, "punch b: trying the birthday method as the hard side"), 1) << s->log(0);
  EXPECT_EQ(s->count(1, "punch a: trying the birthday method as the easy side"), 1) << s->log(1);
  std::smatch m;
  std::string l0 = s->log(0);
  ASSERT_TRUE(std::regex_search(l0, m, std::regex("punch b: ([0-9]+) birthday sockets open")));
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_LE(std::stoi(m[1]), 256);
  EXPECT_EQ(s->count(0, "birthday socket 0.0.0.0:"), 1) << "one socket claimed";
  probesWithin(*s, 0, kPingProbes + kHardProbes);
  probesWithin(*s, 1, kPingProbes + kEasyProbes);
  EXPECT_EQ(sessions(*s), 1);
  // The link outlives the session that made it.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(s->arrives("hello", 10s));
}

TEST_F(PunchLab, HardAndHardHaveNoDirectPathAndOpenNoSockets) {
  auto s = sites(Site::Hard, Site::Hard);
  ASSERT_TRUE(s);
  s->startBoth(30, {"--no-service-relay"});
  EXPECT_TRUE(s->loggedEither(": no direct path", 25s))
      << s->log(0) << s->log(1);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(s->count(i, "trying the birthday method"), 0);
    EXPECT_EQ(s->count(i, "birthday sockets open"), 0);
    probesWithin(*s, i, kPingProbes * sessions(*s));
  }
}

TEST_F(PunchLab, EasyAndHardWithoutTheBirthdayMethodHaveNoDirectPath) {
  auto s = sites(Site::Hard, Site::Easy);
  ASSERT_TRUE(s);
  s->startBoth(30, {"--no-service-relay", "--no-birthday"});
  EXPECT_TRUE(s->loggedEither(": no direct path", 25s))
      << s->log(0) << s->log(1);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(s->count(i, "trying the birthday method"), 0);
    EXPECT_EQ(s->count(i, "birthday sockets open"), 0);
  }
}

// Device 0 is IPv6-only behind NAT64, device 1 public on IPv4: the peer's
// IPv4 candidates are probed at their synthesized addresses, which link.
TEST_F(PunchLab, IPv6OnlySiteLinksToAnIPv4PeerThroughNAT64) {
  if (!haveNAT64()) GTEST_SKIP() << "tayga and dnsmasq are needed (scripts/setup installs them)";
  auto s = sites(Site::NAT64, Site::Public);
  ASSERT_TRUE(s);
  s->startBoth(40, {"--no-service-relay"});
  EXPECT_NE(s->linked(0, "direct quic [2001:db8:46::", 30s), "") << s->log(0) << s->log(1);
  EXPECT_NE(s->linked(1, "direct quic " + s->publicIP(0) + ":", 5s), "") << s->log(1);
  EXPECT_TRUE(s->arrives("hello", 10s));
}

// Device 0's router forwards no UDP: no probe gets through, the TCP
// candidates are dialled, and the service relay links the two.
TEST_F(PunchLab, UDPBlockedDialsTCPAndEndsOnTheServiceRelay) {
  auto s = sites(Site::Blocked, Site::Easy);
  ASSERT_TRUE(s);
  s->startBoth(50);
  EXPECT_TRUE(s->loggedEither(": no direct path", 30s))
      << s->log(0) << s->log(1);
  EXPECT_GT(s->counter(0, "tcpdials"), 0);
  EXPECT_GT(s->counter(1, "tcpdials"), 0);
  EXPECT_NE(s->linked(0, "relay via service", 30s), "") << s->log(0);
  EXPECT_TRUE(s->arrives("hello", 10s));
}

}  // namespace
}  // namespace qm
