// The desktop application: the libadwaita application object around the
// core, with its start-up, activation and shutdown, the quit and close
// actions, and the stop signals. GUI thread only.
#pragma once

#include <adwaita.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/linux/prefs.h"
#include "app/linux/state.h"
#include "app/linux/window.h"
#include "core/app/recovered.h"
#include "platform/base/error.h"

namespace qm {
class App;
}

namespace qm::gui {

struct Options {
  bool background = false;
  std::string service;
  std::string dataDir;
  std::string appID = "app.quillmere.Quillmere";  // tests run several in one process
};

class DesktopApp {
public:
  explicit DesktopApp(Options o);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Runs the application until it quits; returns its exit status.
  int run(const std::vector<std::string>& args);

  // Opens and starts the core and returns the State over it; tests give
  // their own (a State over crafted snapshots, or an error).
  std::function<Result<std::shared_ptr<State>>()> openState;

  AdwApplication* adw = nullptr;
  Options opts;
  std::shared_ptr<State> st;
  std::unique_ptr<Window> win;
  GtkWidget* errWin = nullptr;
  std::optional<std::string> openErr;
  UiPrefs prefs;
  bool skipActivate = false;

private:
  void startup();
  void activate();
  void shutdown();
  void addActions();
  Result<std::shared_ptr<State>> openCore();
  std::vector<RecoveredFile> recoveredFiles();
};

// Whether GTK and libadwaita are at least what this build needs; else the
// line for standard error.
std::optional<std::string> librariesTooOld();

}  // namespace qm::gui
