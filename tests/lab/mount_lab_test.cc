// A synced folder that is the root of a real file system (a loop-mounted ext4
// image, a tmpfs): whatever else appears at its path (the empty mount point,
// another disk, a fresh tmpfs) is not taken for it, so no deletion reaches
// the other device, also across a restart; with the right disk back, syncing
// goes on. Needs root and loop devices; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "core/folder/trash.h"
#include "platform/base/file.h"
#include "tests/integration/engines.h"
#include "tests/lab/netlab.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

constexpr int64_t kSec = 1'000'000'000;
constexpr auto kWait = 20s;
const std::string kFolder = "f";

int64_t oldTime() { return test::wallNowNs() - 600 * kSec; }

// Writes a file with an old time in one rename, so no scan sees it half
// written or fresh.
void put(const std::string& path, const std::string& body) {
  ASSERT_TRUE(makeDirs(path.substr(0, path.find_last_of('/'))));
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << body;
  }
  test::setMTime(tmp, oldTime());
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

std::optional<std::string> slurp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every file below root with its contents.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  walkFiles(root, [&](const std::string& p, const std::string& rel, const struct stat&) {
    out[rel] = slurp(p).value_or("(unreadable)");
  });
  return out;
}

// A file system mounted at a path; unmounted when the guard goes, also when
// the test fails, so nothing stays mounted after the test.
class Mount {
public:
  static Result<std::unique_ptr<Mount>> ext4(const std::string& image, const std::string& at) {
    QM_TRY(lab::run({"mount", "-o", "loop", image, at}));
    return std::unique_ptr<Mount>(new Mount(at));
  }
  static Result<std::unique_ptr<Mount>> tmpfs(const std::string& at) {
    if (::mount("qmtest", at.c_str(), "tmpfs", 0, "size=4m") != 0) return fail(errnoError("mount tmpfs"));
    return std::unique_ptr<Mount>(new Mount(at));
  }
  ~Mount() {
    if (!unmount()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Retries while the file system is busy (a scan may hold it for a moment).
  Status unmount() {
    if (gone_) return ok();
    for (int i = 0; i < 100; ++i) {
      if (::umount2(at_.c_str(), 0) == 0) return gone_ = true, ok();
      if (errno != EBUSY) break;
      std::this_thread::sleep_for(50ms);
    }
    return fail(errnoError("umount " + at_));
  }

private:
  explicit Mount(std::string at) : at_(std::move(at)) {}
  std::string at_;
  bool gone_ = false;
};

using MountPtr = std::unique_ptr<Mount>;

// An ext4 image of 8 MiB holding the files of src (none when src is "").
Status makeImage(const std::string& image, const std::string& src = "") {
  std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F"};
  if (!src.empty()) argv.insert(argv.end(), {"-d", src});
  argv.insert(argv.end(), {image, "8M"});
  QM_TRY(lab::run(argv));
  return ok();
}

// Alpha syncs the folder at its mount point sb/alpha-f, beta a plain folder
// sb/beta-f; the test decides what is mounted at alpha's path.
class MountLab : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mount lab tests need root (mounting file systems); skipped";
    ASSERT_TRUE(makeDirs(pathA));
    auto probe = Mount::tmpfs(pathA);
    if (!probe) GTEST_SKIP() << "cannot mount file systems here: " << probe.error().message() << "; skipped";
    ASSERT_TRUE((*probe)->unmount());
  }
  void TearDown() override {
    for (auto* n : {&a, &b})
      if (n->eng) n->eng->Stop();
    while (!top.empty()) top.pop_back();  // the last mounted first
  }

  // Mounts the image at alpha's path; false (with the reason, for a skip)
  // when loop devices cannot be used here.
  bool mountOwn(const std::string& image, std::string& why) {
    auto m = Mount::ext4(image, pathA);
    if (!m) {
      why = "cannot loop-mount an ext4 image here: " + m.error().message() + "; skipped";
      return false;
    }
    top.push_back(std::move(*m));
    return true;
  }
  void mountTmpfs() {
    auto m = Mount::tmpfs(pathA);
    ASSERT_TRUE(m) << m.error().message();
    top.push_back(std::move(*m));
  }
  // Unmounts what was mounted last at alpha's path.
  void unmountTop() {
    ASSERT_FALSE(top.empty());
    auto st = top.back()->unmount();
    ASSERT_TRUE(st) << st.error().message();
    top.pop_back();
  }

  void startAlpha() {
    a = test::makeNode(sb, "alpha");
    test::shareAccount({&a, &b});
    ASSERT_TRUE(a.eng->Start());
    if (!a.eng->HasFolder(kFolder)) {
      ASSERT_TRUE(a.eng->AddFolder(kFolder, "Shared", pathA, "", false));
    }
    a.folder(kFolder)->waitScanned();
    test::link(a, b);
  }
  // Alpha's folder holds files; both start, link, and beta gets them.
  void startBoth() {
    for (auto rel : {"a.txt", "sub/b.txt", "sub/deep/c.txt", "d.txt"}) put(pathA + "/" + rel, rel);
    b = test::makeNode(sb, "beta");
    ASSERT_TRUE(b.eng->Start());
    ASSERT_TRUE(b.eng->AddFolder(kFolder, "Shared", pathB, "", false));
    startAlpha();
    ASSERT_TRUE(test::waitFor([&] { return slurp(pathB + "/sub/deep/c.txt") == "sub/deep/c.txt"; }, kWait));
  }
  void restartAlpha() {
    a.eng->Stop();
    ASSERT_TRUE(test::waitFor([&] { return !b.eng->link(a.id->ID); }, kWait));
    startAlpha();
  }

  int64_t pulledFromAlpha() {
    auto p = b.eng->peerView(a.id->ID);
    if (!p) return 0;
    auto s = p->synced.find(kFolder);
    return s == p->synced.end() ? 0 : s->second;
  }
  size_t deletionsOnAlpha() {
    size_t n = 0;
    for (auto& [rel, e] : a.folder(kFolder)->snapshot()) n += e.Deleted;
    return n;
  }

  // Something else is at alpha's path: alpha shows why, across a confirmation
  // delay records nothing, and beta's files and bin stay as they were.
  void expectNothingSpreads(const std::string& problem, int64_t gen, const std::map<std::string, std::string>& filesB,
                            const std::map<std::string, std::string>& binB) {
    auto f = a.folder(kFolder);
    f->scan();
    EXPECT_EQ(f->Problem(), problem);
    std::this_thread::sleep_for(2100ms);
    f->scan();
    EXPECT_EQ(f->Problem(), problem);
    EXPECT_EQ(deletionsOnAlpha(), 0u);
    EXPECT_EQ(f->Gen(), gen);
    {
      auto lk = f->lock();
      EXPECT_FALSE(f->checkRootLocked(true));
    }
    // Had alpha recorded anything, beta would pull it: wait until it has
    // pulled alpha's latest generation before looking.
    EXPECT_TRUE(test::waitFor([&] { return pulledFromAlpha() == f->Gen(); }, kWait));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tree(pathB), filesB);
    EXPECT_EQ(tree(binB_()), binB);
  }

  // With the right file system back, alpha syncs again: a new file reaches beta.
  void expectSyncingGoesOn(const std::string& name) {
    auto f = a.folder(kFolder);
    f->scan();
    EXPECT_EQ(f->Problem(), "");
    put(pathA + "/" + name, name);
    EXPECT_TRUE(test::waitFor([&] { return slurp(pathB + "/" + name) == name; }, kWait)) << name;
    EXPECT_EQ(deletionsOnAlpha(), 0u);
  }

  std::string binB_() { return joinPath(trashDir(b.dataDir), kFolder); }

  test::Sandbox sb;
  std::string pathA = sb.sub("alpha-f"), pathB = sb.sub("beta-f");
  std::vector<MountPtr> top;  // mounted at alpha's path, the last on top
  Node a, b;
};

TEST_F(MountLab, AnotherFileSystemAtAnExt4FolderDeletesNothing) {
  std::string own = sb.sub("own.img"), other = sb.sub("other.img"), otherSrc = sb.sub("other-src");
  put(otherSrc + "/other.txt", "on another disk");
  for (auto [img, src] : {std::pair{own, std::string()}, std::pair{other, otherSrc}}) {
    auto st = makeImage(img, src);
    if (!st) GTEST_SKIP() << "cannot make an ext4 image here: " << st.error().message() << "; skipped";
  }
  std::string why;
  if (!mountOwn(own, why)) GTEST_SKIP() << why;
  startBoth();
  ASSERT_FALSE(HasFatalFailure());
  {
    // The synced folder is the root of its disk and is taken as itself.
    auto f = a.folder(kFolder);
    f->scan();
    ASSERT_EQ(f->Problem(), "");
  }

  struct Case {
    const char* name;
    std::function<void()> spoil;  // with alpha's own disk unmounted
    bool restart;                 // restart alpha while it is in place
  };
  const Case cases[] = {
      {"own disk unmounted", [] {}, false},
      {"another ext4 disk",
       [&] {
         ASSERT_TRUE(mountOwn(other, why)) << why;
         ASSERT_EQ(slurp(pathA + "/other.txt"), "on another disk");
       },
       true},
      {"empty tmpfs", [&] { mountTmpfs(); }, false},
      {"tmpfs with one new file",
       [&] {
         mountTmpfs();
         put(pathA + "/just-saved.txt", "new");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filesB = tree(pathB), binB = tree(binB_());
    int64_t gen = a.folder(kFolder)->Gen();
    ASSERT_TRUE(test::waitFor([&] { return pulledFromAlpha() == gen; }, kWait));

    unmountTop();
    c.spoil();
    ASSERT_FALSE(HasFatalFailure());
    expectNothingSpreads(kProblemWrongFolder, gen, filesB, binB);
    if (c.restart) {
      restartAlpha();
      ASSERT_FALSE(HasFatalFailure());
      expectNothingSpreads(kProblemWrongFolder, gen, filesB, binB);
    }

    if (top.size() > 0) unmountTop();
    ASSERT_TRUE(mountOwn(own, why)) << why;
    expectSyncingGoesOn(std::string("after ") + c.name + ".txt");
    ASSERT_FALSE(HasFatalFailure());
  }
}

// Every tmpfs root has the same inode number, and a new tmpfs may get the
// device number of one unmounted before: only the fsid tells them apart.
TEST_F(MountLab, AnotherTmpfsOverATmpfsFolderDeletesNothing) {
  mountTmpfs();
  ASSERT_FALSE(HasFatalFailure());
  startBoth();
  ASSERT_FALSE(HasFatalFailure());
  auto filesB = tree(pathB), binB = tree(binB_());
  int64_t gen = a.folder(kFolder)->Gen();
  ASSERT_TRUE(test::waitFor([&] { return pulledFromAlpha() == gen; }, kWait));

  mountTmpfs();  // over the folder's own, which stays mounted below
  put(pathA + "/just-saved.txt", "new");
  expectNothingSpreads(kProblemWrongFolder, gen, filesB, binB);
  restartAlpha();
  ASSERT_FALSE(HasFatalFailure());
  expectNothingSpreads(kProblemWrongFolder, gen, filesB, binB);

  unmountTop();
  expectSyncingGoesOn("after the other tmpfs.txt");
}

}  // namespace
}  // namespace qm
