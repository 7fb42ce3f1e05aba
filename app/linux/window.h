// The main window: the welcome screen or the sidebar with its four pages,
// toasts, and the close rule (hide while signed in, quit while signed out).
// Created at the first activation and kept for the life of the process.
// GUI thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/linux/compat.h"
#include "app/linux/pages.h"
#include "app/linux/prefs.h"
#include "app/linux/state.h"

namespace qm::gui {

// What the window needs from the desktop application.
struct WindowHost {
  GtkApplication* app = nullptr;
  std::shared_ptr<State> st;
  UiPrefs* prefs = nullptr;
  std::function<std::vector<RecoveredFile>()> recovered;
  std::function<void()> quit;
};

struct SidebarEntry {
  const char* name;
  const char* title;
  const char* icon;
};
extern const SidebarEntry kSidebar[4];

class Window {
public:
  // Builds the window, subscribes update, runs it once and shows the start
  // page (QMP_PAGE, else "folders"). Not yet presented.
  static std::unique_ptr<Window> create(WindowHost host);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void show(const std::string& name);
  void update();
  void toast(const std::string& text);
  // With a button that runs action.
  void toast(const std::string& text, const std::string& button, std::function<void()> action);
  void noticeBackground();

  GtkWindow* window() const { return GTK_WINDOW(win); }

  WindowHost host;
  GtkWidget* win = nullptr;
  GtkWidget* toasts = nullptr;
  GtkWidget* top = nullptr;
  std::unique_ptr<compat::SplitView> split;
  GtkWidget* sidebar = nullptr;
  GtkWidget* sidebarRows[4] = {};
  GtkWidget* pages = nullptr;
  GtkWidget* recBadge = nullptr;
  GtkWindow* parent = nullptr;  // win, for the pages' dialogs
  std::unique_ptr<WelcomePage> welcome;
  std::unique_ptr<FoldersPage> folders;
  std::unique_ptr<DevicesPage> devices;
  std::unique_ptr<RecoveredPage> recovered;
  std::unique_ptr<AccountPage> account;
  bool signedIn = false;
  bool sidebarFirst = false;  // the first map's return to the sidebar was scheduled
  AdwToast* lastToast = nullptr;  // while shown

private:
  explicit Window(WindowHost h) : host(std::move(h)) {}
  GtkWidget* buildMain();
  void addPageActions();
  static gboolean onClose(GtkWindow*, Window* self);
};

// The window shown instead when the core could not open or start; closing
// it quits.
GtkWidget* showStartError(GtkApplication* app, const std::string& error);

// Width and height from QMP_SIZE ("1200x800"); a part that is not a number
// counts as 0. False when unset.
bool sizeFromEnv(int& w, int& h);

}  // namespace qm::gui
