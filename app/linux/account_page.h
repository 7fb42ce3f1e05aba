// The account page: who is signed in and how, the account's e-mails
// preference, this computer's name and start at login, the update mode,
// how this computer can be reached, and signing out or deleting the account.
// Account-service calls run through runAsync. GUI thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/linux/pages.h"
#include "app/linux/prefs.h"
#include "app/linux/updater.h"
#include "platform/base/context.h"

namespace qm::gui {

struct AccountPage {
  // Without a host the page shows the snapshot; its actions answer
  // "Not available" until bind().
  explicit AccountPage(PageHost h = {}, UiPrefs* prefs = nullptr, Updater* updater = nullptr);
  // prefs and updater (either may be null) outlive the page. The "Updates"
  // group appears when the updater's edition can be updated this way.
  void bind(PageHost h, UiPrefs* prefs, Updater* updater);
  void update(const qm::Snapshot& s);

  void updateEmails(const std::string& account);
  void showEmails(bool on);
  void setEmails(bool on);
  void updateUpdates(const qm::Snapshot& s);
  void setUpdates(const std::string& mode);
  void rename();
  void setAutostart(bool on);
  void signOut();
  void deleteAccount();

  PageHost host;
  UiPrefs* prefs = nullptr;
  Updater* updater = nullptr;

  GtkWidget* root;
  GtkWidget* avatar;
  GtkWidget* who;
  GtkWidget* signOutBtn;
  GtkWidget* emails;
  GtkWidget* emailsRow;
  std::string emailsFor;
  bool emailsKnown = false, emailsLoading = false, emailsOn = false;
  bool settingEmails = false;
  // A failed read is tried again only after emailsRetry: snapshots come
  // many times a second while syncing.
  TimePoint emailsFailedAt{};
  Duration emailsRetry = std::chrono::seconds(30);
  GtkWidget* updates;  // the "Updates" group
  std::vector<GtkWidget*> updateChecks;
  std::vector<std::string> updateModes;
  bool settingUpdates = false;
  GtkWidget* updateRow;
  GtkWidget* updateBtn;
  GtkWidget* name;
  std::string savedName;
  GtkWidget* autostart;
  bool settingAS = false;
  GtkWidget* net;
  GtkWidget* netService;
  GtkWidget* netNat;
  GtkWidget* netMap;
  GtkWidget* netPorts;
  GtkWidget* netID;
  GtkWidget* manage;
  GtkWidget* deleteBtn;
  GtkWidget* deleteSpinner;
};

// A row whose title wraps, with check as its prefix and activatable widget.
GtkWidget* checkRow(const char* title, GtkWidget* check);

}  // namespace qm::gui
