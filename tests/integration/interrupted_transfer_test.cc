// A receiving process killed in the middle of a large file: the old version
// stays under the real name, and a restarted engine completes the pull.
//
// Its own program, so the fork happens before any thread exists.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/base/file.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kBig = 200ll << 20;
const std::string kFolder = "f";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setMTime(const std::string& path, int64_t mtime) {
  timespec ts[2] = {{time_t(mtime / kSec), long(mtime % kSec)}, {time_t(mtime / kSec), long(mtime % kSec)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// A byte pattern that differs at every offset modulo a large prime, so a
// misplaced chunk shows.
char patternAt(int64_t i) { return char((i * 2654435761u) % 251); }

void writeBig(const std::string& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  for (int64_t off = 0; off < kBig; off += int64_t(chunk.size())) {
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = patternAt(off + int64_t(i));
    f.write(chunk.data(), std::streamsize(chunk.size()));
  }
}

// Whether path holds exactly the big pattern.
bool holdsBig(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  int64_t off = 0;
  while (f.read(chunk.data(), std::streamsize(chunk.size())) || f.gcount() > 0) {
    for (int64_t i = 0; i < f.gcount(); i++)
      if (chunk[size_t(i)] != patternAt(off + i)) return false;
    off += f.gcount();
  }
  return off == kBig;
}

std::string readSmall(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Size of the largest transfer file in dir; -1 when there is none.
int64_t tempFileSize(const std::string& dir) {
  int64_t best = -1;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return best;
  while (auto* e = ::readdir(d)) {
    if (!std::string_view(e->d_name).starts_with(".quillmere-tmp-")) continue;
    struct stat st;
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0) best = std::max<int64_t>(best, st.st_size);
  }
  ::closedir(d);
  return best;
}

Device deviceOf(const std::string& name, const Identity& id) {
  Device d;
  d.ID = id.ID;
  d.Name = name;
  d.Pub = PubString(id.Pub);
  return d;
}

// The child: beta's engine dials alpha at addr and pulls until killed.
[[noreturn]] void runReceiver(const test::Sandbox& sb, const std::string& addr, const std::vector<Device>& devs) {
  Node b = test::makeNode(sb, "beta");
  b.eng->SetDevices(devs);
  if (!b.eng->Start() || !b.eng->AddFolder(kFolder, "Shared", sb.sub("beta-f"), "", false)) _exit(2);
  auto c = dialTCP(addr, 5s);
  if (!c) _exit(3);
  auto l = secureMux(*b.id, b.eng->trustFunc(), std::move(*c), true, devs[0].ID, "lan", "", addr, "tcp");
  if (!l) _exit(4);
  b.eng->addLink(*l);
  for (;;) ::pause();
}

TEST(InterruptedTransfer, KilledReceiverKeepsTheOldVersionAndTheNextPullCompletes) {
  test::Sandbox sb;
  auto ida = LoadIdentity(sb.sub("data-alpha"));
  auto idb = LoadIdentity(sb.sub("data-beta"));
  ASSERT_TRUE(ida && idb);
  std::vector<Device> devs = {deviceOf("alpha", *ida), deviceOf("beta", *idb)};

  int64_t t0 = nowNs() - 600 * kSec;
  std::string aDir = sb.sub("alpha-f"), bDir = sb.sub("beta-f");
  ASSERT_TRUE(makeDirs(aDir) && makeDirs(bDir));
  writeBig(aDir + "/big.bin");
  setMTime(aDir + "/big.bin", t0 + 100 * kSec);
  sb.write("beta-f/big.bin", "beta's old version");
  setMTime(bDir + "/big.bin", t0);

  auto ln = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::string addr = "127.0.0.1:" + std::to_string((*ln)->port());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) runReceiver(sb, addr, devs);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  Node a = test::makeNode(sb, "alpha");
  a.eng->SetDevices(devs);
  ASSERT_TRUE(a.eng->Start());
  ASSERT_TRUE(a.eng->AddFolder(kFolder, "Shared", aDir, "", false));
  auto c = (*ln)->accept();
  ASSERT_TRUE(c);
  std::string remote = (*c)->remoteAddr();
  auto la = secureMux(*a.id, a.eng->trustFunc(), std::move(*c), false, "", "lan", "", remote, "tcp");
  ASSERT_TRUE(la) << la.error().message();
  a.eng->addLink(*la);

  // Kill the receiver once a good part of the file is in its temporary file.
  ASSERT_TRUE(test::waitFor([&] { return tempFileSize(bDir) > 20ll << 20; }, 60s))
      << "largest temporary file: " << tempFileSize(bDir);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  reaper.pid = -1;
  int64_t partial = tempFileSize(bDir);
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, kBig);
  EXPECT_EQ(readSmall(bDir + "/big.bin"), "beta's old version");

  // Beta again, on the same data directory; its saved configuration holds
  // the folder.
  Node b = test::makeNode(sb, "beta");
  b.eng->SetDevices(devs);
  ASSERT_TRUE(b.eng->Start());
  ASSERT_TRUE(b.folder(kFolder));
  test::link(a, b);
  ASSERT_TRUE(test::waitFor([&] {
    struct stat st;
    return ::stat((bDir + "/big.bin").c_str(), &st) == 0 && st.st_size == kBig &&
           b.eng->Status(kFolder).find("Syncing") == std::string::npos;
  }, 120s)) << b.eng->Status(kFolder);
  EXPECT_TRUE(holdsBig(bDir + "/big.bin"));
  for (auto& [rel, _] : b.folder(kFolder)->snapshot())
    EXPECT_EQ(rel.find(".quillmere-tmp-"), std::string::npos) << rel;
  b.eng->Stop();
  a.eng->Stop();
}

}  // namespace
}  // namespace qm
