// The desktop application: the libadwaita application object around the
// core, with its start-up, activation and shutdown, the quit and close
// actions, and the stop signals. Headless, the same life on a plain
// GApplication with no GTK, window or poller. GUI thread only.
#pragma once

#include <adwaita.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/linux/prefs.h"
#include "app/linux/startup.h"
#include "app/linux/state.h"
#include "app/linux/window.h"
#include "core/app/recovered.h"
#include "platform/base/error.h"

namespace qm {
class App;
}

namespace qm::gui {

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

  GApplication* gapp = nullptr;
  AdwApplication* adw = nullptr;  // null when headless
  Options opts;
  std::shared_ptr<App> core;  // set when the core opened and started
  std::shared_ptr<State> st;
  std::unique_ptr<Window> win;
  GtkWidget* errWin = nullptr;
  std::optional<std::string> openErr;
  UiPrefs prefs;
  bool skipActivate = false;
  int exitStatus = 0;  // headless: a start that failed ends with 1

private:
  void startup();
  void activate();
  void shutdown();
  void addActions();
  void watchSignals();
  Result<std::shared_ptr<App>> openCore();
  std::vector<RecoveredFile> recoveredFiles();

  std::optional<DirLock> lock_;
  guint sigSources_[2] = {0, 0};
};

}  // namespace qm::gui
