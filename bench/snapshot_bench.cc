// App::Snapshot against building its counts from scratch, in the same run.
//
// Sets up 50 devices that each announce 4 folders, 3 synced folders of
// 100,000 live index entries each, and a recovery bin of 1,000 files. Times:
//   - the baseline: one counting pass over the three indexes (under each
//     folder's lock) plus one listing of the bin, as a snapshot built from
//     scratch would do;
//   - Snapshot() with nothing changed;
//   - Snapshot() right after one entry of one folder changed (new generation).
// Prints the median and 99th percentile of each and their ratios to the
// baseline's median; the window's budget is 2 ms after a change and 0.5 ms
// unchanged.
//
// Reproduce: ninja -C build/release snapshot_bench && build/release/bench/snapshot_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/app/recovered.h"
#include "core/folder/folder.h"
#include "core/folder/trash.h"
#include "platform/base/file.h"
#include "bench/core_fixture.h"

using namespace qm;
using bench::stats;
using bench::Stats;
using bench::timeMs;

namespace {

constexpr int kDevices = 50;
constexpr int kFolders = 3;
constexpr int kEntries = 100'000;
constexpr int kBinFiles = 1'000;


void die(const std::string& what) { bench::die("snapshot_bench", what); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/qm-snapshot-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  std::string root = tmpl;
  std::string data = root + "/data";
  ::setenv("SNAP_REAL_HOME", root.c_str(), 1);

  auto core = bench::startLargeCore("snapshot_bench", root, kDevices, kFolders, kEntries, true);
  auto& app = *core.app;
  auto& folders = core.folders;
  Engine& eng = app.engine();

  std::string stamp = " (" + trashStamp(std::chrono::system_clock::now()) + ")";
  for (int i = 0; i < kBinFiles; i++) {
    std::string p = data + "/trash/folder" + std::to_string(i % kFolders) + "/dir" + std::to_string(i % 20) +
                    "/old-" + std::to_string(i) + stamp + ".txt";
    if (auto d = makeDirs(p.substr(0, p.rfind('/'))); !d) die(d.error().message());
    if (auto w = writeFileAtomic(p, "x"); !w) die(w.error().message());
  }

  // Check the two ways agree before timing them.
  auto first = app.Snapshot();
  if (first.Folders.size() != kFolders || first.Folders[0].Files != kEntries || first.Recovered != kBinFiles ||
      first.Devices.size() != kDevices || first.Available.size() != kDevices)
    die("the snapshot does not show the set-up");

  auto folderList = eng.withConfig([](Config& c) { return c.Folders; });
  int64_t sink = 0;
  auto baseline = [&] {
    for (auto& fs : folders) {
      auto lk = fs->lock();
      int64_t files = 0, bytes = 0;
      for (const auto& [_, e] : fs->filesLocked())
        if (!e.Deleted && !e.Dir) {
          files++;
          bytes += e.Size;
        }
      sink += files + bytes;
    }
    sink += static_cast<int64_t>(Recovered(data, folderList).size());
  };

  const int rounds = 200;
  std::vector<double> base, same, changed;
  for (int i = 0; i < 3; i++) baseline();  // warm caches
  for (int i = 0; i < rounds; i++) base.push_back(timeMs(baseline));
  for (int i = 0; i < 20; i++) sink += app.Snapshot().Recovered;
  for (int i = 0; i < rounds; i++) same.push_back(timeMs([&] { sink += app.Snapshot().Recovered; }));
  for (int i = 0; i < rounds; i++) {
    auto& fs = folders[i % kFolders];
    {
      auto lk = fs->lock();
      Entry e;
      e.Size = 77 + i;
      e.MTime = 1'800'000'000'000'000'000 + i;
      e.Origin = app.identity().ID;
      fs->putLocked("dir0/file-0", e);
      fs->bumpLocked();
    }
    changed.push_back(timeMs([&] { sink += app.Snapshot().Recovered; }));
  }
  app.Stop();

  Stats b = stats(base), s = stats(same), c = stats(changed);
  std::printf("snapshot_bench: %d devices, %d folders x %d entries, bin of %d files, %d rounds each\n", kDevices,
              kFolders, kEntries, kBinFiles, rounds);
  std::printf("  baseline (count pass + bin listing): median %.3f ms  p99 %.3f ms\n", b.median, b.p99);
  std::printf("  Snapshot() unchanged:                median %.3f ms  p99 %.3f ms  ratio %.4f / %.4f  (budget 0.5 ms)\n",
              s.median, s.p99, s.median / b.median, s.p99 / b.median);
  std::printf("  Snapshot() after one change:         median %.3f ms  p99 %.3f ms  ratio %.4f / %.4f  (budget 2 ms)\n",
              c.median, c.p99, c.median / b.median, c.p99 / b.median);
  std::printf("  (ratios: median / baseline median, p99 / baseline median; checksum %lld)\n",
              static_cast<long long>(sink % 1000));
  std::printf("reproduce: ninja -C build/release snapshot_bench && build/release/bench/snapshot_bench\n");
  std::filesystem::remove_all(root);
  return 0;
}
