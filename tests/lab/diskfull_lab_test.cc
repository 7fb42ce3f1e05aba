// Full disks on a receiver, with real small tmpfs mounts:
// - its synced folder full: it takes every file that fits, tells that the
//   disk is full, loses none of its own versions, leaves no temporary file,
//   and completes by itself once there is room;
// - its recovery bin full (the data directory on another file system than
//   the folder): no version made on it is overwritten until the bin can keep
//   it, and then every one is kept.
// Needs root (mounting); skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "core/folder/trash.h"
#include "platform/base/file.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMiB = 1 << 20;
const std::string kFolder = "f";
constexpr std::string_view kTmp = ".quillmere-tmp-";

// A tmpfs mounted at a path; unmounted when dropped, also when the test
// fails (lazily when still busy), so nothing stays mounted.
class Tmpfs {
public:
  static Result<std::unique_ptr<Tmpfs>> mount(const std::string& at, const std::string& size) {
    if (::mount("qmtest", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return fail(errnoError("mount tmpfs at " + at));
    return std::unique_ptr<Tmpfs>(new Tmpfs(at));
  }
  ~Tmpfs() {
    for (int i = 0; i < 100; ++i) {
      if (::umount2(at_.c_str(), 0) == 0) return;
      if (errno != EBUSY) break;
      std::this_thread::sleep_for(50ms);
    }
    ::umount2(at_.c_str(), MNT_DETACH);
  }

private:
  explicit Tmpfs(std::string at) : at_(std::move(at)) {}
  std::string at_;
};

// Bytes of one version of a file, different for every path and version.
std::string body(const std::string& rel, int64_t size, uint32_t version) {
  uint64_t x = std::hash<std::string>{}(rel) ^ (uint64_t(version) << 32) ^ 0x9e3779b97f4a7c15ull;
  std::string out(size_t(size), '\0');
  for (size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, out.size() - i));
  }
  return out;
}

void put(const std::string& path, const std::string& content, int64_t mtime) {
  ASSERT_TRUE(makeDirs(path.substr(0, path.rfind('/'))));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  test::setMTime(path, mtime);
}

// Temporary files below root.
std::vector<std::string> temps(const std::string& root) {
  std::vector<std::string> out;
  walkFiles(root, [&](const std::string& path, const std::string& rel, const struct stat&) {
    if (std::string_view(path).substr(path.rfind('/') + 1).starts_with(kTmp)) out.push_back(rel);
  });
  return out;
}

struct Listing {
  std::map<std::string, std::string> files;  // path below root -> content
  std::vector<std::string> temps;            // temporary files, by path below root
};
Listing list(const std::string& root) {
  Listing out;
  walkFiles(root, [&](const std::string& path, const std::string& rel, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    if (std::string_view(path).substr(path.rfind('/') + 1).starts_with(kTmp)) out.temps.push_back(rel);
    else out.files[rel] = readFile(path).value_or("<unreadable>");
  });
  return out;
}

// The contents held in a folder's bin.
std::multiset<std::string> binned(const std::string& dataDir) {
  std::multiset<std::string> out;
  for (auto& [_, c] : list(joinPath(trashDir(dataDir), kFolder)).files) out.insert(c);
  return out;
}

int64_t freeBytes(const std::string& path) {
  struct statvfs vs;
  if (::statvfs(path.c_str(), &vs) != 0) return -1;
  return int64_t(vs.f_bavail) * int64_t(vs.f_frsize);
}

// Writes to path until the file system holding it has no room left.
Status fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError("create " + path));
  std::string chunk(64 << 10, 'x');
  for (;;) {
    ssize_t w = ::write(fd, chunk.data(), chunk.size());
    if (w > 0) continue;
    int e = errno;
    ::close(fd);
    if (w < 0 && e == ENOSPC) return ok();
    return fail(errnoError("fill " + path, e));
  }
}

// Alpha (sender) and beta (receiver), both in this process; beta retries a
// failed pull after 2, 4, ... (at most 32) back-off units.
class DiskFullLab : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "disk-full lab tests need root (mounting tmpfs); skipped";
    std::string probe = sb.sub("probe");
    ASSERT_TRUE(makeDirs(probe));
    auto m = Tmpfs::mount(probe, "1m");
    if (!m) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.error().message() << "; skipped";
  }
  void TearDown() override {
    for (auto* n : {&b, &a})
      if (n->eng) n->eng->Stop();
  }

  // Null (with a failure) when it cannot be mounted.
  Tmpfs* mountAt(const std::string& at, const std::string& size) {
    EXPECT_TRUE(makeDirs(at));
    auto m = Tmpfs::mount(at, size);
    if (!m) {
      ADD_FAILURE() << m.error().message();
      return nullptr;
    }
    mounts.push_back(std::move(*m));
    return mounts.back().get();
  }

  // Starts beta on pathB (after its files are in place), then alpha, and
  // links them.
  void startBoth() {
    b = test::makeNode(sb, "beta", [this](EngineTimings& t) { t.backoffUnit = backoff; });
    a = test::makeNode(sb, "alpha");
    test::shareAccount({&a, &b});
    ASSERT_TRUE(b.eng->Start());
    ASSERT_TRUE(b.eng->AddFolder(kFolder, "Shared", pathB, "", false));
    b.folder(kFolder)->waitScanned();
    if (beforeLink) beforeLink();
    ASSERT_TRUE(a.eng->Start());
    ASSERT_TRUE(a.eng->AddFolder(kFolder, "Shared", pathA, "", false));
    a.folder(kFolder)->waitScanned();
    test::link(a, b);
  }

  // Beta's failed pulls from alpha in a row.
  int pullFails() {
    auto p = b.eng->peerView(a.id->ID);
    return p ? p->fails : 0;
  }

  // Beta's status, read twice around fn so that no pull ran in between: a
  // pull shows "Syncing ..." while it runs. Empty when a pull ran.
  std::string settled(const std::function<void()>& fn) {
    std::string s1 = b.eng->Status(kFolder);
    fn();
    std::string s2 = b.eng->Status(kFolder);
    return s1 == s2 && !s1.starts_with("Syncing") ? s1 : "";
  }

  test::Sandbox sb;
  std::string pathA = sb.sub("alpha-f"), pathB = sb.sub("beta-f");
  int64_t t0 = test::wallNowNs() - 3600 * kSec;
  std::map<std::string, std::string> alphas, betas;  // each side's files before they link
  std::function<void()> beforeLink;
  Duration backoff = 100ms;
  std::vector<std::unique_ptr<Tmpfs>> mounts;  // unmounted after the engines stop
  Node a, b;
};

TEST_F(DiskFullLab, FullFolderTakesWhatFitsKeepsItsOwnAndCompletesOnceThereIsRoom) {
  ASSERT_TRUE(mountAt(pathB, "64m"));
  // Beta's own: a download in progress (never synced) taking most of the
  // disk, a file alpha lacks, and older versions of alpha's files, one of
  // which grows beyond what will fit.
  const std::string download = pathB + "/downloads/film.mkv.part";
  put(download, body("film", 44 * kMiB, 0), t0);
  betas["own/keep.bin"] = body("own/keep.bin", 2 * kMiB, 0);
  for (int i = 0; i < 4; i++) betas["own/doc" + std::to_string(i) + ".bin"] = body("doc" + std::to_string(i), kMiB / 2, 0);
  betas["own/grow.bin"] = body("own/grow.bin", kMiB / 2, 0);
  // Alpha's: more than the 15.5 MiB left, large files before and after
  // small ones.
  alphas["big.bin"] = body("big.bin", 16 * kMiB, 1);
  for (int i = 0; i < 3; i++) alphas["large/l" + std::to_string(i) + ".bin"] = body("l" + std::to_string(i), 2 * kMiB, 1);
  alphas["mid.bin"] = body("mid.bin", 10 * kMiB, 1);
  for (int i = 0; i < 4; i++) alphas["own/doc" + std::to_string(i) + ".bin"] = body("doc" + std::to_string(i), kMiB / 2, 1);
  alphas["own/grow.bin"] = body("own/grow.bin", 12 * kMiB, 1);
  for (int i = 0; i < 150; i++) {
    std::string rel = "small/s" + std::to_string(100 + i) + ".txt";
    alphas[rel] = body(rel, 1000 + i * 40, 1);
  }
  for (auto& [rel, c] : betas) put(pathB + "/" + rel, c, t0);
  for (auto& [rel, c] : alphas) put(pathA + "/" + rel, c, t0 + 100 * kSec);
  ASSERT_FALSE(HasFatalFailure());
  // While its pulls fail, beta's folder never shows as up to date, not
  // even for the moment between a pull's end and its outcome.
  std::atomic<bool> idleShown{false};
  std::jthread watch;
  beforeLink = [&] {
    watch = std::jthread([&](std::stop_token stop) {
      bool began = false;
      while (!stop.stop_requested()) {
        std::string st = b.eng->Status(kFolder);
        began = began || st.starts_with("Syncing");
        if (began && st == "Up to date") idleShown = true;
        std::this_thread::sleep_for(1ms);
      }
    });
  };
  startBoth();
  ASSERT_FALSE(HasFatalFailure());

  // Which of alpha's files beta holds, from sizes and times (cheap to poll;
  // the contents are compared once it settles).
  auto lacking = [&] {
    std::vector<std::string> out;
    for (auto& [rel, c] : alphas) {
      struct stat st;
      if (::lstat((pathB + "/" + rel).c_str(), &st) != 0 || size_t(st.st_size) != c.size() ||
          int64_t(st.st_mtim.tv_sec) * kSec + st.st_mtim.tv_nsec != t0 + 100 * kSec)
        out.push_back(rel);
    }
    return out;
  };
  // Between pulls: the last one ended on the full disk, no temporary file
  // stays, and every file of alpha's that beta lacks is larger than the
  // room left.
  std::string status;
  std::vector<std::string> lack, left;
  int64_t room = 0;
  bool full = test::waitFor(
      [&] {
        status = settled([&] {
          left = temps(pathB);
          lack = lacking();
          room = freeBytes(pathB);
        });
        if (!status.ends_with(": the disk is full") || !left.empty() || lack.empty()) return false;
        for (auto& rel : lack)
          if (int64_t(alphas[rel].size()) <= room) return false;
        return true;
      },
      60s);
  watch = {};
  EXPECT_FALSE(idleShown) << "a failed pull showed \"Up to date\" before its problem";
  ASSERT_TRUE(full) << "status: " << status << "; " << left.size() << " temporary files; " << lack.size()
                    << " files lacking, room left " << room;
  const std::string prefix = "Problem syncing with alpha: ", suffix = ": the disk is full";
  ASSERT_TRUE(status.starts_with(prefix)) << status;
  std::string named = status.substr(prefix.size(), status.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(std::find(lack.begin(), lack.end(), named) != lack.end()) << "the status names " << named
                                                                         << ", which beta holds";
  // 15.5 MiB were free: 16 MiB did not fit, the 2 MiB files then left
  // 9.5 MiB, too little for 10 MiB and for the 12 MiB version of grow.bin;
  // the small files and the replaced 0.5 MiB ones all fit.
  EXPECT_EQ(lack, (std::vector<std::string>{"big.bin", "mid.bin", "own/grow.bin"}));
  // Beta's own versions: each still in place, or replaced and in the bin;
  // the others hold alpha's bytes.
  Listing got = list(pathB);
  auto bin = binned(b.dataDir);
  for (auto& [rel, c] : betas) {
    if (got.files[rel] == c) continue;
    EXPECT_TRUE(got.files[rel] == alphas[rel]) << rel << " holds neither version";
    EXPECT_TRUE(bin.count(c)) << rel << ": beta's version was replaced and is in no bin";
  }
  EXPECT_TRUE(got.files["own/keep.bin"] == betas["own/keep.bin"]);
  EXPECT_TRUE(got.files["own/grow.bin"] == betas["own/grow.bin"]) << "12 MiB cannot fit: beta's version stays";
  for (auto& [rel, c] : alphas) {
    if (std::find(lack.begin(), lack.end(), rel) == lack.end()) {
      EXPECT_TRUE(got.files[rel] == c) << rel << " holds other bytes than alpha's";
    }
  }

  // The download is given up: beta completes by itself at its next retry.
  ASSERT_EQ(::unlink(download.c_str()), 0);
  bool done = test::waitFor(
      [&] {
        status = settled([&] {
          left = temps(pathB);
          lack = lacking();
        });
        return lack.empty() && left.empty() && !status.empty() && !status.starts_with("Problem");
      },
      60s);
  EXPECT_TRUE(done) << "status: " << status << "; " << lack.size() << " files lacking, room left "
                    << freeBytes(pathB);
  got = list(pathB);
  for (auto& [rel, c] : alphas) EXPECT_TRUE(got.files[rel] == c) << rel << " holds other bytes than alpha's";
  EXPECT_TRUE(got.files["own/keep.bin"] == betas["own/keep.bin"]);
  bin = binned(b.dataDir);
  for (auto& [rel, c] : betas) {
    if (rel != "own/keep.bin") {
      EXPECT_TRUE(bin.count(c)) << rel << ": beta's version is in no bin";
    }
  }
}

TEST_F(DiskFullLab, FullBinOverwritesNoVersionOfItsOwnUntilItCanKeepIt) {
  // Beta's data directory (so its bin) on a small tmpfs, its folder on the
  // sandbox's disk: the bin needs a copy of each replaced version.
  ASSERT_TRUE(mountAt(sb.sub("data-beta"), "4m"));
  for (int i = 0; i < 5; i++) {
    std::string rel = "own/v" + std::to_string(i) + ".txt";
    betas[rel] = body(rel, 100'000 + i, 0);
    alphas[rel] = body(rel, 90'000 + i, 1);
  }
  // Files new to beta need no bin, before and after beta's own: enough
  // small ones that their batches are put in place while later files are
  // still asked for, then larger ones than beta's own.
  std::set<std::string> fresh;
  for (int i = 0; i < 10; i++) fresh.insert("new/n" + std::to_string(i) + ".txt");
  for (int i = 0; i < 400; i++) fresh.insert("p/q" + std::to_string(1000 + i) + ".txt");
  for (int i = 0; i < 5; i++) fresh.insert("zz/b" + std::to_string(i) + ".bin");
  for (auto& rel : fresh) alphas[rel] = body(rel, rel.starts_with("zz/") ? 300'000 : 2000, 1);
  for (auto& [rel, c] : betas) put(pathB + "/" + rel, c, t0);
  for (auto& [rel, c] : alphas) put(pathA + "/" + rel, c, t0 + 100 * kSec);
  ASSERT_FALSE(HasFatalFailure());
  std::string filler = sb.sub("data-beta/filler");
  backoff = 500ms;  // the first pull's outcome stands for a second
  beforeLink = [&] {
    auto st = fill(filler);
    ASSERT_TRUE(st) << st.error().message();
  };
  startBoth();
  ASSERT_FALSE(HasFatalFailure());

  // At the end of the first pull the status says why beta's own stay, and
  // the new files are all there, whatever their size: the bin's disk is
  // not the folder's.
  const std::string why = "the replaced version could not be kept in the recovery bin";
  Listing got;
  std::string status;
  int fails = 0;
  bool held = test::waitFor(
      [&] {
        status = settled([&] {
          got = list(pathB);
          fails = pullFails();
        });
        return fails > 0 && !status.empty();
      },
      30s);
  ASSERT_TRUE(held) << "status: " << status;
  ASSERT_EQ(fails, 1) << "the first pull's outcome was missed";
  EXPECT_TRUE(status.starts_with("Problem syncing with alpha: own/v") && status.find(why) != std::string::npos)
      << status;
  for (auto& rel : fresh) EXPECT_TRUE(got.files[rel] == alphas[rel]) << rel << " did not arrive";
  for (auto& [rel, c] : betas) EXPECT_TRUE(got.files[rel] == c) << rel << ": beta's version was overwritten";
  // Nor at the retry a second later; no partial copy stays in the bin.
  ASSERT_TRUE(test::waitFor([&] { return pullFails() >= 2; }, 10s));
  got = list(pathB);
  for (auto& [rel, c] : betas) EXPECT_TRUE(got.files[rel] == c) << rel << ": beta's version was overwritten";
  EXPECT_TRUE(got.temps.empty());
  Listing bin = list(trashDir(b.dataDir));
  EXPECT_TRUE(bin.files.empty() && bin.temps.empty())
      << bin.files.size() << " files and " << bin.temps.size() << " temporary files in a full bin";

  // Room in the bin: each version is kept there and then replaced.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  bool done = test::waitFor(
      [&] {
        got = list(pathB);
        for (auto& [rel, c] : alphas)
          if (got.files[rel] != c) return false;
        return true;
      },
      30s);
  EXPECT_TRUE(done) << "status: " << b.eng->Status(kFolder);
  auto kept = binned(b.dataDir);
  for (auto& [rel, c] : betas) EXPECT_TRUE(kept.count(c)) << rel << ": beta's version is lost";
  EXPECT_TRUE(list(pathB).temps.empty());
}

}  // namespace
}  // namespace qm
