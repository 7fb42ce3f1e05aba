// The folders page: the folders synced here, those the other computers
// offer, adding, joining and stopping a folder, and the removable-media
// help of a snap without that connection. Checks and core commands that
// may take time run through runAsync; widgets change on the GUI thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/linux/pages.h"

namespace qm::gui {

std::string folderTone(const qm::FolderView& f);

// Where a chosen folder can be synced from, or why not.
struct Chosen {
  std::string path;     // the folder to use, when heading is empty
  std::string heading;  // set: the folder can't be used
  std::string message;
};

// Drive access of a confined (snap) installation. No state of their own.
bool drivesReachable();
bool onOtherDrive(const std::string& path);
bool viaPortal(const std::string& path);
std::string portalHost(const std::string& path);
std::string portalName(const std::string& path);
bool hiddenInHome(const std::string& path);
Chosen chosenFolder(const std::string& path);

extern const char* const kSnapConnect;  // the command that grants drive access

struct FolderRow {
  GtkWidget* row;
  StatusView status;
  std::shared_ptr<std::string> path;  // read by the open button at click time
};
struct OfferRow {
  GtkWidget* row;
  GtkWidget* btn;
};

// The join dialog while it is open: its widgets clear themselves when the
// dialog goes, so late check results find nothing to change.
struct JoinDialog {
  GtkWidget* dialog = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* error = nullptr;
  GtkWidget* choose = nullptr;
  std::string id, label;
  uint64_t checks = 0;  // the newest check; older results are dropped
  ~JoinDialog();
};

struct FoldersPage {
  PageHost host;
  GtkWidget* root;
  GtkWidget* addButton;  // for the window's header bar
  GtkWidget* banner;
  GtkWidget* stack;  // "empty" or "list"
  GtkWidget* mine;
  GtkWidget* others;
  GtkWidget* drives;
  GtkWidget* copyButton;
  RowSet<FolderRow> mineRows;
  RowSet<OfferRow> otherRows;
  std::map<std::string, FolderView> folders;
  std::map<std::string, AvailableFolder> available;
  bool drivesOK = true;
  guint drivesPoll = 0;
  guint drivesEveryMs = 5000;  // tests shorten it
  TimePoint started;           // the banner's grace counts from here
  std::weak_ptr<JoinDialog> join_;  // the open join dialog, if any
  // Picks a folder; tests replace it.
  std::function<void(GtkWindow*, const std::string& title, const std::string& accept,
                     std::function<void(const std::string&)>)>
      chooseFolder;

  explicit FoldersPage(PageHost host);
  ~FoldersPage();
  FoldersPage(const FoldersPage&) = delete;
  FoldersPage& operator=(const FoldersPage&) = delete;

  void update(const qm::Snapshot& s);
  void addFolder();
  // After the chooser: the checks, the confirmation and the add.
  void addChosen(const std::string& path);
  void join(const std::string& id);
  void stopFolder(const std::string& id);
  void openFolder(const std::string& id);
  void checkDrives();
  void pollDrives(bool on);
  // Called when the window becomes active: a snap may have been granted
  // access meanwhile.
  void windowActive();

private:
  void validate(const std::shared_ptr<JoinDialog>& d);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::gui
