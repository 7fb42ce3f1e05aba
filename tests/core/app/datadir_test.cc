#include "core/app/datadir.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/app/changed.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

TEST(DataDir, MigrateLogNeverOverwrites) {
  test::Sandbox box;
  box.write("qmplus.log", "old log");
  box.write("qmplus.log.1", "old log 1");
  box.write("qmplus.log.old", "old rotated");
  box.write("quillmere.log.1", "new log 1");
  MigrateLog(box.path());
  EXPECT_EQ(box.read("quillmere.log"), "old log");
  EXPECT_EQ(box.read("quillmere.log.1"), "new log 1");
  EXPECT_TRUE(pathExists(box.sub("qmplus.log.1")));
  EXPECT_EQ(box.read("quillmere.log.old"), "old rotated");
  MigrateLog(box.sub("missing"));  // nothing to do, no crash
}

TEST(DataDir, MoveDataDir) {
  test::Sandbox box;
  // Nothing at the old place: the new one is used.
  EXPECT_EQ(MoveDataDir(box.sub("none"), box.sub("new")), box.sub("new"));
  // The old one moves, with its parents made.
  box.write("old/config.json", "c");
  EXPECT_EQ(MoveDataDir(box.sub("old"), box.sub("a/b/new")), box.sub("a/b/new"));
  EXPECT_EQ(box.read("a/b/new/config.json"), "c");
  EXPECT_FALSE(pathExists(box.sub("old")));
  // Both exist: the new one wins and the old one is left alone.
  box.write("old2/x", "1");
  EXPECT_EQ(MoveDataDir(box.sub("old2"), box.sub("a/b/new")), box.sub("a/b/new"));
  EXPECT_TRUE(pathExists(box.sub("old2/x")));
  // The move fails (the new parent is a file): the old place stays in use.
  box.write("file", "");
  EXPECT_EQ(MoveDataDir(box.sub("old2"), box.sub("file/new")), box.sub("old2"));
}

TEST(ChangeSignal, BurstBecomesOneWakeUp) {
  ChangeSignal sig;
  EXPECT_FALSE(sig.WaitChanged(std::chrono::milliseconds(20)));
  sig.notify();
  sig.notify();
  sig.notify();
  EXPECT_TRUE(sig.WaitChanged(std::chrono::seconds(1)));
  EXPECT_FALSE(sig.WaitChanged(std::chrono::milliseconds(100)));

  // A change that arrives during the gathering pause is taken with the first.
  sig.gather = std::chrono::milliseconds(500);
  sig.notify();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sig.notify();
  });
  EXPECT_TRUE(sig.WaitChanged(std::chrono::seconds(1)));
  late.join();
  EXPECT_FALSE(sig.WaitChanged(std::chrono::milliseconds(100)));

  // A waiter blocked before the change is woken by it.
  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sig.notify();
  });
  EXPECT_TRUE(sig.WaitChanged(std::chrono::seconds(5)));
  notifier.join();
}

}  // namespace
}  // namespace qm
