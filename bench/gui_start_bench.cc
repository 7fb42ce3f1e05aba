// Process start to the first painted frame of the window, for the desktop
// application (an empty data directory with a real core; a signed-in
// snapshot of 50 computers and 3 folders of 100,000 files each) against a
// bare AdwApplicationWindow measured in the same run. Each case is a fresh
// process; the median of the runs is printed with the ratio to the bare one.
//
// Needs a display and a session bus:
//   xvfb-run -a dbus-run-session -- build/release/bench/gui_start_bench [runs]
#include <adwaita.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/linux/application.h"
#include "core/app/app.h"
#include "platform/base/file.h"
#include "bench/gui_fixture.h"
#include "platform/base/json.h"

// The parent notes the monotonic clock, spawns its own binary in one of three modes and waits for
// the single number the child prints at its first painted frame. That number is the child's
// reading of the same clock, and once() subtracts the start from it. In the child,
// exitAtFirstFrame() must be connected before the application runs, since its hook is what ends
// the process. main warms up, interleaves the modes over the rounds and compares medians.
extern char** environ;

namespace {

using qm::bench::largeAccount;

// CLOCK_MONOTONIC counts from one origin for all processes on the machine, so a reading in the
// child can be compared with one in the parent. It also ignores changes to the wall clock.
double nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Prints the clock at the first frame painted by the first window and ends
// the process there.
void exitAtFirstFrame(GtkApplication* app) {
  g_signal_connect(app, "window-added", G_CALLBACK(+[](GtkApplication*, GtkWindow* w, gpointer) {
                     // The frame clock exists only once the widget is realized, hence the step
                     // through this signal.
                     g_signal_connect(w, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                                        g_signal_connect(gtk_widget_get_frame_clock(w), "after-paint",
                                                         G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                                                           // The clock is read before any output is written, so
                                                           // printing and exit are not part of the result.
                                                           printf("%.3f\n", nowMs());
                                                           // Needed because _exit leaves stdio buffers
                                                           // unwritten.
                                                           fflush(stdout);
                                                           // Ends at once without running destructors or
                                                           // shutting the application down, so teardown costs
                                                           // nothing here and a second frame is not reported.
                                                           _exit(0);
                                                         }),
                                                         nullptr);
                                      }),
                                      nullptr);
                   }),
                   nullptr);
}

int child(const std::string& mode, const std::string& dataDir) {
  // A separate id for each process keeps it from activating another running instance instead of
  // opening its own window.
  std::string id = "app.quillmere.Bench" + std::to_string(getpid());
  if (mode == "bare") {
    AdwApplication* app = adw_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    exitAtFirstFrame(GTK_APPLICATION(app));
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                       GtkWidget* w = adw_application_window_new(GTK_APPLICATION(a));
                       GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
                       gtk_box_append(GTK_BOX(box), adw_header_bar_new());
                       adw_application_window_set_content(ADW_APPLICATION_WINDOW(w), box);
                       gtk_window_set_default_size(GTK_WINDOW(w), 900, 720);
                       gtk_window_present(GTK_WINDOW(w));
                     }),
                     nullptr);
    return g_application_run(G_APPLICATION(app), 0, nullptr);
  }
  qm::gui::Options o;
  o.dataDir = dataDir;
  o.appID = id;
  qm::gui::DesktopApp app(o);
  // The state is opened through a callback, so in this mode opening and starting the core happen
  // inside the measured process and count wherever they delay the first frame.
  if (mode == "empty") {
    // A real core, kept to loopback.
    app.openState = [dataDir]() -> qm::Result<std::shared_ptr<qm::gui::State>> {
      qm::AppOptions ao;
      ao.Service = "http://127.0.0.1:9";
      ao.Engine.LANHost = "127.0.0.1";
      ao.Engine.NoLANBeacons = true;
      ao.Engine.STUNServers = std::vector<std::string>{};
      ao.Engine.NoPortMap = true;
      ao.Engine.AnyPorts = true;
      auto core = qm::OpenApp(dataDir, ao);
      // Failures go back to the application as the callback's error; the process is not ended
      // here.
      if (!core) return std::unexpected(core.error());
      std::shared_ptr<qm::App> shared(std::move(*core));
      if (auto s = shared->Start(); !s) return std::unexpected(s.error());
      return qm::gui::State::forCore(shared);
    };
  } else {
    // The fixture is built in the child after the clock has started, so its cost is part of this
    // mode's time.
    auto snap = std::make_shared<qm::Snapshot>(largeAccount());
    app.openState = [snap]() -> qm::Result<std::shared_ptr<qm::gui::State>> {
      return qm::gui::State::create({[snap] { return *snap; },
                                     [](qm::Duration d) {
                                       // Sleeps for the period asked and reports no change, so the
                                       // window keeps the one fixed picture.
                                       std::this_thread::sleep_for(d);
                                       return false;
                                     },
                                     [] {}});
    };
  }
  // Has to come before run, which adds the window.
  exitAtFirstFrame(GTK_APPLICATION(app.adw));
  return app.run({"quillmere"});
}

// One fresh process; milliseconds from spawn to its first frame.
double once(const char* self, const std::string& mode) {
  char tmpl[] = "/tmp/qm-gui-start-XXXXXX";
  // The child gets a data path below this directory that does not exist yet, so no run finds files
  // left by an earlier one.
  std::string dir = mkdtemp(tmpl);
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args{self, "--child", mode, dir + "/data"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // Read just before the spawn, so loading the program and its libraries is included but making
  // the directory and pipe is not.
  double t0 = nowMs();
  if (posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ) != 0) return -1;
  // With the parent's write end closed, a child that exits without painting gives end of file, and
  // the read below returns 0 instead of hanging.
  close(out[1]);
  char buf[64] = {};
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  int status = 0;
  // The child is reaped before its directory is removed, so it can no longer be writing there.
  waitpid(pid, &status, 0);
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
  if (n <= 0) return -1;
  // Both values are milliseconds on the same clock: a start of 5000.0 and a printed 5312.5 give
  // 312.5.
  return atof(buf) - t0;
}

}  // namespace

int main(int argc, char** argv) {
  // A child is recognised by its arguments before the display check; argv[2] is the mode and
  // argv[3] the data directory.
  if (argc >= 4 && strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
  if (!getenv("DISPLAY") || !getenv("DBUS_SESSION_BUS_ADDRESS")) {
    fprintf(stderr, "needs a display and a session bus: xvfb-run -a dbus-run-session -- %s\n", argv[0]);
    return 2;
  }
  int runs = argc > 1 ? atoi(argv[1]) : 9;
  const char* self = "/proc/self/exe";
  char exe[4096] = {};
  // If the link can't be resolved, self stays /proc/self/exe, which still names this binary when
  // the spawned process opens it.
  if (readlink(self, exe, sizeof exe - 1) > 0) self = exe;
  const char* modes[] = {"bare", "empty", "large"};
  std::vector<double> ms[3];
  for (int m = 0; m < 3; m++) once(self, modes[m]);  // warm caches and the bus services
  // The modes take turns within a round, so a slow spell of the machine is spread over all three
  // instead of falling on one.
  for (int r = 0; r < runs; r++)
    for (int m = 0; m < 3; m++) ms[m].push_back(once(self, modes[m]));
  double med[3];
  for (int m = 0; m < 3; m++) {
    // Exact comparison works because once() returns the literal -1 on failure. One failed run
    // stops the benchmark, as a -1 sorted among the times would pull the median down.
    if (std::count(ms[m].begin(), ms[m].end(), -1.0)) {
      fprintf(stderr, "%s: a run painted no frame\n", modes[m]);
      return 1;
    }
    std::sort(ms[m].begin(), ms[m].end());
    // With 9 runs this is index 4, the middle value; with an even number it is the upper of the
    // two middle ones.
    med[m] = ms[m][ms[m].size() / 2];
  }
  printf("gui_start: process start to first painted frame, median of %d runs\n", runs);
  printf("  bare AdwApplicationWindow          %8.1f ms\n", med[0]);
  printf("  empty data directory (real core)   %8.1f ms  %.2fx bare\n", med[1], med[1] / med[0]);
  printf("  50 computers, 3 x 100,000 files    %8.1f ms  %.2fx bare\n", med[2], med[2] / med[0]);
  printf("reproduce: xvfb-run -a dbus-run-session -- %s %d\n", argv[0], runs);
  return 0;
}
