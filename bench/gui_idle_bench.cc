// The window left alone for a while (60 s by default) over an unchanged
// signed-in snapshot of 50 computers and 3 folders: CPU used against a bare
// AdwApplicationWindow idling in the same run, snapshots taken, frames
// painted. The two run as separate processes side by side.
//
// Needs a display and a session bus:
//   xvfb-run -a dbus-run-session -- build/release/bench/gui_idle_bench [seconds]
#include <adwaita.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/application.h"
#include "bench/gui_fixture.h"
#include "platform/base/json.h"

// The parent runs its own binary again twice, once per mode, lets both children idle at the same
// time and reads one result line from each over a pipe. In a child, main hands over to child(),
// which hooks the application's signals through measure() before starting the main loop. From
// there control passes by callback: first frame, settling time, measured span, printed line, exit.
// One Idle object on the child's stack carries the state between these callbacks.
extern char** environ;

namespace {

using qm::bench::largeAccount;

// User plus system time of the whole process, all threads included. Callers subtract two readings,
// so start-up cost before the first reading drops out.
double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Shared by the signal handlers and timers through a raw pointer, so it has to stay alive for as
// long as the main loop runs.
struct Idle {
  int seconds;
  GtkWindow* win = nullptr;
  bool painted = false;
  int frames = -1;  // -1 until the measured span begins
  double cpu0 = 0;
  // Left empty in bare mode, where there is no state to ask; both uses test it first and report 0.
  std::function<uint64_t()> taken;
  uint64_t taken0 = 0;
};

// Chains two one-shot timers: the first takes the starting readings after the settling time, the
// second prints the differences once the span is over.
void startSettle(Idle* idle) {
  g_timeout_add(3000, +[](gpointer p) -> gboolean {
    auto* idle = static_cast<Idle*>(p);
    // Moving from -1 to 0 is what makes the after-paint handler start counting.
    idle->frames = 0;
    idle->cpu0 = cpuSeconds();
    idle->taken0 = idle->taken ? idle->taken() : 0;
    g_timeout_add_seconds(idle->seconds, +[](gpointer p) -> gboolean {
      auto* idle = static_cast<Idle*>(p);
      printf("%.4f %d %llu\n", cpuSeconds() - idle->cpu0, idle->frames,
             static_cast<unsigned long long>(idle->taken ? idle->taken() - idle->taken0 : 0));
      // _exit does not flush stdio, and output to a pipe is buffered, so without this flush the
      // parent would read nothing.
      fflush(stdout);
      _exit(0);
      return G_SOURCE_REMOVE;
    }, idle);
    return G_SOURCE_REMOVE;
  }, idle);
}

// Settles for 3 s after the window's first frame, then measures for the span and
// prints "cpu_seconds frames snapshots" and quits.
void measure(GApplication* app, Idle* idle) {
  g_signal_connect(app, "window-added", G_CALLBACK(+[](GtkApplication*, GtkWindow* w, Idle* idle) {
                     idle->win = w;
                     // A widget has no frame clock until it is realized, so the after-paint
                     // handler can't be connected when the window is added.
                     g_signal_connect(w, "realize", G_CALLBACK(+[](GtkWidget* w, Idle* idle) {
                                        g_signal_connect(gtk_widget_get_frame_clock(w), "after-paint",
                                                         G_CALLBACK(+[](GdkFrameClock*, Idle* idle) {
                                                           // Guards against starting the timers again on later
                                                           // frames.
                                                           if (!idle->painted) {
                                                             idle->painted = true;
                                                             startSettle(idle);
                                                           }
                                                           // Frames painted while the window settles, the first
                                                           // one included, are not counted.
                                                           if (idle->frames < 0) return;
                                                           idle->frames++;
                                                           if (getenv("QM_IDLE_TRACE"))
                                                             fprintf(stderr, "frame at %.1f s cpu\n", cpuSeconds());
                                                         }),
                                                         idle);
                                      }),
                                      idle);
                   }),
                   idle);
}

int child(const std::string& mode, int seconds) {
  // The process id keeps the application ids of the two children apart. With a shared id, the
  // second would hand its activation to the first over the session bus and show no window of its
  // own.
  std::string id = "app.quillmere.BenchIdle" + std::to_string(getpid());
  Idle idle{seconds};
  if (mode == "bare") {
    AdwApplication* app = adw_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    measure(G_APPLICATION(app), &idle);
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
  char tmpl[] = "/tmp/qm-gui-idle-XXXXXX";
  qm::gui::Options o;
  // A path below the fresh temporary directory, so the run does not touch a real profile.
  o.dataDir = std::string(mkdtemp(tmpl)) + "/data";
  o.appID = id;
  qm::gui::DesktopApp app(o);
  // Built once and shared by the callbacks, so building the fixture is not charged to the measured
  // span.
  auto snap = std::make_shared<qm::Snapshot>(largeAccount());
  // The core's change signal never fires: only the 5-s refresh takes snapshots.
  app.openState = [snap]() -> qm::Result<std::shared_ptr<qm::gui::State>> {
    return qm::gui::State::create({[snap] { return *snap; },
                                   [](qm::Duration d) {
                                     // Waits out the full period and reports no change.
                                     std::this_thread::sleep_for(d);
                                     return false;
                                   },
                                   [] {}});
  };
  // Captures app by reference, which holds because app outlives the main loop that calls this.
  // Until the state exists the count is 0.
  idle.taken = [&app] { return app.st ? app.st->snapshotsTaken() : 0; };
  // Connected before run, or the window-added signal could be missed.
  measure(G_APPLICATION(app.adw), &idle);
  return app.run({"quillmere"});
}

struct Spawned {
  pid_t pid;
  int fd;
};

Spawned spawnChild(const char* self, const char* mode, int seconds) {
  int out[2];
  if (pipe(out) != 0) return {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe, so its printf reaches collect().
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string secs = std::to_string(seconds);
  std::vector<std::string> args{self, "--child", mode, secs};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The argument array must end in a null pointer. Its other entries point into args, which stays
  // unchanged until the spawn is done.
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ);
  // The parent drops its write end at once. Otherwise a child that died early would leave
  // collect() blocked in read instead of seeing end of file, and the next child would inherit the
  // descriptor too.
  close(out[1]);
  return {pid, out[0]};
}

// Blocks until the child reports or closes its output, then reaps it. One read is enough because
// the child flushes a single short line. False means no output or a line without its three
// numbers.
bool collect(Spawned s, double& cpu, int& frames, unsigned long long& snaps) {
  char buf[128] = {};
  ssize_t n = read(s.fd, buf, sizeof buf - 1);
  close(s.fd);
  int status = 0;
  waitpid(s.pid, &status, 0);
  return n > 0 && sscanf(buf, "%lf %d %llu", &cpu, &frames, &snaps) == 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Children enter here with the mode and the seconds, ahead of the display check meant for the
  // parent.
  if (argc >= 4 && strcmp(argv[1], "--child") == 0) return child(argv[2], atoi(argv[3]));
  if (!getenv("DISPLAY") || !getenv("DBUS_SESSION_BUS_ADDRESS")) {
    fprintf(stderr, "needs a display and a session bus: xvfb-run -a dbus-run-session -- %s\n", argv[0]);
    return 2;
  }
  int seconds = argc > 1 ? atoi(argv[1]) : 60;
  char exe[4096] = {};
  // The resolved path works whatever argv[0] held. Reading one byte less than the zeroed buffer
  // keeps the string terminated, which readlink does not do itself.
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
  // Both children are started before either is collected, so their spans overlap and other load on
  // the machine affects them alike.
  Spawned bare = spawnChild(exe, "bare", seconds), app = spawnChild(exe, "app", seconds);
  double cb = 0, ca = 0;
  int fb = 0, fa = 0;
  unsigned long long sb = 0, sa = 0;
  if (!collect(bare, cb, fb, sb) || !collect(app, ca, fa, sa)) {
    fprintf(stderr, "a child did not report\n");
    return 1;
  }
  printf("gui_idle: %d s unchanged, from 3 s after the first frame\n", seconds);
  // CPU seconds over the span give the share of one core: 0.06 s in 60 s is 0.100%.
  printf("  bare AdwApplicationWindow   cpu %6.3f s (%.3f%% of a core)  frames %d\n", cb, 100 * cb / seconds, fb);
  // The interval is the span over the count, so 12 snapshots in 60 s read as one per 5.0 s; with
  // no snapshots it prints 0.0.
  printf("  window, 50 computers        cpu %6.3f s (%.3f%% of a core)  frames %d  snapshots %llu (one per %.1f s)\n", ca,
         100 * ca / seconds, fa, sa, sa ? double(seconds) / sa : 0.0);
  printf("  cpu ratio window/bare       %.2fx\n", cb > 0 ? ca / cb : 0.0);
  printf("reproduce: xvfb-run -a dbus-run-session -- %s %d\n", argv[0], seconds);
  return 0;
}
