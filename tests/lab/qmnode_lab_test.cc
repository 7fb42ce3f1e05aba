// Two qmnode processes, each in its own namespace with its own data
// directory, find each other and link.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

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
  NodeProc(const std::string& ns, const std::string& data) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      ::close(p[0]);
      ::close(p[1]);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), QMNODE_PATH, "--data", data.c_str(), "--for", "60",
             static_cast<char*>(nullptr));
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

TEST(QmnodeLab, TwoNodesFromDataDirectoriesLinkOverTheLAN) {
  if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto lab = Lab::create(2);
  ASSERT_TRUE(lab) << lab.error().message();
  test::Sandbox box;
  std::string dirs[2] = {box.sub("a"), box.sub("b")};
  Identity ids[2];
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
  NodeProc a((*lab)->ns(0), dirs[0]), b((*lab)->ns(1), dirs[1]);
  EXPECT_EQ(a.lineStarting("listening "), "listening 47781 beacons on");
  EXPECT_EQ(b.lineStarting("listening "), "listening 47781 beacons on");
  // Each reads until its link line (the node exits by itself after 60 s).
  // The lower ID dials, so only the dialler sees the listening port.
  EXPECT_EQ(a.lineStarting("linked ").rfind("linked " + ids[1].ID + " lan tcp " + (*lab)->ip(1) + ":", 0), 0u);
  EXPECT_EQ(b.lineStarting("linked ").rfind("linked " + ids[0].ID + " lan tcp " + (*lab)->ip(0) + ":", 0), 0u);
}

}  // namespace
}  // namespace qm::lab
