/*
 * Builds the small libadwaita widgets that the pages share and wires up the core calls they make.
 * The widget helpers hand back new widgets, which the caller places in a parent. forApp fills each
 * CoreOps slot with a lambda around a call on the App, so a page needs only this table and not the
 * App's own header.
 */
#include "app/linux/pages.h"

#include "app/linux/compat.h"
#include "core/app/app.h"

namespace qm::gui {

namespace parts {

GtkWidget* statusPage(const char* icon, const char* title, const char* description) {
  GtkWidget* p = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(p), icon);
  adw_status_page_set_title(ADW_STATUS_PAGE(p), title);
  adw_status_page_set_description(ADW_STATUS_PAGE(p), description);
  return p;
}

GtkWidget* group(const char* title, const char* description) {
  GtkWidget* g = adw_preferences_group_new();
  if (title) adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  if (description) adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), description);
  return g;
}

void setGroupDescription(GtkWidget* g, const std::string& d) {
  // Compares first so that an unchanged text leaves the widget untouched; g_strcmp0 also accepts a
  // null current description.
  if (g_strcmp0(adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(g)), d.c_str()) != 0)
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), d.c_str());
}

// The row owns the image; the returned pointer is borrowed and lets the caller change the icon
// while the row exists.
GtkWidget* prefixIcon(GtkWidget* row, const char* icon) {
  GtkWidget* img = gtk_image_new_from_icon_name(icon);
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), img);
  return img;
}

// rfind limited to position 0 tests just the start instead of searching the whole string; an empty
// p matches any s.
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace parts

using namespace parts;

std::shared_ptr<CoreOps> CoreOps::forApp(const std::shared_ptr<App>& app) {
  auto o = std::make_shared<CoreOps>();
  // Without an App every slot stays an empty std::function, and calling an empty one throws, so a
  // slot must be tested before use.
  if (!app) return o;
  // The App lives as long as the process; the window never outlives it.
  App* a = app.get();
  o->checkFolder = [a](const std::string& p) { return a->CheckFolder(p); };
  o->addFolder = [a](const std::string& p) { return a->AddFolder(p); };
  o->joinFolder = [a](const std::string& id, const std::string& p, const std::string& m) {
    return a->JoinFolderMode(id, p, m);
  };
  o->removeFolder = [a](const std::string& id) { a->RemoveFolder(id); };
  o->rescanFolders = [a] { a->RescanFolders(); };
  o->removeDevice = [a](const std::string& id) { return a->RemoveDevice(id); };
  o->recovered = [a] { return a->Recovered(); };
  o->restoreRecovered = [a](const std::string& p) { return a->RestoreRecovered(p); };
  o->deleteRecovered = [a](const std::string& p) { return a->DeleteRecovered(p); };
  o->emailCode = [a](const std::string& e) { return a->AccountEmailCode(e); };
  o->emailSignIn = [a](const std::string& e, const std::string& c, const std::string& p) {
    return a->AccountEmailSignIn(e, c, p);
  };
  o->beginSignIn = [a](const std::string& p) { return a->BeginSignIn(p); };
  o->cancelSignIn = [a] { a->CancelSignIn(); };
  o->accountSignedIn = [a] { return a->AccountSignedIn(); };
  o->emails = [a] { return a->account().emailsCall("GET"); };
  o->setEmails = [a](bool on) { return a->SetAccountEmails(on); };
  o->renameDevice = [a](const std::string& n) { return a->RenameDevice(n); };
  // Signing out always succeeds here: the service is told when it can be.
  o->signOut = [a]() -> Status {
    a->SignOut();
    return {};
  };
  o->deleteAccount = [a] { return a->DeleteAccount(); };
  o->setUpdateMode = [a](const std::string& m) { return a->SetUpdateMode(m); };
  return o;
}

}  // namespace qm::gui
