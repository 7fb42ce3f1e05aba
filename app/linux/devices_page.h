// The computers page: every computer of the account, this one first, with
// its kind, icon and connection, and removing another one from the account.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "app/linux/pages.h"

namespace qm::gui {

std::string deviceIcon(const std::string& platform);
std::string deviceKind(const std::string& platform);

struct DeviceRow {
  GtkWidget* row;
  GtkWidget* icon;
  StatusView status;
  GtkWidget* more;
};

struct DevicesPage {
  PageHost host;
  GtkWidget* root;
  GtkWidget* group;
  RowSet<DeviceRow> rows;
  std::map<std::string, std::string> names;  // every name seen, by ID
  std::map<std::string, bool> removing;       // removals under way

  explicit DevicesPage(PageHost host);
  ~DevicesPage();
  DevicesPage(const DevicesPage&) = delete;
  DevicesPage& operator=(const DevicesPage&) = delete;

  void update(const qm::Snapshot& s);
  void remove(const std::string& id);

private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::gui
