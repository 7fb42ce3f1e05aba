/*
 * Builds the account page once, then refreshes it from snapshots. The constructor creates the
 * widgets and calls bind(), which may run again later to supply the host, preferences and updater.
 * update() copies each snapshot into the rows and passes on to updateEmails and updateUpdates.
 * User actions go the other way, through host.ops, mostly by runAsync, and failures end in an
 * alert. Setting a check or switch from code fires the same signal as a click, so the flags
 * settingEmails, settingUpdates and settingAS mark the page's own changes and the handlers ignore
 * them.
 */
#include "app/linux/account_page.h"

#include <cctype>
#include <memory>

#include "app/linux/autostart.h"
#include "app/linux/compat.h"
#include "app/linux/settings.h"
#include "app/linux/state.h"
#include "app/linux/version.h"

namespace qm::gui {

using namespace parts;

namespace {

using EmailsResult = Result<std::pair<std::string, std::string>>;

// libadwaita 1.2 has no setting for it: the row's subtitle label itself.
void makeSubtitleSelectable(GtkWidget* w) {
  // Walks the whole tree below w, because the subtitle label is nested inside the row's own boxes
  // and can only be found by its style class.
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
    if (GTK_IS_LABEL(c) && gtk_widget_has_css_class(c, "subtitle")) gtk_label_set_selectable(GTK_LABEL(c), TRUE);
    makeSubtitleSelectable(c);
  }
}

// The subtitle starts empty and is filled by update(). The label exists from the start, so making
// it selectable once is enough.
GtkWidget* propertyRow(GtkWidget* expander, const char* title) {
  GtkWidget* r = actionRow(title, "");
  gtk_widget_add_css_class(r, "property");
  makeSubtitleSelectable(r);
  adw_expander_row_add_row(ADW_EXPANDER_ROW(expander), r);
  return r;
}

// g_strstrip edits its argument in place, so it works on a copy. Null counts as empty, and "  Desk
// " gives "Desk".
std::string trimmed(const char* s) {
  char* c = g_strdup(s ? s : "");
  std::string out = g_strstrip(c);
  g_free(c);
  return out;
}

// The focus is inside w (an entry row's focus sits in its text widget).
bool hasFocus(GtkWidget* w) {
  // A widget that is not in a window has no root, and then nothing in it can have the focus.
  GtkRoot* root = gtk_widget_get_root(w);
  GtkWidget* f = root ? gtk_root_get_focus(root) : nullptr;
  return f && (f == w || gtk_widget_is_ancestor(f, w));
}

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// can hold for bytes above 127.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The three known protocols get a full sentence, so "nat-pmp" ends in "(NAT-PMP)". Other text is
// shown as it came, with a capital and a full stop: "no router found" becomes "No router found."
// The empty case must return first, since t[0] is changed below.
std::string portMapText(const std::string& m) {
  if (m.empty()) return "Not tried yet.";
  if (m == "pcp" || m == "upnp" || m == "nat-pmp")
    return "The router forwards a port to this computer (" + upper(m) + ").";
  std::string t = m;
  t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t + ".";
}

// An unknown or empty NAT value reads "Not measured yet." The NAT64 sentence is added to whichever
// text was chosen.
std::string routerText(const NetworkInfo& n) {
  std::string r = n.NAT == "easy"   ? "Keeps the same public port for each connection, so direct connections usually work."
                  : n.NAT == "hard" ? "Changes the public port for each connection. Direct connections take longer and "
                                      "may need another of your computers to pass traffic along."
                  : n.NAT == "open" ? "No address translation: other computers can reach this one directly."
                                    : "Not measured yet.";
  if (n.NAT64) r += " IPv6-only network with NAT64.";
  return r;
}

}  // namespace

GtkWidget* checkRow(const char* title, GtkWidget* check) {
  GtkWidget* r = adw_action_row_new();
  // Turned off before the title is set, so that "&" or "<" in a title is shown as typed and not
  // parsed.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(r), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(r), title);
  // Zero lifts the limit on title lines, which lets a long title wrap.
  adw_action_row_set_title_lines(ADW_ACTION_ROW(r), 0);
  gtk_widget_set_valign(check, GTK_ALIGN_CENTER);
  // The check has no label of its own: a screen reader names it by the row.
  gtk_accessible_update_property(GTK_ACCESSIBLE(check), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
  adw_action_row_add_prefix(ADW_ACTION_ROW(r), check);
  // A click anywhere on the row now toggles the check.
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(r), check);
  return r;
}

// Groups appear on the page in the order add() is called. Handlers get this as a plain pointer, so
// the page must outlive its widgets' signals. They read host, updater and prefs when they run,
// which is why bind() can replace these later without connecting anything again.
AccountPage::AccountPage(PageHost h, UiPrefs* p, Updater* u) : host(std::move(h)) {
  GtkWidget* page = adw_preferences_page_new();
  auto add = [&](GtkWidget* g) { adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(g)); };

  GtkWidget* top = group(nullptr, nullptr);
  who = actionRow("", "");
  avatar = adw_avatar_new(40, "", TRUE);
  adw_action_row_add_prefix(ADW_ACTION_ROW(who), avatar);
  signOutBtn = textButton("Sign out");
  g_signal_connect(signOutBtn, "clicked", G_CALLBACK(+[](GtkButton*, AccountPage* p) { p->signOut(); }), this);
  adw_action_row_add_suffix(ADW_ACTION_ROW(who), signOutBtn);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(top), who);
  emails = gtk_check_button_new();
  emailsRow = checkRow("Email me about major updates to Quillmere", emails);
  // Hidden until updateEmails has read the real setting, so the check never shows a guess.
  setVisible(emailsRow, false);
  g_signal_connect(emails, "toggled", G_CALLBACK(+[](GtkCheckButton* c, AccountPage* p) {
                     if (!p->settingEmails) p->setEmails(gtk_check_button_get_active(c));
                   }),
                   this);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(top), emailsRow);
  add(top);

  GtkWidget* computer = group("This computer", nullptr);
  name = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(name), "Name");
  // With the apply button, "apply" fires when the user confirms the name, not on each key press.
  adw_entry_row_set_show_apply_button(ADW_ENTRY_ROW(name), TRUE);
  g_signal_connect(name, "apply", G_CALLBACK(+[](AdwEntryRow*, AccountPage* p) { p->rename(); }), this);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(computer), name);
  autostart = compat::switchRow("Start at login", "Folders only sync while Quillmere is running.");
  compat::onSwitchRowToggled(autostart, [this](bool on) {
    if (!settingAS) setAutostart(on);
  });
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(computer), autostart);
  add(computer);

  // Filled by bind() when there is an updater for it.
  updates = group("Updates", nullptr);
  // Stays hidden unless bind() gets an updater whose edition it accepts.
  setVisible(updates, false);
  updateRow = actionRow("", "");
  adw_action_row_set_title_lines(ADW_ACTION_ROW(updateRow), 0);
  prefixIcon(updateRow, "software-update-available-symbolic");
  updateBtn = textButton("Update now");
  g_signal_connect(updateBtn, "clicked", G_CALLBACK(+[](GtkButton*, AccountPage* p) {
                     if (p->updater && p->host.st) p->updater->press(p->host.st->snap());
                   }),
                   this);
  adw_action_row_add_suffix(ADW_ACTION_ROW(updateRow), updateBtn);
  // The row joins its group only in bind(), after the mode checks, so that it comes below them.
  setVisible(updateRow, false);
  add(updates);

  GtkWidget* conn = group("Connection", nullptr);
  net = adw_expander_row_new();
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(net), FALSE);
  adw_expander_row_set_subtitle(ADW_EXPANDER_ROW(net), "How this computer can be reached");
  adw_expander_row_add_prefix(ADW_EXPANDER_ROW(net), gtk_image_new_from_icon_name("network-wired-symbolic"));
  netService = propertyRow(net, "Service");
  netNat = propertyRow(net, "Router");
  netMap = propertyRow(net, "Port mapping");
  netPorts = propertyRow(net, "Ports");
  netID = propertyRow(net, "Computer ID");
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(conn), net);
  add(conn);

  GtkWidget* web = group(nullptr, nullptr);
  manage = actionRow("Manage account", "");
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(manage), TRUE);
  adw_action_row_add_suffix(ADW_ACTION_ROW(manage), gtk_image_new_from_icon_name("adw-external-link-symbolic"));
  g_signal_connect(manage, "activated",
                   G_CALLBACK(+[](AdwActionRow*, AccountPage* p) { openURI(p->host.window(), kAccountUrl); }), this);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(web), manage);
  add(web);

  GtkWidget* yours = group("Your account", nullptr);
  GtkWidget* del = actionRow("Delete account",
                             "Deletes your Ulvara account in every Ulvara app. Files on your computers stay where they are.");
  adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(del), 0);
  deleteSpinner = compat::spinner();
  setVisible(deleteSpinner, false);
  adw_action_row_add_suffix(ADW_ACTION_ROW(del), deleteSpinner);
  deleteBtn = textButton("Delete account…");
  g_signal_connect(deleteBtn, "clicked", G_CALLBACK(+[](GtkButton*, AccountPage* p) { p->deleteAccount(); }), this);
  adw_action_row_add_suffix(ADW_ACTION_ROW(del), deleteBtn);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(yours), del);
  add(yours);

  GtkWidget* foot = group(nullptr, nullptr);
  GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(line, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(line), label(std::string("Quillmere ") + QM_VERSION, {"dim-label", "caption"}));
  gtk_box_append(GTK_BOX(line), label("·", {"dim-label", "caption"}));
  GtkWidget* privacy = gtk_link_button_new_with_label(kPrivacyUrl, "Privacy policy");
  gtk_widget_add_css_class(privacy, "caption");
  gtk_box_append(GTK_BOX(line), privacy);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(foot), line);
  add(foot);
  root = page;
  // The parameter h was moved from above, so the member is passed. bind() takes it by value, which
  // makes moving it back into host harmless.
  bind(host, p, u);
}

// May be called repeatedly. The host and prefs are replaced each time, while the first non-null
// updater is kept.
void AccountPage::bind(PageHost h, UiPrefs* p, Updater* u) {
  host = std::move(h);
  prefs = p;
  if (prefs) {
    // Without the flag, showing the stored state would count as a click and write the autostart
    // setting again.
    settingAS = true;
    compat::setSwitchRowActive(autostart, autostartEnabled(*prefs));
    settingAS = false;
  }
  if (updater || !u) return;  // the group is built once
  updater = u;
  std::string ed = updater->edition();
  // Other editions get no update controls: the group stays hidden and updateChecks stays empty,
  // which updateUpdates tests for.
  if (ed != "archive" && ed != "shared" && ed != "system" && ed != "flatpak") return;
  struct Mode {
    const char* title;
    const char* mode;
  };
  const Mode modes[] = {{"Install updates automatically", "auto"},
                        {"Tell me when there's an update", "tell"},
                        {"Don't check", "off"}};
  GtkWidget* first = nullptr;
  for (const auto& m : modes) {
    // Only the "archive" edition offers automatic installs. It gets three choices; "shared",
    // "system" and "flatpak" get two.
    if (std::string(m.mode) == "auto" && ed != "archive") continue;
    GtkWidget* c = gtk_check_button_new();
    // Grouped check buttons act as radio buttons: turning one on turns the others off.
    if (first)
      gtk_check_button_set_group(GTK_CHECK_BUTTON(c), GTK_CHECK_BUTTON(first));
    else
      first = c;
    // The modes are string literals, which live as long as the program, so the bare pointer stays
    // valid after this function returns.
    g_object_set_data(G_OBJECT(c), "qm-mode", const_cast<char*>(m.mode));
    g_signal_connect(c, "toggled", G_CALLBACK(+[](GtkCheckButton* c, AccountPage* p) {
                       // One click toggles two buttons, the old choice off and the new one on.
                       // Only the button that is now active reports its mode.
                       if (p->settingUpdates || !gtk_check_button_get_active(c)) return;
                       p->setUpdates(static_cast<const char*>(g_object_get_data(G_OBJECT(c), "qm-mode")));
                     }),
                     this);
    // updateChecks and updateModes run in parallel: the same index gives a button and its mode. A
    // skipped mode is missing from both.
    updateChecks.push_back(c);
    updateModes.push_back(m.mode);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(updates), checkRow(m.title, c));
  }
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(updates), updateRow);
  setVisible(updates, true);
}

// Runs for each snapshot, so the avatar text, the name and the update controls are compared before
// they are set.
void AccountPage::update(const qm::Snapshot& s) {
  std::string text = s.Account && !s.Account->Display.empty() ? s.Account->Display : "Signed in";
  setRowTitle(who, text);
  if (g_strcmp0(adw_avatar_get_text(ADW_AVATAR(avatar)), text.c_str()) != 0)
    adw_avatar_set_text(ADW_AVATAR(avatar), text.c_str());
  std::string prov = s.Account ? s.Account->Provider : "";
  std::string how = prov == "google"      ? "Signed in with Google"
                    : prov == "apple"     ? "Signed in with Apple"
                    : prov == "microsoft" ? "Signed in with Microsoft"
                    : prov == "email"     ? "Signed in with email"
                                          : "";
  // A provider the service added goes by the name it gave.
  if (how.empty() && !prov.empty())
    for (const auto& p : s.Providers)
      if (p.ID == prov && !p.Name.empty()) how = "Signed in with " + p.Name;
  setRowSubtitle(who, how);

  // savedName is kept current even while the entry has the focus, so a failed rename can put back
  // the latest known name.
  if (s.DeviceName != savedName) {
    savedName = s.DeviceName;
    // A name being typed is not overwritten.
    if (!hasFocus(name)) gtk_editable_set_text(GTK_EDITABLE(name), savedName.c_str());
  }

  const auto& n = s.Network;
  setRowSubtitle(netService, s.Service.Connected       ? "Connected"
                             : s.Service.Error.empty() ? "Not connected"
                                                       : "Not connected (" + s.Service.Error + ")");
  setRowSubtitle(netNat, routerText(n));
  setRowSubtitle(netMap, portMapText(n.PortMap));
  setRowSubtitle(netPorts, "UDP " + std::to_string(n.UDPPort) + ", TCP " + std::to_string(n.TCPPort));
  setRowSubtitle(netID, s.DeviceID);
  bool mapped = n.PortMap == "pcp" || n.PortMap == "nat-pmp" || n.PortMap == "upnp";
  // Being offline comes first, whatever the router does. After that a forwarded port outweighs a
  // strict router: NAT "hard" with PortMap "upnp" reads "Reachable directly", while "hard" with no
  // mapping reads "Behind a strict router".
  setRowTitle(net, !s.Service.Connected                             ? "Offline"
                   : (n.NAT == "open" || n.NAT == "easy" || mapped) ? "Reachable directly"
                                                                    : "Behind a strict router");
  // The title text doubles as the account's key: when it changes, the e-mail setting is read
  // again.
  updateEmails(text);
  updateUpdates(s);
}

// Reads the setting at most once per account, and one read at a time. The row is visible only
// while signed in with a known value. Signing out or a new account name discards that value, and a
// later call starts a fresh read.
void AccountPage::updateEmails(const std::string& account) {
  bool signedIn = host.ops && host.ops->accountSignedIn && host.ops->accountSignedIn();
  if (!signedIn || account != emailsFor) emailsKnown = false;
  // Signing out also clears the retry delay, so the next sign-in reads at once.
  if (!signedIn) emailsFailedAt = {};
  setVisible(emailsRow, signedIn && emailsKnown);
  if (!signedIn || emailsKnown || emailsLoading || !host.ops->emails) return;
  // A default TimePoint means no failure is on record. With the 30-second delay, a read that
  // failed at second 0 is skipped at second 10 and started again by the first snapshot from second
  // 30 on.
  if (emailsFailedAt != TimePoint{} && Clock::now() - emailsFailedAt < emailsRetry) return;
  emailsLoading = true;
  // Shared by the two callbacks: the first fills it, the second reads it. It starts as an error.
  auto got = std::make_shared<EmailsResult>(std::unexpected(Error("Not available")));
  // The work captures its own copy of ops and not this, so it does not touch the page's members
  // while it runs.
  auto ops = host.ops;
  runAsync(
      [ops, got]() -> Status {
        *got = ops->emails();
        return {};
      },
      [this, got, account](Status) {
        emailsLoading = false;
        if (!*got) {
          emailsFailedAt = Clock::now();
          return;
        }
        emailsFailedAt = {};
        // Records the account the read was started for. If the name changed meanwhile, the next
        // updateEmails sees the mismatch and reads again.
        emailsFor = account;
        emailsKnown = true;
        // The setting is on when the second string of the pair is not empty.
        showEmails(!(*got)->second.empty());
        setVisible(emailsRow, true);
      });
}

// The one place that moves the e-mail check. The flag is up only around the call because "toggled"
// is emitted inside it.
void AccountPage::showEmails(bool on) {
  emailsOn = on;
  settingEmails = true;
  gtk_check_button_set_active(GTK_CHECK_BUTTON(emails), on);
  settingEmails = false;
}

// Shows the new value at once and keeps the old one for a failure. On success the check follows
// the service's answer, which may differ from what was asked.
void AccountPage::setEmails(bool on) {
  bool before = emailsOn;
  showEmails(on);
  auto got = std::make_shared<EmailsResult>(std::unexpected(Error("Not available")));
  auto ops = host.ops;
  runAsync(
      [ops, got, on]() -> Status {
        // Without the operation, got keeps its starting error, and the user sees "Not available".
        if (ops && ops->setEmails) *got = ops->setEmails(on);
        return {};
      },
      [this, got, before](Status) {
        if (!*got) {
          showEmails(before);
          alert(host.window(), "Setting not changed", got->error().message());
          return;
        }
        showEmails(!(*got)->second.empty());
      });
}

void AccountPage::updateUpdates(const qm::Snapshot& s) {
  // Also guards the updater: checks exist only after bind() has stored a non-null one, so
  // updater->line below is valid.
  if (updateChecks.empty()) return;
  // A mode with no button falls back to index 0: "auto" for the archive edition, "tell" for the
  // others.
  size_t at = 0;
  for (size_t i = 0; i < updateModes.size(); i++)
    if (updateModes[i] == s.Updates) at = i;
  if (!gtk_check_button_get_active(GTK_CHECK_BUTTON(updateChecks[at]))) {
    settingUpdates = true;
    gtk_check_button_set_active(GTK_CHECK_BUTTON(updateChecks[at]), TRUE);
    settingUpdates = false;
  }
  UpdateLine l = updater->line(s);
  setVisible(updateRow, !l.title.empty());
  setRowTitle(updateRow, l.title);
  setVisible(updateBtn, !l.button.empty());
  // The label is set only when it differs, since this runs for every snapshot.
  if (!l.button.empty() && l.button != gtk_button_get_label(GTK_BUTTON(updateBtn)))
    gtk_button_set_label(GTK_BUTTON(updateBtn), l.button.c_str());
}

// Called directly, not through runAsync. The radio button has already moved by now, so a refresh
// follows a failure too: updateUpdates then selects the mode the snapshot reports.
void AccountPage::setUpdates(const std::string& mode) {
  Status r = host.ops && host.ops->setUpdateMode ? host.ops->setUpdateMode(mode) : fail("Not available");
  if (!r) alert(host.window(), "Setting not changed", r.error().message());
  if (host.st) host.st->Refresh();
}

// Trims the text but does not test it: an empty name is passed on, and renameDevice decides. On
// failure the entry returns to savedName as it is when the answer arrives.
void AccountPage::rename() {
  std::string n = trimmed(gtk_editable_get_text(GTK_EDITABLE(name)));
  auto ops = host.ops;
  runAsync([ops, n]() -> Status { return ops && ops->renameDevice ? ops->renameDevice(n) : fail("Not available"); },
           [this](Status r) {
             if (!r) {
               alert(host.window(), "Name not changed", r.error().message());
               gtk_editable_set_text(GTK_EDITABLE(name), savedName.c_str());
               return;
             }
             if (host.toast) host.toast("Name saved", "", nullptr);
             if (host.st) host.st->Refresh();
           });
}

void AccountPage::setAutostart(bool on) {
  // The switch goes back to where it was, after its own change is done:
  // setting it again inside its change signal does not hold.
  auto putBack = [this, on](const std::string& why) {
    alert(host.window(), "Setting not changed", why);
    postIdle([this, on] {
      settingAS = true;
      compat::setSwitchRowActive(autostart, !on);
      settingAS = false;
    });
  };
  // Without preferences nothing is attempted, and the switch goes back through the same path as a
  // failed change.
  if (!prefs) return putBack("Not available");
  // Inside a sandbox the desktop answers later: no second change meanwhile.
  setSensitive(autostart, false);
  // The qualified name is needed: inside the class, setAutostart alone means this method. The
  // callback may come later, and only it makes the switch usable again.
  qm::gui::setAutostart(
      *prefs, on,
      [this, putBack](Status r) {
        setSensitive(autostart, true);
        if (!r) putBack(r.error().message());
      },
      host.window());
}

// Nothing happens until the user confirms. The state is refreshed after a failure as well, so the
// page shows what really holds.
void AccountPage::signOut() {
  confirm(host.window(), "Sign out?",
          "This computer is removed from your account and stops syncing. Your folders and files stay where they are.",
          "Sign out", true, [this] {
            auto ops = host.ops;
            runAsync([ops]() -> Status { return ops && ops->signOut ? ops->signOut() : fail("Not available"); },
                     [this](Status r) {
                       if (!r) alert(host.window(), "Not signed out", r.error().message());
                       if (host.st) host.st->Refresh();
                     });
          });
}

void AccountPage::deleteAccount() {
  confirm(host.window(), "Delete your Ulvara account?",
          "This deletes your Ulvara account in every Ulvara app and signs out all your computers. Files on your "
          "computers stay where they are. This can't be undone.",
          "Delete account", true, [this] {
            // Disabled while the request runs, so a second click cannot start another deletion.
            // The callback restores the button and spinner on success and failure alike.
            setSensitive(deleteBtn, false);
            setVisible(deleteSpinner, true);
            compat::setSpinning(deleteSpinner, true);
            auto ops = host.ops;
            runAsync(
                [ops]() -> Status { return ops && ops->deleteAccount ? ops->deleteAccount() : fail("Not available"); },
                [this](Status r) {
                  setSensitive(deleteBtn, true);
                  setVisible(deleteSpinner, false);
                  compat::setSpinning(deleteSpinner, false);
                  if (!r) alert(host.window(), "Account not deleted", r.error().message());
                  if (host.st) host.st->Refresh();
                });
          });
}

}  // namespace qm::gui
