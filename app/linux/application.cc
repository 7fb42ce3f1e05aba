/*
 * Runs the program's life cycle on GApplication signals, with or without a window. startup takes
 * the data directory's lock, opens the log and the core, and records an error instead of throwing.
 * activate then shows the main window or that error. shutdown stops the state before the core and
 * closes the log last. The signal watches, menu actions and window all hold plain pointers to the
 * DesktopApp, so it must outlive run().
 */
#include "app/linux/application.h"

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>

#include "app/linux/about.h"
#include "app/linux/autostart.h"
#include "app/linux/style.h"
#include "app/linux/version.h"
#include "core/app/app.h"
#include "core/app/datadir.h"
#include "platform/base/file.h"
#include "platform/base/log.h"

namespace qm::gui {

DesktopApp::DesktopApp(Options o) : opts(std::move(o)) {
  // A background start still emits "activate"; this flag makes activate() ignore the first one.
  skipActivate = opts.background;
  if (opts.headless) {
    // Headless runs beside anything on the bus: the data directory's lock,
    // not the bus name, decides whether it may run.
    gapp = g_application_new(opts.appID.c_str(), G_APPLICATION_NON_UNIQUE);
  } else {
    adw = adw_application_new(opts.appID.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    gapp = G_APPLICATION(adw);
  }
  if (!g_get_application_name()) g_set_application_name("Quillmere");
  g_signal_connect_swapped(gapp, "startup", G_CALLBACK(+[](DesktopApp* a) { a->startup(); }), this);
  g_signal_connect_swapped(gapp, "activate", G_CALLBACK(+[](DesktopApp* a) { a->activate(); }), this);
  g_signal_connect_swapped(gapp, "shutdown", G_CALLBACK(+[](DesktopApp* a) { a->shutdown(); }), this);
}

// The signal watches go first because their callbacks use this object. The state is stopped before
// the window is released, and gapp goes after both.
DesktopApp::~DesktopApp() {
  for (guint& id : sigSources_)
    if (id) g_source_remove(id);
  if (st) st->stop();
  win.reset();
  g_object_unref(gapp);
  // Started but never shut down (tests drive the loop themselves): later
  // lines, the toolkit's too, go to standard error, not into this directory.
  if (lock_) log::setStderr();
}

int DesktopApp::run(const std::vector<std::string>& args) {
  // Registering here tells whether another instance owns the name. If so, this process leaves
  // before g_application_run could forward an activation. If not, "startup" has already been
  // emitted by the time registration returns.
  if (opts.background && !opts.headless) {
    // A start at log-in never opens a window of an instance already running.
    if (g_application_register(gapp, nullptr, nullptr) && g_application_get_is_remote(gapp)) return 0;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // argv ends with a null pointer that the count leaves out: two arguments give three entries and
  // a count of 2.
  argv.push_back(nullptr);
  int st = g_application_run(gapp, static_cast<int>(args.size()), argv.data());
  // A recorded start failure wins over GLib's own status.
  return exitStatus ? exitStatus : st;
}

// The lock comes before the log and preferences, since only its holder may change files there. The
// hold comes last: on the failure path nothing holds the application, so a headless run ends by
// itself.
void DesktopApp::startup() {
  if (!opts.headless) {
    loadStyle();
    addActions();
  }
  (void)makeDirs(opts.dataDir, 0700);
  std::string logPath = joinPath(opts.dataDir, "quillmere.log");
  // Before anything in the directory is touched: another process may own it.
  auto locked = DirLock::take(opts.dataDir);
  if (locked) {
    lock_ = std::move(*locked);
    MigrateLog(opts.dataDir);
    rotateLog(logPath);
  }
  glibLog::install();
  if (locked) {
    if (auto s = log::setFile(logPath); !s)
      g_printerr("quillmere: logging to standard error: %s\n", s.error().what());
    prefs = loadPrefs(opts.dataDir);
  }

  // Has three outcomes: an error, a State, or success with a null pointer. The last is the
  // headless case, which runs on the core alone.
  Result<std::shared_ptr<State>> opened = std::shared_ptr<State>();
  if (!locked) {
    opened = std::unexpected(locked.error());
  } else if (openState) {
    opened = openState();
    if (opened && *opened) core = (*opened)->core();
  } else if (auto c = openCore(); !c) {
    opened = std::unexpected(c.error());
  } else {
    core = *c;
    if (!opts.headless) opened = State::forCore(core);
  }
  if (!opened) {
    log::info("core did not start: {}", opened.error().what());
    // Kept for activate(), which shows it in a window.
    openErr = opened.error().what();
    if (opts.headless) {
      std::fprintf(stderr, "Quillmere could not start: %s\n", openErr->c_str());
      exitStatus = 1;
    }
    return;
  }
  // Watched before the start is announced: whoever waits for that line may
  // stop the program at once.
  watchSignals();
  log::info("Quillmere {} started ({})", QM_VERSION, opts.dataDir);
  st = *opened;
  if (st) st->start();
  // Keeps the application running with no window open. There is no matching release; it ends
  // through g_application_quit.
  g_application_hold(gapp);

  bool signedIn = st ? st->snap().SignedIn : (core && core->engine().withConfig([](Config& c) { return c.signedIn(); }));
  if (opts.headless) {
    if (!signedIn) log::info("not signed in: syncing with the devices in the device cache");
    std::printf("Quillmere %s is running without a window: device %s, data in %s.\n", QM_VERSION,
                core->identity().ID.c_str(), opts.dataDir.c_str());
    for (const auto& n : core->Notices()) std::printf("%s\n", n.c_str());
    std::printf("Log: %s. Press Ctrl+C to stop.\n", logPath.c_str());
    std::fflush(stdout);
  } else if (opts.background && !signedIn) {
    // Nothing runs in the background for a computer that is not signed in.
    // From the loop: a background start emits this while registering,
    // before the application runs, and a quit then would skip shutdown.
    g_idle_add(+[](gpointer g) -> gboolean {
      g_application_quit(G_APPLICATION(g));
      return G_SOURCE_REMOVE;
    }, gapp);
  } else {
    migrateAutostart(prefs);
    requestBackground(prefs.autostart);
  }
}

void DesktopApp::watchSignals() {
  struct Sig {
    int num;
    const char* name;
  };
  // Static because each Ctx, and the handler's loop, use these entries after this function has
  // returned.
  static const Sig sigs[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (size_t i = 0; i < 2; i++) {
    struct Ctx {
      DesktopApp* app;
      const Sig* sig;
    };
    // Each watch owns its own context and deletes it when the source is removed.
    auto* ctx = new Ctx{this, &sigs[i]};
    sigSources_[i] = g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, sigs[i].num,
        +[](gpointer p) -> gboolean {
          auto* c = static_cast<Ctx*>(p);
          // Taken out before the loop below removes the watches, which own c.
          DesktopApp* a = c->app;
          log::info("{} received; quitting", c->sig->name);
          // Dropping both watches gives the signals their default action
          // back: a second one ends a stop that hangs.
          for (guint& id : a->sigSources_) {
            if (id) g_source_remove(id);
            // Zeroed so that the destructor does not remove a source that is already gone.
            id = 0;
          }
          for (const Sig& s : sigs) signal(s.num, SIG_DFL);
          g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer g) -> gboolean {
            g_application_quit(G_APPLICATION(g));
            return G_SOURCE_REMOVE;
          }, a->gapp, nullptr);
          return G_SOURCE_REMOVE;
        },
        ctx, +[](gpointer p) { delete static_cast<Ctx*>(p); });
  }
}

// Returns a core that is already running. An error from opening or from starting is passed up, and
// a core that failed to start is released on return.
Result<std::shared_ptr<App>> DesktopApp::openCore() {
  AppOptions o;
  o.Service = opts.service;
  auto app = OpenApp(opts.dataDir, o);
  if (!app) return std::unexpected(app.error());
  std::shared_ptr<App> c(std::move(*app));
  if (auto s = c->Start(); !s) return std::unexpected(s.error());
  return c;
}

std::vector<RecoveredFile> DesktopApp::recoveredFiles() {
  if (core) return core->Recovered();
  return {};
}

void DesktopApp::activate() {
  if (skipActivate) {
    // Only the first activation is swallowed. A later one, such as the user launching the program
    // again, opens the window.
    skipActivate = false;
    return;
  }
  if (opts.headless) return;
  if (openErr) {
    if (!errWin) {
      errWin = showStartError(GTK_APPLICATION(adw), *openErr);
      // The weak pointer sets errWin to null when the window is destroyed, so the next activation
      // builds a new one instead of presenting freed memory.
      g_object_add_weak_pointer(G_OBJECT(errWin), reinterpret_cast<gpointer*>(&errWin));
    } else {
      gtk_window_present(GTK_WINDOW(errWin));
    }
    return;
  }
  if (!st) return;
  // Created on first use and then reused, so further activations just bring the same window
  // forward.
  if (!win) {
    WindowHost h;
    h.app = GTK_APPLICATION(adw);
    h.st = st;
    h.prefs = &prefs;
    h.recovered = [this] { return recoveredFiles(); };
    h.quit = [this] { g_application_quit(gapp); };
    win = Window::create(std::move(h));
  }
  gtk_window_present(win->window());
}

// The order matters: the state goes before the core it was built on, and the log stays open until
// the final line is written.
void DesktopApp::shutdown() {
  if (st) st->stop();
  if (core) core->Stop();
  stopAsync();
  log::info("Quillmere stopped");
  if (lock_) log::setStderr();  // closes the log file
}

void DesktopApp::addActions() {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](DesktopApp* a) { g_application_quit(a->gapp); }), this);
  g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(quit));
  // The action map holds its own reference, so the local one is dropped.
  g_object_unref(quit);
  const char* quitKeys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(adw), "app.quit", quitKeys);
  const char* closeKeys[] = {"<Control>w", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(adw), "window.close", closeKeys);
  GSimpleAction* about = g_simple_action_new("about", nullptr);
  // The host is filled at each activation, so the dialog gets the window that exists at that
  // moment. The lambda holds its own reference to the state, which keeps it alive while the dialog
  // is open.
  g_signal_connect_swapped(about, "activate", G_CALLBACK(+[](DesktopApp* a) {
                             AboutHost h;
                             if (a->win) h.parent = a->win->window();
                             if (a->st) h.snapshot = [st = a->st] { return st->snap(); };
                             showAbout(h);
                           }),
                           this);
  g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(about));
  g_object_unref(about);
}

}  // namespace qm::gui
