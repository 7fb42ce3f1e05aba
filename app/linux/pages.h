// The window's pages as far as the snapshot shows them: the welcome screen,
// folders, computers, recovered files and the account. Each page builds its
// widgets once and brings them in line with a snapshot in update(), changing
// only what differs. Commands that act on the core come with their pages'
// own work; until then a page offers no control that would do nothing.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/linux/widgets.h"
#include "core/app/recovered.h"
#include "core/app/snapshot.h"
#include "platform/base/context.h"

namespace qm::gui {

struct WelcomePage {
  GtkWidget* root;
  GtkWidget* removedBanner;
  GtkWidget* stack;  // "intro" or "waiting"
  GtkWidget* waitingText;
  GtkWidget* waitingSpinner;
  GtkWidget* error;
  WelcomePage();
  void update(const qm::Snapshot& s);
};

struct FolderRow {
  GtkWidget* row;
  StatusView status;
  std::shared_ptr<std::string> path;  // read by the open button at click time
};
struct OfferRow {
  GtkWidget* row;
};

struct FoldersPage {
  GtkWidget* root;
  GtkWidget* banner;
  GtkWidget* stack;  // "empty" or "list"
  GtkWidget* mine;
  GtkWidget* others;
  RowSet<FolderRow> mineRows;
  RowSet<OfferRow> otherRows;
  GtkWindow** parent;  // the window, once it exists
  TimePoint started;
  FoldersPage(GtkWindow** parent, TimePoint started);
  void update(const qm::Snapshot& s);
};
std::string folderTone(const qm::FolderView& f);

struct DeviceRow {
  GtkWidget* row;
  GtkWidget* icon;
  StatusView status;
};

struct DevicesPage {
  GtkWidget* root;
  GtkWidget* group;
  RowSet<DeviceRow> rows;
  DevicesPage();
  void update(const qm::Snapshot& s);
};
std::string deviceIcon(const std::string& platform);
std::string deviceKind(const std::string& platform);

struct RecoveredPage {
  GtkWidget* root;
  GtkWidget* stack;  // "empty" or "list"
  GtkWidget* group;
  RowSet<GtkWidget*> rows;
  int64_t count = -1;  // copies at the last reload; -1 before the first
  std::function<std::vector<RecoveredFile>()> list;
  explicit RecoveredPage(std::function<std::vector<RecoveredFile>()> list);
  void reload();
};

struct AccountPage {
  GtkWidget* root;
  GtkWidget* who;
  GtkWidget* avatar;
  GtkWidget* name;
  GtkWidget* net;
  GtkWidget* service;
  GtkWidget* router;
  GtkWidget* portMap;
  GtkWidget* ports;
  GtkWidget* computerID;
  AccountPage();
  void update(const qm::Snapshot& s);
};

}  // namespace qm::gui
