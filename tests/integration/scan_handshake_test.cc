// A folder's scan walks without the locks a new link needs: the TLS handshake
// (whose peer check asks the engine's trust rule) and the first state on the
// control channel complete while a scan is stopped part way through its walk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "tests/integration/engines.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

TEST(ScanHandshake, LinkCompletesWhileAScanIsStoppedPartWay) {
  Sandbox sb;
  Node a = makeNode(sb, "alpha");
  Node b = makeNode(sb, "beta");
  shareAccount({&a, &b});
  std::string dir = sb.sub("a-docs");
  for (int i = 0; i < 400; ++i) sb.write(fmt::format("a-docs/d{}/f{:03}", i / 100, i), "x");

  std::promise<void> paused, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> once{false};
  a.eng->folderOptions = [&](FolderOptions& o) {
    o.walkHook = [&](const std::string& d) {
      if (d != "d2" || once.exchange(true)) return;
      paused.set_value();
      resumed.wait_for(20s);
    };
  };
  ASSERT_TRUE(a.eng->Start());
  ASSERT_TRUE(b.eng->Start());
  auto added = std::async(std::launch::async, [&] { return a.eng->AddFolder("docs", "Docs", dir, "Docs", false); });
  ASSERT_EQ(paused.get_future().wait_for(10s), std::future_status::ready) << "the scan never reached d2";

  auto t0 = std::chrono::steady_clock::now();
  link(b, a);  // beta dials: alpha's trust rule checks beta inside the handshake
  bool stateArrived = waitFor(
      [&] {
        auto v = b.eng->peerView(a.id->ID);
        return v && v->state && !v->state->Folders.empty();
      },
      5s);
  auto took = std::chrono::steady_clock::now() - t0;
  bool stillPaused = resumed.wait_for(0s) != std::future_status::ready;
  resume.set_value();
  ASSERT_TRUE(added.get());
  EXPECT_TRUE(stillPaused);
  EXPECT_TRUE(stateArrived) << "alpha's state did not reach beta while its scan was stopped";
  EXPECT_LT(took, 2s) << "the link waited for the scan";
  a.eng->Stop();
  b.eng->Stop();
}

}  // namespace
}  // namespace qm::test
