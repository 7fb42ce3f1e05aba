// The network watcher sees address changes in the namespace it was opened
// in, and closing it ends its thread.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/sync.h"
#include "platform/io/netwatch.h"
#include "tests/lab/netlab.h"

namespace qm::lab {
namespace {

TEST(NetWatch, ReportsAddressesAddedAndRemovedInItsNamespace) {
  if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto lab = Lab::create(1);
  ASSERT_TRUE(lab) << lab.error().message();
  std::mutex mu;
  NetChange seen;
  int calls = 0;
  Signal got;
  // Declared after all that the callback captures, so an early return from the test destroys the
  // watcher before them.
  std::unique_ptr<NetWatcher> w;
  ASSERT_TRUE((*lab)->inHost(0, [&] {
    auto r = NetWatcher::open(
        [&](const NetChange& c) {
          {
            // The callback runs outside the test's own flow, so the counters are shared under mu.
            std::lock_guard lk(mu);
            seen.addrAdded += c.addrAdded;
            seen.addrRemoved += c.addrRemoved;
            calls++;
          }
          got.notify();
        },
        std::chrono::milliseconds(50));
    ASSERT_TRUE(r) << r.error().message();
    w = std::move(*r);
  }));
  // A failed ASSERT inside the lambda leaves only the lambda, so the test must check here that it
  // has a watcher.
  ASSERT_TRUE(w);

  // Gives up after about 5 s, 50 waits of up to 100 ms, without reporting it; the checks after
  // each call decide. The predicate runs with mu held, so it must not lock it.
  auto waitUntil = [&](auto pred) {
    for (int i = 0; i < 50; i++) {
      {
        std::lock_guard lk(mu);
        if (pred()) return;
      }
      got.waitFor(std::chrono::milliseconds(100));
    }
  };

  ASSERT_TRUE((*lab)->addAddr(0, "10.77.9.5/24"));
  waitUntil([&] { return seen.addrAdded > 0; });
  {
    std::lock_guard lk(mu);
    EXPECT_GE(seen.addrAdded, 1);
    EXPECT_EQ(seen.addrRemoved, 0);
  }

  auto del = (*lab)->exec(0, {"ip", "addr", "del", "10.77.9.5/24", "dev", "eth0"});
  ASSERT_TRUE(del) << del.error().message();
  waitUntil([&] { return seen.addrRemoved > 0; });
  {
    std::lock_guard lk(mu);
    EXPECT_GE(seen.addrRemoved, 1);
  }

  // Changes in another namespace (the bridge's) are not this watcher's.
  int before;
  {
    std::lock_guard lk(mu);
    before = calls;
  }
  ASSERT_TRUE(run({"ip", "-n", (*lab)->bridgeNs(), "addr", "add", "10.77.8.1/24", "dev", "lo"}));
  // Nothing signals that no event will come, so the test allows 300 ms for a stray callback before
  // comparing counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, before);
  }

  EXPECT_TRUE(w->running());
  w->close();
  EXPECT_FALSE(w->running());
}

}  // namespace
}  // namespace qm::lab
