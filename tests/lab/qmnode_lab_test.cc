// Two qmnode processes, each in its own namespace with its own data
// directory, find each other, link, and sync a folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/connect/identity.h"
#include "platform/base/file.h"
#include "platform/base/json.h"
#include "tests/lab/netlab.h"
#include "tests/support/fixtures.h"

namespace qm::lab {
namespace {

// A running qmnode whose stdout is read line by line.
struct NodeProc {
  pid_t pid = -1;
  FILE* out = nullptr;
  NodeProc(const std::string& ns, const std::string& data, const std::vector<std::string>& extra = {}) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      ::close(p[0]);
      ::close(p[1]);
      std::vector<std::string> args = {"ip", "netns", "exec", ns, QMNODE_PATH, "--data", data, "--for", "60"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("ip", argv.data());
      _exit(127);
    }
    ::close(p[1]);
    out = fdopen(p[0], "r");
  }
  ~NodeProc() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
  // The next line starting with prefix; empty at end of output.
  std::string lineStarting(const std::string& prefix) {
    char buf[512];
    while (out && fgets(buf, sizeof buf, out)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
};

// Two data directories on one account, each with the other in its device
// cache.
struct Pair {
  test::Sandbox box;
  std::string dirs[2] = {box.sub("a"), box.sub("b")};
  Identity ids[2];

  void make() {
    for (int i = 0; i < 2; i++) {
      auto id = LoadIdentity(dirs[i]);
      ASSERT_TRUE(id) << id.error().message();
      ids[i] = *id;
    }
    for (int i = 0; i < 2; i++) {
      const Identity& other = ids[1 - i];
      Json cache = {{"devices", Json::array({{{"id", other.ID}, {"name", "other"}, {"pub", PubString(other.Pub)}}})}};
      ASSERT_TRUE(writeFileAtomic(joinPath(dirs[i], "peers.json"), cache.dump(1)));
      Json cfg = {{"account", {{"id", "acct-lab"}}}};
      ASSERT_TRUE(writeFileAtomic(joinPath(dirs[i], "config.json"), cfg.dump(2)));
    }
  }
};

std::string contentOf(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string();
}

TEST(QmnodeLab, TwoNodesFromDataDirectoriesLinkOverTheLAN) {
  if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto lab = Lab::create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.make());
  auto& dirs = p.dirs;
  auto& ids = p.ids;
  NodeProc a((*lab)->ns(0), dirs[0]), b((*lab)->ns(1), dirs[1]);
  EXPECT_EQ(a.lineStarting("listening "), "listening 47781 beacons on");
  EXPECT_EQ(b.lineStarting("listening "), "listening 47781 beacons on");
  // Each reads until its link line (the node exits by itself after 60 s).
  // The lower ID dials, so only the dialler sees the listening port.
  EXPECT_EQ(a.lineStarting("linked ").rfind("linked " + ids[1].ID + " lan tcp " + (*lab)->ip(1) + ":", 0), 0u);
  EXPECT_EQ(b.lineStarting("linked ").rfind("linked " + ids[0].ID + " lan tcp " + (*lab)->ip(0) + ":", 0), 0u);
}

TEST(QmnodeLab, FilesMadeOnEitherNodeReachTheOtherOverBeaconsAndTcp) {
  if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto lab = Lab::create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.make());
  std::string fa = p.box.sub("fa"), fb = p.box.sub("fb");
  // A file already there at start, old enough for the first scan to take it;
  // B's folder starts empty.
  std::string before = "present before the nodes started\n";
  p.box.write("fa/docs/before.txt", before);
  timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (fa + "/docs/before.txt").c_str(), old, 0), 0);
  ASSERT_TRUE(makeDirs(fb));

  NodeProc a((*lab)->ns(0), p.dirs[0], {"--folder", "shared", fa});
  NodeProc b((*lab)->ns(1), p.dirs[1], {"--folder", "shared", fb});
  ASSERT_EQ(a.lineStarting("linked ").rfind("linked " + p.ids[1].ID + " lan tcp ", 0), 0u);
  ASSERT_EQ(b.lineStarting("linked ").rfind("linked " + p.ids[0].ID + " lan tcp ", 0), 0u);

  using namespace std::chrono_literals;
  EXPECT_TRUE(test::waitFor([&] { return contentOf(fb + "/docs/before.txt") == before; }, 20s))
      << "B has: '" << contentOf(fb + "/docs/before.txt") << "'";

  // Files saved while both run travel through the watchers, both ways.
  std::string fromA(100000, 'a'), fromB = "written on B\n";
  p.box.write("fa/live/from-a.bin", fromA);
  p.box.write("fb/from-b.txt", fromB);
  EXPECT_TRUE(test::waitFor([&] { return contentOf(fb + "/live/from-a.bin") == fromA; }, 20s));
  EXPECT_TRUE(test::waitFor([&] { return contentOf(fa + "/from-b.txt") == fromB; }, 20s));
}

}  // namespace
}  // namespace qm::lab
