// The recovered files page: the copies the recovery bin keeps after another
// computer replaced or deleted a file here, with restore, show and delete.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "app/linux/pages.h"

namespace qm::gui {

// Where a copy belonged: the folder's label, then its subfolders, with " › ".
std::string recoveredPlace(const RecoveredFile& f);

struct RecoveredPage {
  PageHost host;
  GtkWidget* root;
  GtkWidget* stack;  // "empty" or "list"
  GtkWidget* group;
  RowSet<GtkWidget*> rows;
  std::map<std::string, RecoveredFile> files;  // by the copy's path
  int64_t count = -1;  // copies at the last reload; -1 before the first

  explicit RecoveredPage(PageHost host);
  ~RecoveredPage();
  RecoveredPage(const RecoveredPage&) = delete;
  RecoveredPage& operator=(const RecoveredPage&) = delete;

  void reload();
  void restore(const std::string& path);
  void remove(const std::string& path);  // "delete" in the menu
  void show(const std::string& path);

private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::gui
