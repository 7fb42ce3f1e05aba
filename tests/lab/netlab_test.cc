// The lab itself: hosts on one bridge reach each other, and the namespaces go
// away with the lab.
#include "tests/lab/netlab.h"

#include <gtest/gtest.h>

#include "platform/io/tcp.h"

namespace qm::lab {
namespace {

TEST(NetLab, HostsTalkAcrossTheBridgeAndNamespacesAreRemoved) {
  if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> names;
  {
    auto lab = Lab::create(2);
    ASSERT_TRUE(lab) << lab.error().message();
    names = {(*lab)->bridgeNs(), (*lab)->ns(0), (*lab)->ns(1)};

    // A listener made inside host 0 is reachable from host 1 at host 0's
    // address, and sees host 1's address as the peer.
    std::unique_ptr<TcpListener> ln;
    ASSERT_TRUE((*lab)->inHost(0, [&] {
      auto l = TcpListener::listen((*lab)->ip(0), 0);
      ASSERT_TRUE(l) << l.error().message();
      ln = std::move(*l);
    }));
    std::string peer;
    std::thread acc([&] {
      auto c = ln->accept();
      if (c) peer = SockAddr::parse((*c)->remoteAddr())->ip();
    });
    ASSERT_TRUE((*lab)->inHost(1, [&] {
      auto c = dialTCP((*lab)->ip(0) + ":" + std::to_string(ln->port()), 3s);
      EXPECT_TRUE(c) << c.error().message();
    }));
    acc.join();
    EXPECT_EQ(peer, (*lab)->ip(1));

    // Host addresses do not exist outside the lab.
    auto hostAddrs = run({"ip", "-4", "addr", "show"});
    ASSERT_TRUE(hostAddrs);
    EXPECT_EQ(hostAddrs->find("10.77.1."), std::string::npos);
  }
  auto list = run({"ip", "netns", "list"});
  ASSERT_TRUE(list);
  for (auto& n : names) EXPECT_EQ(list->find(n), std::string::npos) << n << " left behind";
}

}  // namespace
}  // namespace qm::lab
