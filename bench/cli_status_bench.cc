// `quillmere status` against a running App with 50 devices and 3 synced
// folders of 100,000 entries, beside the snapshot's own cost, in the same
// run. Times (median and 99th percentile of each):
//   - App::Snapshot() in the process (the baseline: what any answer costs);
//   - one "status" request over the control socket, from this process;
//   - the whole `quillmere status` command: a new process that connects,
//     asks, formats and prints (the goal: well under 100 ms).
//
// Reproduce: ninja -C build/release cli_status_bench && build/release/bench/cli_status_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/app/control.h"
#include "platform/base/file.h"
#include "bench/core_fixture.h"

extern char** environ;

using namespace qm;
using bench::stats;
using bench::Stats;
using bench::timeMs;

namespace {

constexpr int kDevices = 50, kFolders = 3, kEntries = 100'000, kRounds = 100;


[[noreturn]] void die(const std::string& what) { bench::die("cli_status_bench", what); }

// Runs `quillmere status --data DIR` with its output thrown away; its exit status.
int runStatus(const std::string& data) {
  std::vector<std::string> args{QUILLMERE_BIN, "status", "--data", data};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, QUILLMERE_BIN, &fa, nullptr, argv.data(), environ) != 0) die("cannot start quillmere");
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qm-cli-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  std::string root = tmpl, data = root + "/data";

  auto core = bench::startLargeCore("cli_status_bench", root, kDevices, kFolders, kEntries, false);
  auto& app = *core.app;
  auto first = app.Snapshot();
  if (first.Folders.size() != kFolders || first.Devices.size() != kDevices || first.Folders[0].Files != kEntries)
    die("the snapshot does not show the set-up");

  std::vector<double> snap, call, cmd;
  size_t answerBytes = 0;
  for (int i = 0; i < kRounds; i++) {
    snap.push_back(timeMs([&] { (void)app.Snapshot(); }));
    call.push_back(timeMs([&] {
      auto a = controlCall(data, {{"cmd", "status"}}, std::chrono::seconds(10));
      if (!a || !a->value("ok", false)) die("status over the socket failed");
      answerBytes = a->dump().size();
    }));
    cmd.push_back(timeMs([&] {
      if (runStatus(data) != 0) die("quillmere status failed");
    }));
  }
  app.Stop();

  Stats s = stats(snap), c = stats(call), q = stats(cmd);
  std::printf("cli_status_bench: %d devices, %d folders x %d entries, %d rounds each (answer %zu bytes)\n", kDevices,
              kFolders, kEntries, kRounds, answerBytes);
  std::printf("  App::Snapshot() in process (baseline): median %7.3f ms  p99 %7.3f ms\n", s.median, s.p99);
  std::printf("  \"status\" over the control socket:      median %7.3f ms  p99 %7.3f ms  %.1fx baseline\n", c.median,
              c.p99, c.median / s.median);
  std::printf("  `quillmere status`, a new process:     median %7.3f ms  p99 %7.3f ms  %.1fx baseline (goal < 100 ms)\n",
              q.median, q.p99, q.median / s.median);
  std::printf("reproduce: ninja -C build/release cli_status_bench && build/release/bench/cli_status_bench\n");
  std::filesystem::remove_all(root);
  return 0;
}
