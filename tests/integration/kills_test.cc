// A receiver killed (SIGKILL) thirty times in the middle of a pull, each time
// while a transfer's temporary file exists and each time further into the
// pull: at every kill each name holds a whole version (its own old one or
// the sender's) or has gone to its bin, one clean start removes every
// temporary file, and the pull then completes with each replaced or deleted
// version of its own in the bin.
//
// Sender and receivers are forked from this process while it has no thread
// (as the interrupted transfer test does), so starting one costs no exec;
// only the last, clean start of the receiver runs here.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "core/folder/trash.h"
#include "platform/base/file.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

constexpr int64_t kSec = 1'000'000'000;
constexpr int kKills = 30;
const std::string kFolder = "f";
constexpr std::string_view kTmp = ".quillmere-tmp-";

// Bytes of one version of a file, different for every path and version.
std::string body(const std::string& rel, size_t size, uint32_t version) {
  uint64_t x = std::hash<std::string>{}(rel) ^ (uint64_t(version) << 32) ^ 0x9e3779b97f4a7c15ull;
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, size - i));
  }
  return out;
}

void put(const std::string& path, const std::string& content, int64_t mtime) {
  ASSERT_TRUE(makeDirs(path.substr(0, path.rfind('/'))));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  test::setMTime(path, mtime);
}

bool isTemp(const std::string& path) { return std::string_view(path).substr(path.rfind('/') + 1).starts_with(kTmp); }

// Regular files below root by path below it; temporary files apart.
struct Listing {
  std::map<std::string, std::string> files;
  std::vector<std::string> temps;
};
Listing list(const std::string& root) {
  Listing out;
  walkFiles(root, [&](const std::string& path, const std::string& rel, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    if (isTemp(path)) out.temps.push_back(rel);
    else out.files[rel] = readFile(path).value_or("<unreadable>");
  });
  return out;
}

// Temporary files below root by path below it, from the directory entries
// alone (cheap enough to poll every millisecond).
std::set<std::string> temps(const std::string& root, const std::string& rel = "") {
  std::set<std::string> out;
  DIR* d = ::opendir(joinPath(root, rel).c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (e->d_type == DT_DIR && n != "." && n != "..") out.merge(temps(root, rel.empty() ? n : rel + "/" + n));
    else if (n.starts_with(kTmp)) out.insert(rel.empty() ? n : rel + "/" + n);
  }
  ::closedir(d);
  return out;
}

Device deviceOf(const std::string& name, const Identity& id) {
  Device d;
  d.ID = id.ID;
  d.Name = name;
  d.Pub = PubString(id.Pub);
  return d;
}

// A forked process, killed (SIGKILL) and reaped when dropped; it dies with
// this process too, should that end first.
struct Child {
  pid_t pid = -1;
  void start(const std::function<void()>& fn) {
    pid = ::fork();
    if (pid != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    fn();
    _exit(1);
  }
  ~Child() { kill(); }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Whether it ended already (then reaped); its wait status in st.
  bool ended(int& st) {
    if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) pid = -1;
    return pid <= 0;
  }
};

// Dials alpha at addr and installs the link.
bool linkTo(Node& n, const std::string& addr, const std::string& alphaID) {
  auto c = dialTCP(addr, 5s);
  if (!c) return false;
  auto l = secureMux(*n.id, n.eng->trustFunc(), std::move(*c), true, alphaID, "lan", "", addr, "tcp");
  if (!l) return false;
  n.eng->addLink(*l);
  return true;
}

// The receiver: pulls from alpha until killed.
[[noreturn]] void runReceiver(const test::Sandbox& sb, const std::string& dir, const std::string& addr,
                              const std::vector<Device>& devs) {
  Node b = test::makeNode(sb, "beta");
  b.eng->SetDevices(devs);
  if (!b.eng->Start()) _exit(2);
  if (!b.eng->HasFolder(kFolder) && !b.eng->AddFolder(kFolder, "Shared", dir, "", false)) _exit(3);
  b.folder(kFolder)->waitScanned();
  if (!linkTo(b, addr, devs[0].ID)) _exit(4);
  for (;;) ::pause();
}

// The sender: records the deletion of the names in gone, then writes its
// port to ready and links with every receiver that dials it.
[[noreturn]] void runSender(const test::Sandbox& sb, const std::string& dir, const std::vector<std::string>& gone,
                            const std::vector<Device>& devs, int ready) {
  auto ln = TcpListener::listen("127.0.0.1", 0);
  if (!ln) _exit(2);
  Node a = test::makeNode(sb, "alpha");
  a.eng->SetDevices(devs);
  if (!a.eng->Start() || !a.eng->AddFolder(kFolder, "Shared", dir, "", false)) _exit(3);
  auto f = a.folder(kFolder);
  f->waitScanned();
  for (auto& rel : gone) ::unlink((dir + "/" + rel).c_str());
  f->scan();
  std::this_thread::sleep_for(2100ms);  // a deletion is confirmed 2 s after the first miss
  f->scan();
  size_t deleted = 0;
  for (auto& [_, e] : f->snapshot()) deleted += e.Deleted;
  if (deleted != gone.size()) _exit(4);
  uint16_t port = (*ln)->port();
  if (::write(ready, &port, sizeof port) != sizeof port) _exit(5);
  for (;;) {
    auto c = (*ln)->accept();
    if (!c) _exit(6);
    // A receiver killed in its handshake fails it at once (its socket closes).
    std::string remote = (*c)->remoteAddr();
    auto l = secureMux(*a.id, a.eng->trustFunc(), std::move(*c), false, "", "lan", "", remote, "tcp");
    if (l) a.eng->addLink(*l);
  }
}

TEST(Kills, ThirtyKillsMidPullLeaveWholeFilesAndNoTemporaryFiles) {
  test::Sandbox sb;
  std::string dataA = sb.sub("data-alpha"), dataB = sb.sub("data-beta");
  std::string dirA = sb.sub("alpha-f"), dirB = sb.sub("beta-f");
  // Beta's ID sorts first. A file beta renamed into place but had not yet
  // recorded when killed is its own equal copy after the restart; with
  // beta's ID first that copy wins the tie and is not fetched again (the
  // other order fetches every such file again at each start, which costs
  // only time, but quadratic time here).
  std::optional<Identity> ida, idb;
  for (int i = 0; i < 64 && (!ida || ida->ID < idb->ID); i++) {
    test::removeAll(dataA);
    test::removeAll(dataB);
    auto x = LoadIdentity(dataA), y = LoadIdentity(dataB);
    ASSERT_TRUE(x && y);
    ida = std::move(*x), idb = std::move(*y);
  }
  ASSERT_LT(idb->ID, ida->ID);
  std::vector<Device> devs = {deviceOf("alpha", *ida), deviceOf("beta", *idb)};
  int64_t t0 = test::wallNowNs() - 3600 * kSec;

  // Small and large files, and deletions, mixed in every directory (a
  // deletion makes the pull put the files before it in place first); some
  // names hold an older version of beta's own. Large files come last too,
  // so the pull cannot run out between the last target and its kill.
  std::map<std::string, std::string> want, old, gone;  // alpha's; beta's replaced; beta's deleted on alpha
  for (int d = 0; d < 4; d++) {
    std::string dir = "d" + std::to_string(d) + "/s";
    for (int k = 100; k < 140; k++) {
      std::string rel = dir + std::to_string(k) + ".txt";
      want[rel] = body(rel, 300 + size_t(k * 397 % 6000), 1);
      if (k % 10 == 3) old[rel] = body(rel, 700 + size_t(k), 0);
      if (k % 10 == 6) {
        std::string g = dir + std::to_string(k) + "-gone.txt";
        gone[g] = body(g, 900, 0);
      }
      if (k % 20 == 1) {
        rel = dir + std::to_string(k) + "-large.bin";
        want[rel] = body(rel, (3u << 19) + size_t(d * 4096 + k), 1);
        if (k == 121) old[rel] = body(rel, 1u << 19, 0);
      }
    }
  }
  for (auto* rel : {"z/tail1.bin", "z/tail2.bin"}) want[rel] = body(rel, 3u << 19, 1);
  std::vector<std::string> goneNames;
  for (auto& [rel, b] : want) put(dirA + "/" + rel, b, t0 + 100 * kSec);
  for (auto& [rel, b] : gone) {
    put(dirA + "/" + rel, "alpha's, soon deleted", t0 + 50 * kSec);
    put(dirB + "/" + rel, b, t0);
    goneNames.push_back(rel);
  }
  for (auto& [rel, b] : old) put(dirB + "/" + rel, b, t0);
  ASSERT_FALSE(HasFatalFailure());

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  Child alpha;
  alpha.start([&] { runSender(sb, dirA, goneNames, devs, ready[1]); });
  ASSERT_GE(alpha.pid, 0);
  ::close(ready[1]);
  uint16_t port = 0;
  pollfd pf{ready[0], POLLIN, 0};
  bool up = ::poll(&pf, 1, 30'000) == 1 && ::read(ready[0], &port, sizeof port) == sizeof port;
  ::close(ready[0]);
  int st = 0;
  ASSERT_TRUE(up) << "alpha did not start" << (alpha.ended(st) ? ", exit status " + std::to_string(st) : "");
  std::string addr = "127.0.0.1:" + std::to_string(port);

  // Names done: alpha's version in place, or a deletion applied. Read from
  // sizes and times alone, so polling it is cheap.
  int64_t newTime = t0 + 100 * kSec;
  auto done = [&] {
    size_t n = 0;
    struct stat s;
    for (auto& [rel, b] : want)
      n += ::lstat((dirB + "/" + rel).c_str(), &s) == 0 && size_t(s.st_size) == b.size() &&
           int64_t(s.st_mtim.tv_sec) * kSec + s.st_mtim.tv_nsec == newTime;
    for (auto& [rel, _] : gone) n += ::lstat((dirB + "/" + rel).c_str(), &s) != 0;
    return n;
  };
  const size_t total = want.size() + gone.size();

  // Every name holds beta's old version or alpha's, whole; a deleted one is
  // in place or in the bin. A file read once is not read again while its
  // inode, size and time stay (a new version is always a new inode).
  std::map<std::string, std::tuple<ino_t, off_t, int64_t>> whole;
  auto expectWhole = [&] {
    std::set<std::string> binned;
    for (auto& [_, c] : list(joinPath(trashDir(dataB), kFolder)).files) binned.insert(c);
    std::set<std::string> present;
    walkFiles(dirB, [&](const std::string& path, const std::string& rel, const struct stat& s) {
      if (!S_ISREG(s.st_mode) || isTemp(path)) return;
      present.insert(rel);
      auto seen = std::make_tuple(s.st_ino, s.st_size, int64_t(s.st_mtim.tv_sec) * kSec + s.st_mtim.tv_nsec);
      if (auto it = whole.find(rel); it != whole.end() && it->second == seen) return;
      std::string got = readFile(path).value_or("<unreadable>");
      auto w = want.find(rel), o = old.find(rel), g = gone.find(rel);
      bool ok = (w != want.end() && got == w->second) || (o != old.end() && got == o->second) ||
                (g != gone.end() && got == g->second);
      EXPECT_TRUE(ok) << rel << " holds " << got.size() << " bytes of no version";
      if (ok) whole[rel] = seen;
    });
    for (auto& [rel, _] : old) EXPECT_TRUE(present.count(rel)) << rel << " stands empty";
    for (auto& [rel, c] : gone) EXPECT_TRUE(present.count(rel) || binned.count(c)) << rel << " is lost";
  };

  size_t leftBehind = 0;  // kills after which temporary files stayed
  for (int i = 0; i < kKills; i++) {
    SCOPED_TRACE("kill " + std::to_string(i + 1));
    std::set<std::string> stale = temps(dirB);
    Child beta;
    beta.start([&] { runReceiver(sb, dirB, addr, devs); });
    ASSERT_GE(beta.pid, 0);
    // Each kill a step further: once a share of the names is done, at the
    // next moment a temporary file of this run exists (the last run's stay
    // until this one's first scan).
    size_t target = total * size_t(i + 1) / (kKills + 2);
    auto fresh = [&] {
      auto now = temps(dirB);
      return std::any_of(now.begin(), now.end(), [&](auto& t) { return !stale.count(t); });
    };
    auto until = std::chrono::steady_clock::now() + 30s;
    bool armed = false, hit = false;
    while (!hit && std::chrono::steady_clock::now() < until && !beta.ended(st)) {
      armed = armed || done() >= target;
      hit = armed && fresh();
      for (int k = 0; k < 10 && armed && !hit; k++) {
        std::this_thread::sleep_for(1ms);
        hit = fresh();
      }
      if (!armed) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(beta.ended(st)) << "beta stopped by itself, wait status " << st;
    ASSERT_TRUE(hit) << "the pull got stuck at " << done() << " of " << total << " names (target " << target
                     << ")";
    beta.kill();

    leftBehind += !temps(dirB).empty();
    expectWhole();
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_LT(done(), total) << "the pull completed before the last kill";
  EXPECT_GT(leftBehind, size_t(kKills / 2));
  // The last kill may land just after its temporary file was renamed into
  // place; then one is put back as such a kill leaves it, so the clean start
  // below always has something to clear.
  if (temps(dirB).empty()) sb.write("beta-f/d0/" + std::string(kTmp) + "left-by-a-kill", "partial");
  ASSERT_FALSE(temps(dirB).empty()) << "no temporary file to clear";

  // One clean start: its first scan, before any link, clears them all.
  Node b = test::makeNode(sb, "beta");
  b.eng->SetDevices(devs);
  ASSERT_TRUE(b.eng->Start());
  auto fb = b.folder(kFolder);
  ASSERT_TRUE(fb) << "beta's saved configuration lacks the folder";
  fb->waitScanned();
  auto left = temps(dirB);
  EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, e.g. " << *left.begin();
  expectWhole();

  ASSERT_TRUE(linkTo(b, addr, ida->ID));
  bool complete = test::waitFor([&] { return done() == total; }, 60s);
  EXPECT_TRUE(complete) << "beta has done " << done() << " of " << total << " names; status "
                        << b.eng->Status(kFolder);
  Listing l = list(dirB);
  EXPECT_TRUE(l.files == want) << "beta's files differ from alpha's";
  EXPECT_TRUE(l.temps.empty());
  EXPECT_TRUE(list(dirA).files == want) << "alpha's files changed";
  // Each version of beta's own that was replaced or deleted is in its bin
  // (a kill between keeping it and the rename may have kept it twice).
  std::set<std::string> binned;
  for (auto& [_, c] : list(joinPath(trashDir(dataB), kFolder)).files) binned.insert(c);
  for (auto* m : {&old, &gone})
    for (auto& [rel, c] : *m) EXPECT_TRUE(binned.count(c)) << rel << ": beta's version is lost";
  b.eng->Stop();
}

}  // namespace
}  // namespace qm
