// A receiver killed at each step of a change on disk (kept in the bin,
// renamed into place, deleted, index or settings saved): its files hold the
// old or the new version, never nothing or a mix, and after a restart both
// devices hold the same files, with every replaced version in a bin.
//
// Both devices are qmnode processes on loopback; the receiver is armed with
// QM_CRASH_AT, which test builds honour (QM_CRASH_POINTS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/connect/identity.h"
#include "core/folder/trash.h"
#include "platform/base/crashpoint.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kSec = 1'000'000'000;

// A running qmnode; killed (SIGKILL) and reaped when dropped.
struct NodeProc {
  pid_t pid = -1;
  NodeProc(const std::string& data, const std::string& folder, int beaconPort, const std::string& crashAt,
           const std::string& log) {
    pid = ::fork();
    if (pid != 0) return;
    if (!crashAt.empty()) ::setenv("QM_CRASH_AT", crashAt.c_str(), 1);
    else ::unsetenv("QM_CRASH_AT");
    std::string port = std::to_string(beaconPort);
    freopen(log.c_str(), "a", stdout);
    freopen(log.c_str(), "a", stderr);
    execl(QMNODE_PATH, QMNODE_PATH, "--data", data.c_str(), "--any-ports", "--lan-host", "127.0.0.1",
          "--beacon-port", port.c_str(), "--beacon-to", "127.255.255.255", "--folder", "f", folder.c_str(),
          "--for", "120", (char*)nullptr);
    _exit(127);
  }
  NodeProc(NodeProc&&) = delete;
  // Waits for the process to end by itself; its wait status, or -1.
  int waitEnd(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return st;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Asks the node to stop (it saves its files) and waits for it.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (waitEnd(30s) == -1) ::kill(pid, SIGKILL);
  }
  ~NodeProc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Regular files below root: path below it -> content.
std::map<std::string, std::string> files(const std::string& root) {
  std::map<std::string, std::string> out;
  walkFiles(root, [&](const std::string& path, const std::string& rel, const struct stat& st) {
    if (S_ISREG(st.st_mode)) out[rel] = readFile(path).value_or("<unreadable>");
  });
  return out;
}

// Contents of the bin files of folder "f" whose name begins with stem.
std::multiset<std::string> binned(const std::string& data, const std::string& stem) {
  std::multiset<std::string> out;
  for (auto& [rel, body] : files(data + "/trash/f"))
    if (rel.starts_with(stem + " (")) out.insert(body);
  return out;
}

// A UDP port free on loopback now (for the two nodes' beacons).
std::optional<int> freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::optional<int> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

struct CrashCase {
  const char* name;
  const char* at;     // QM_CRASH_AT for the receiver
  bool firstRun;      // armed in the first run (before anything synced)
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, RestartKeepsEveryVersionAndConverges) {
  if (!kCrashPoints) GTEST_SKIP() << "crash points are compiled into test builds only (QM_CRASH_POINTS)";
  const CrashCase& c = GetParam();
  test::Sandbox sb;
  std::string dataA = sb.sub("data-a"), dataB = sb.sub("data-b"), dirA = sb.sub("a"), dirB = sb.sub("b");
  for (auto* d : {&dataA, &dataB, &dirA, &dirB}) ASSERT_TRUE(makeDirs(*d));
  auto ida = LoadIdentity(dataA);
  auto idb = LoadIdentity(dataB);
  ASSERT_TRUE(ida && idb);
  auto devices = [](const Identity& id, const char* name) {
    return "{\"devices\": [{\"id\": \"" + id.ID + "\", \"name\": \"" + name + "\", \"pub\": \"" +
           PubString(id.Pub) + "\"}]}";
  };
  ASSERT_TRUE(writeFileAtomic(dataA + "/peers.json", devices(*idb, "beta")));
  ASSERT_TRUE(writeFileAtomic(dataB + "/peers.json", devices(*ida, "alpha")));
  // The first start completes each config.json (the config case dies there).
  const std::string cfg = "{\"account\": {\"id\": \"crash-test\"}}";
  ASSERT_TRUE(writeFileAtomic(dataA + "/config.json", cfg));
  ASSERT_TRUE(writeFileAtomic(dataB + "/config.json", cfg));
  auto port = freeUdpPort();
  ASSERT_TRUE(port);
  int64_t t0 = test::wallNowNs() - 3600 * kSec;

  // First run: beta receives alpha's files.
  sb.write("a/edit.txt", "alpha's first version");
  sb.write("a/gone.txt", "soon deleted on alpha");
  sb.write("a/keep/deep.txt", "stays everywhere");
  for (auto* f : {"a/edit.txt", "a/gone.txt", "a/keep/deep.txt"}) test::setMTime(sb.sub(f), t0);
  {
    NodeProc a(dataA, dirA, *port, "", sb.sub("a.log"));
    NodeProc b(dataB, dirB, *port, c.firstRun ? c.at : "", sb.sub("b.log"));
    if (c.firstRun) {
      int st = b.waitEnd(60s);
      ASSERT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "beta did not stop at " << c.at;
      // The old file or the new, never a torn one.
      auto text = readFile(dataB + "/config.json");
      ASSERT_TRUE(text);
      EXPECT_TRUE(*text == cfg || text->find("\"device_id\": \"" + idb->ID + "\"") != std::string::npos) << *text;
    } else {
      ASSERT_TRUE(test::waitFor([&] { return files(dirB) == files(dirA); }, 60s));
      // A clean stop: killed here, beta could lose the record of a file it
      // has just put in place (the armed run tests that), find it again as
      // its own and keep it against alpha's deletion.
      b.stop();
      a.stop();
    }
  }
  if (!c.firstRun) {
    // Changes on both sides: beta edits edit.txt, alpha edits it later,
    // deletes gone.txt and adds new.txt.
    sb.write("b/edit.txt", "beta's own edit");
    test::setMTime(sb.sub("b/edit.txt"), t0 + 100 * kSec);
    sb.write("a/edit.txt", "alpha's later edit");
    test::setMTime(sb.sub("a/edit.txt"), t0 + 200 * kSec);
    ASSERT_EQ(::unlink(sb.sub("a/gone.txt").c_str()), 0);
    sb.write("a/new.txt", "new on alpha");
    test::setMTime(sb.sub("a/new.txt"), t0 + 200 * kSec);

    NodeProc a(dataA, dirA, *port, "", sb.sub("a.log"));
    NodeProc b(dataB, dirB, *port, c.at, sb.sub("b.log"));
    int st = b.waitEnd(60s);
    ASSERT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "beta did not stop at " << c.at;
    // Right after the crash every name holds a whole version.
    auto now = files(dirB);
    std::set<std::string> editVersions = {"beta's own edit", "alpha's later edit"};
    ASSERT_TRUE(now.count("edit.txt")) << "edit.txt stands empty";
    EXPECT_TRUE(editVersions.count(now["edit.txt"])) << now["edit.txt"];
    if (now["edit.txt"] == "alpha's later edit") {
      EXPECT_EQ(binned(dataB, "edit"), std::multiset<std::string>{"beta's own edit"});
    }
    if (!now.count("gone.txt")) {
      EXPECT_EQ(binned(dataB, "gone"), std::multiset<std::string>{"soon deleted on alpha"});
    } else {
      EXPECT_EQ(now["gone.txt"], "soon deleted on alpha");
    }
    EXPECT_EQ(now["keep/deep.txt"], "stays everywhere");
  }

  // Restart both: they agree, alpha lost nothing, beta's replaced versions
  // are in its bin, and no temporary file is left.
  NodeProc a(dataA, dirA, *port, "", sb.sub("a.log"));
  NodeProc b(dataB, dirB, *port, "", sb.sub("b.log"));
  std::map<std::string, std::string> wantA = {{"edit.txt", "alpha's first version"},
                                              {"gone.txt", "soon deleted on alpha"},
                                              {"keep/deep.txt", "stays everywhere"}};
  if (!c.firstRun) {
    wantA = {{"edit.txt", "alpha's later edit"}, {"new.txt", "new on alpha"}, {"keep/deep.txt", "stays everywhere"}};
  }
  bool same = test::waitFor(
      [&] {
        auto fb = files(dirB);
        std::erase_if(fb, [](auto& kv) { return kv.first.find(".quillmere-tmp-") != std::string::npos; });
        return files(dirA) == wantA && fb == wantA && files(dirB).size() == wantA.size();
      },
      60s);
  EXPECT_TRUE(same) << "alpha's log:\n" << readFile(sb.sub("a.log")).value_or("") << "\nbeta's log:\n"
                    << readFile(sb.sub("b.log")).value_or("");
  EXPECT_EQ(files(dirA), wantA);
  if (!c.firstRun) {
    auto e = binned(dataB, "edit");
    EXPECT_TRUE(e.count("beta's own edit")) << "beta's edit is in no bin";
    EXPECT_TRUE(binned(dataB, "gone").count("soon deleted on alpha"));
    // Alpha keeps what it made; nothing of its own went to its bin.
    EXPECT_TRUE(files(dataA + "/trash").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CrashTest,
    ::testing::Values(CrashCase{"KeptBeforeReplace", "commit.kept", false},
                      CrashCase{"ReplacedBeforeRecorded", "commit.replaced", false},
                      CrashCase{"DeletedBeforeRecorded", "delete.binned", false},
                      CrashCase{"IndexSave", "atomic.rename:index/f.json", false},
                      CrashCase{"ConfigSave", "atomic.rename:config.json", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
