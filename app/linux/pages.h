// The window's pages, each in its own header, and what they share. Each page
// builds its widgets once and brings them in line with a snapshot in
// update(), changing only what differs.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/linux/widgets.h"
#include "core/app/recovered.h"
#include "core/app/safety.h"
#include "core/app/snapshot.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qm {
class App;
}

namespace qm::gui {

// Pieces the pages share.
namespace parts {
GtkWidget* statusPage(const char* icon, const char* title, const char* description);
GtkWidget* group(const char* title, const char* description);
void setGroupDescription(GtkWidget* g, const std::string& d);
GtkWidget* prefixIcon(GtkWidget* row, const char* icon);
bool startsWith(const std::string& s, const char* p);
}  // namespace parts

class State;

// What the pages ask of the core. forApp fills it from the App; tests
// replace single calls (to hold one back, or to fail). An absent call
// fails with "Not available".
struct CoreOps {
  std::function<FolderCheck(const std::string& path)> checkFolder;
  std::function<Status(const std::string& path)> addFolder;
  std::function<Status(const std::string& id, const std::string& path, const std::string& mode)> joinFolder;
  std::function<void(const std::string& id)> removeFolder;
  std::function<void()> rescanFolders;
  std::function<Status(const std::string& id)> removeDevice;
  std::function<std::vector<RecoveredFile>()> recovered;
  std::function<Result<std::string>(const std::string& path)> restoreRecovered;
  std::function<Status(const std::string& path)> deleteRecovered;
  std::function<Status(const std::string& email)> emailCode;
  std::function<Status(const std::string& email, const std::string& code, const std::string& password)> emailSignIn;
  // Browser sign-in; both quick, on the GUI thread.
  std::function<Result<std::string>(const std::string& provider)> beginSignIn;
  std::function<void()> cancelSignIn;
  // The account; all but accountSignedIn and setUpdateMode block.
  std::function<bool()> accountSignedIn;
  // (address, level) of the e-mails preference.
  std::function<Result<std::pair<std::string, std::string>>()> emails;
  std::function<Result<std::pair<std::string, std::string>>(bool on)> setEmails;
  std::function<Status(const std::string& name)> renameDevice;
  std::function<Status()> signOut;
  std::function<Status()> deleteAccount;
  std::function<Status(const std::string& mode)> setUpdateMode;
  static std::shared_ptr<CoreOps> forApp(const std::shared_ptr<App>& app);
};

// What a page needs from its window. parent points at the window once it
// exists; ops is shared, so a test's replacement reaches every page.
struct PageHost {
  GtkWindow** parent = nullptr;
  std::shared_ptr<State> st;
  std::shared_ptr<CoreOps> ops;
  // A toast with an optional button that runs action.
  std::function<void(const std::string& text, const std::string& button, std::function<void()> action)> toast;
  GtkWindow* window() const { return parent ? *parent : nullptr; }
};


}  // namespace qm::gui

#include "app/linux/account_page.h"
#include "app/linux/devices_page.h"
#include "app/linux/folders_page.h"
#include "app/linux/recovered_page.h"
#include "app/linux/welcome_page.h"

