#include "app/linux/application.h"

#include <glib-unix.h>
#include <signal.h>

#include "app/linux/style.h"
#include "core/app/app.h"
#include "platform/base/file.h"
#include "platform/base/log.h"

namespace qm::gui {

std::optional<std::string> librariesTooOld() {
  std::vector<std::string> notes;
  if (gtk_check_version(4, 8, 0) != nullptr)
    notes.push_back("GTK " + std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) +
                    "." + std::to_string(gtk_get_micro_version()));
  if (adw_get_major_version() == 0 || (adw_get_major_version() == 1 && adw_get_minor_version() < 2))
    notes.push_back("libadwaita " + std::to_string(adw_get_major_version()) + "." +
                    std::to_string(adw_get_minor_version()) + "." + std::to_string(adw_get_micro_version()));
  if (notes.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < notes.size(); i++) joined += (i ? " and " : "") + notes[i];
  return "Quillmere needs GTK 4.8 and libadwaita 1.2 or newer; this system has " + joined + ".\n";
}

DesktopApp::DesktopApp(Options o) : opts(std::move(o)) {
  skipActivate = opts.background;
  adw = adw_application_new(opts.appID.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!g_get_application_name()) g_set_application_name("Quillmere");
  g_signal_connect_swapped(adw, "startup", G_CALLBACK(+[](DesktopApp* a) { a->startup(); }), this);
  g_signal_connect_swapped(adw, "activate", G_CALLBACK(+[](DesktopApp* a) { a->activate(); }), this);
  g_signal_connect_swapped(adw, "shutdown", G_CALLBACK(+[](DesktopApp* a) { a->shutdown(); }), this);
}

DesktopApp::~DesktopApp() {
  if (st) st->stop();
  win.reset();
  g_object_unref(adw);
}

int DesktopApp::run(const std::vector<std::string>& args) {
  if (opts.background) {
    // A start at log-in never opens a window of an instance already running.
    if (g_application_register(G_APPLICATION(adw), nullptr, nullptr) &&
        g_application_get_is_remote(G_APPLICATION(adw)))
      return 0;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(adw), static_cast<int>(args.size()), argv.data());
}

void DesktopApp::startup() {
  loadStyle();
  addActions();
  if (!opts.dataDir.empty()) (void)makeDirs(opts.dataDir, 0700);
  if (!opts.dataDir.empty()) {
    if (auto s = log::setFile(joinPath(opts.dataDir, "quillmere.log")); !s)
      g_printerr("quillmere: logging to standard error: %s\n", s.error().what());
    prefs = loadPrefs(opts.dataDir);
  }
  auto opened = openState ? openState() : openCore();
  if (!opened) {
    log::info("core did not start: {}", opened.error().what());
    openErr = opened.error().what();
    return;
  }
  st = *opened;
  st->start();
  g_application_hold(G_APPLICATION(adw));
  // Stop signals quit through the main loop so shutdown saves everything.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(sig, +[](gpointer p) -> gboolean {
      auto* a = static_cast<DesktopApp*>(p);
      log::info("signal received; quitting");
      g_application_quit(G_APPLICATION(a->adw));
      return G_SOURCE_REMOVE;
    }, this);
  }
  if (opts.background && !st->snap().SignedIn) {
    // Nothing runs in the background for a computer that is not signed in.
    g_application_quit(G_APPLICATION(adw));
  }
}

Result<std::shared_ptr<State>> DesktopApp::openCore() {
  AppOptions o;
  o.Service = opts.service;
  auto app = OpenApp(opts.dataDir, o);
  if (!app) return std::unexpected(app.error());
  std::shared_ptr<App> core(std::move(*app));
  if (auto s = core->Start(); !s) return std::unexpected(s.error());
  log::info("Quillmere started ({})", opts.dataDir);
  return State::forCore(std::move(core));
}

std::vector<RecoveredFile> DesktopApp::recoveredFiles() {
  if (st && st->core()) return st->core()->Recovered();
  return {};
}

void DesktopApp::activate() {
  if (skipActivate) {
    skipActivate = false;
    return;
  }
  if (openErr) {
    if (!errWin) {
      errWin = showStartError(GTK_APPLICATION(adw), *openErr);
      g_object_add_weak_pointer(G_OBJECT(errWin), reinterpret_cast<gpointer*>(&errWin));
    } else {
      gtk_window_present(GTK_WINDOW(errWin));
    }
    return;
  }
  if (!st) return;
  if (!win) {
    WindowHost h;
    h.app = GTK_APPLICATION(adw);
    h.st = st;
    h.prefs = &prefs;
    h.recovered = [this] { return recoveredFiles(); };
    h.quit = [this] { g_application_quit(G_APPLICATION(adw)); };
    win = Window::create(std::move(h));
  }
  gtk_window_present(win->window());
}

void DesktopApp::shutdown() {
  if (st) st->stop();
  if (st && st->core()) st->core()->Stop();
  stopAsync();
  log::info("Quillmere stopped");
}

void DesktopApp::addActions() {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](DesktopApp* a) {
                             g_application_quit(G_APPLICATION(a->adw));
                           }),
                           this);
  g_action_map_add_action(G_ACTION_MAP(adw), G_ACTION(quit));
  g_object_unref(quit);
  const char* quitKeys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(adw), "app.quit", quitKeys);
  const char* closeKeys[] = {"<Control>w", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(adw), "window.close", closeKeys);
  // "app.about" comes with the About window; until then its menu item shows
  // as unavailable rather than doing nothing.
}

}  // namespace qm::gui
