// The stop signals: the first quits through the main loop (so shutdown saves
// everything) and gives both signals their default action back, so that a
// second one ends a stop that hangs.
#include <signal.h>

#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(Signals, FirstQuitsAndRestoresTheDefaultAction) {
  Gui g(fixture("signedout.json"));
  bool sent = false;
  EXPECT_TRUE(g.runUntilQuit([&] {
    // Watched while running: neither would end the process by itself.
    EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
    EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
    sent = true;
    kill(getpid(), SIGTERM);
  }, std::chrono::seconds(10)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  std::string log = g.data.read("quillmere.log");
  size_t said = log.find("terminated received; quitting"), stopped = log.find("Quillmere stopped");
  ASSERT_NE(said, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(said, stopped);
}

}  // namespace
}  // namespace qm::gui::test
