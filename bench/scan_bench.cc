// Folder scan speed against find(1) over the same tree, in the same run.
//
// Builds a tree of 100,000 files in 1,000 directories, then times:
//   - find DIR -printf '%s %T@\n' > /dev/null   (the baseline: one status per file)
//   - the first scan of a new folder (index built and written)
//   - an unchanged re-scan
// and prints the ratios and the process's peak memory.
//
// Reproduce: scripts/build release && build/release/bench/scan_bench [DIR]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/folder/folder.h"
#include "platform/base/file.h"

using namespace qm;
using Sec = std::chrono::duration<double>;

namespace {

constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 100;

template <class F>
double timeIt(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void buildTree(const std::string& root) {
  timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  char body[64] = {};
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d / 100) + "/sub" + std::to_string(d);
    (void)makeDirs(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::string p = dir + "/file-" + std::to_string(f) + ".dat";
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        std::perror(p.c_str());
        std::exit(1);
      }
      (void)!::write(fd, body, static_cast<size_t>((d + f) % 64));
      ::futimens(fd, old);
      ::close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string work = base + "/qm-scan-bench-" + std::to_string(::getpid());
  std::string tree = work + "/tree";
  std::printf("building %d files in %d directories under %s\n", kDirs * kFilesPerDir, kDirs, tree.c_str());
  buildTree(tree);

  std::string findCmd = "find '" + tree + "' -printf '%s %T@\\n' > /dev/null";
  auto runFind = [&] {
    if (std::system(findCmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  };
  runFind();  // warm the caches for every contender alike

  const int reps = 3;
  std::vector<double> findT, firstT, rescanT;
  size_t indexed = 0;
  for (int r = 0; r < reps; ++r) {
    findT.push_back(timeIt(runFind));
    std::string data = work + "/data" + std::to_string(r);
    auto fs = newFolderState(data, "benchdevice00000", nullptr, FolderRecord{"bench", "Bench", tree, "", false});
    firstT.push_back(timeIt([&] { fs->scan(); }));
    indexed = fs->snapshot().size();
    rescanT.push_back(timeIt([&] { fs->scan(); }));
  }
  double f = median(findT), first = median(firstT), again = median(rescanT);

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double peakMiB = ru.ru_maxrss / 1024.0;

  std::printf("indexed entries:        %zu\n", indexed);
  std::printf("find (median of %d):     %.3f s\n", reps, f);
  std::printf("first scan:             %.3f s   ratio %.2fx find (goal <= 2.0x)\n", first, first / f);
  std::printf("unchanged re-scan:      %.3f s   ratio %.2fx find (goal <= 1.5x)\n", again, again / f);
  std::printf("peak memory (max RSS):  %.1f MiB (goal < 64 MiB)\n", peakMiB);
  std::printf("reproduce: scripts/build release && build/release/bench/scan_bench %s\n", base.c_str());

  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
