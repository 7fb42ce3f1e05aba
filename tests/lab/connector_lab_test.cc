// The connector across real routers: A behind an easy NAT and B public,
// linked over QUIC. A's network changes (another subnet of its router, then
// another site) and B restarts; each time they are linked again by
// themselves and a file written on B arrives on A.
#include <gtest/gtest.h>

#include "tests/lab/two_sites.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

struct ConnectorLab : ::testing::Test {
  test::Sandbox sb;
  std::unique_ptr<lab::TwoSites> lab;

  void SetUp() override {
    if (auto why = lab::TwoSites::needs(); !why.empty()) GTEST_SKIP() << why;
    lab = std::make_unique<lab::TwoSites>(sb.path());
    auto st = lab->setUp();
    ASSERT_TRUE(st) << st.error().message();
  }
  void linkUp(std::vector<std::string> extra = {}) {
    std::string l = lab->linkUp(55, extra);
    ASSERT_NE(l.find("quic " + lab::Net::wanIP(0) + ":47782"), std::string::npos) << l << "\n" << lab->log(0);
    auto first = lab->arrives("first", 15s);
    ASSERT_TRUE(first) << lab->log(0);
    std::printf("linked: file across in %.2f s\n", secs(*first));
  }
};

TEST_F(ConnectorLab, NetworkChangesLinkAgain) {
  ASSERT_NO_FATAL_FAILURE(linkUp());
  ASSERT_TRUE(lab->moveSubnet(11, "10.0.1.2/24"));
  auto moved = lab->arrives("after-subnet", 20s);
  ASSERT_TRUE(moved) << lab->log(0);
  std::string l = lab->log(0);
  size_t first = l.find("network changed; trying every device again");
  EXPECT_NE(first, std::string::npos) << l;
  std::printf("another subnet: file across in %.2f s\n", secs(*moved));

  ASSERT_TRUE(lab->moveSite());
  auto site = lab->arrives("after-site", 20s);
  ASSERT_TRUE(site) << lab->log(0);
  std::printf("another site: file across in %.2f s\n", secs(*site));
  l = lab->log(0);
  EXPECT_NE(l.find("network changed; trying every device again", first + 1), std::string::npos) << l;
}

TEST_F(ConnectorLab, RestartedPublicPeerIsRedialled) {
  // Without the service relay, which could link them first and leave only
  // upgrades (which never redial the last address).
  ASSERT_NO_FATAL_FAILURE(linkUp({"--no-service-relay"}));
  lab->nodes[1].reset();  // SIGTERM: B closes its links
  std::this_thread::sleep_for(1s);
  lab->start(1, 55, {"--no-service-relay", "--no-punch"});
  std::string l = lab->quicLink(30s);
  EXPECT_NE(l.find("quic " + lab::Net::wanIP(0) + ":47782"), std::string::npos) << l << "\n" << lab->log(0);
  EXPECT_TRUE(lab->arrives("after-restart", 15s)) << lab->log(0);
}

}  // namespace
}  // namespace qm
