/*
 * Shows the account's devices as rows and rewrites their contents from each snapshot. update sorts
 * the devices, lets rows.sync match rows to IDs, then fills in name, icon, subtitle and status.
 * remove asks first, then runs the removal through runAsync and asks for a refresh. The two share
 * names, from which remove takes the name for its question, and removing, which keeps a row busy
 * until the result is in. Callbacks that may outlive the page test alive_ before touching it.
 */
#include "app/linux/devices_page.h"

#include <algorithm>
#include <cctype>

#include "app/linux/compat.h"
#include "app/linux/format.h"
#include "app/linux/state.h"

namespace qm::gui {

using namespace parts;

namespace {

// Sets a device icon, falling back to the plain computer where the icon
// theme lacks the named one.
void setIcon(GtkWidget* img, const std::string& icon) {
  // update calls this for all rows on each snapshot, so an unchanged icon is skipped. On the first
  // call the stored name is null, which g_strcmp0 treats as different.
  if (g_strcmp0(static_cast<const char*>(g_object_get_data(G_OBJECT(img), "qm-icon")), icon.c_str()) == 0) return;
  g_object_set_data_full(G_OBJECT(img), "qm-icon", g_strdup(icon.c_str()), g_free);
  const char* names[] = {icon.c_str(), "computer-symbolic", nullptr};
  GIcon* gi = g_themed_icon_new_from_names(const_cast<char**>(names), -1);
  gtk_image_set_from_gicon(GTK_IMAGE(img), gi);
  g_object_unref(gi);
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, and a plain char of a UTF-8 name can be
  // negative, hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Looks only at the ending: "darwin-laptop" gives the laptop icon, while a bare "linux" matches
// nothing and gets the plain computer.
std::string deviceIcon(const std::string& p) {
  auto ends = [&](const char* e) {
    std::string x = e;
    // The size test comes first because for "ios" against "tablet" the subtraction would wrap
    // around and compare would throw.
    return p.size() >= x.size() && p.compare(p.size() - x.size(), x.size(), x) == 0;
  };
  if (ends("phone")) return "phone-symbolic";
  if (ends("tablet")) return "tablet-symbolic";
  if (ends("laptop")) return "computer-laptop-symbolic";
  if (ends("server")) return "network-server-symbolic";
  return "computer-symbolic";
}

// Splits at the first dash: "linux-server" becomes "linux" and "server" and gives "Linux server".
// An unknown system gives an empty string, which update handles.
std::string deviceKind(const std::string& p) {
  auto dash = p.find('-');
  // Without a dash npos + 1 wraps to 0, and the whole string would be taken as the variant; hence
  // the test.
  std::string sys = p.substr(0, dash), variant = dash == std::string::npos ? "" : p.substr(dash + 1);
  if (sys == "ios") return variant == "tablet" ? "iPad" : "iPhone";
  if (sys == "darwin") return variant == "laptop" ? "MacBook" : "Mac";
  if (sys == "android") return variant == "tablet" ? "Android tablet" : "Android phone";
  if (sys == "linux") return variant.empty() ? "Linux" : "Linux " + variant;
  if (sys == "windows") return variant.empty() ? "Windows" : "Windows " + variant;
  return "";
}

DevicesPage::DevicesPage(PageHost h) : host(std::move(h)) {
  GtkWidget* page = adw_preferences_page_new();
  group = adw_preferences_group_new();
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page),
                           ADW_PREFERENCES_GROUP(parts::group(
                               nullptr, "To add a computer, install Quillmere on it and sign in with the same account.")));
  rows.group = group;
  rows.widget = [](const DeviceRow& r) { return r.row; };
  root = page;
}

// Pending callbacks from remove hold alive_ too, so they see the change and return.
DevicesPage::~DevicesPage() { *alive_ = false; }

void DevicesPage::update(const qm::Snapshot& s) {
  setGroupDescription(group, s.Account && !s.Account->Display.empty()
                                 ? "Computers signed in as " + s.Account->Display + ". Files go from one to another directly."
                                 : "Computers signed in to your account. Files go from one to another directly.");
  // A copy, as the snapshot is const and the sort reorders in place.
  auto devs = s.Devices;
  std::stable_sort(devs.begin(), devs.end(), [](const PeerStatus& a, const PeerStatus& b) {
    // This computer comes first, the rest by name without regard to case: "beta" (this one),
    // "Alpha", "gamma". Equal names keep the snapshot's order.
    if ((a.State == "this") != (b.State == "this")) return a.State == "this";
    return lower(a.Name) < lower(b.Name);
  });
  std::vector<std::string> ids;
  for (const auto& d : devs) {
    ids.push_back(d.ID);
    names[d.ID] = d.Name;
  }
  // Builds only the bare row; the loop below fills new and existing rows alike.
  rows.sync(ids, [](const std::string& id) {
    DeviceRow r;
    r.row = actionRow("", "");
    r.icon = prefixIcon(r.row, "computer-symbolic");
    r.status = newStatusView(30);
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), r.status.box);
    GMenu* menu = g_menu_new();
    menuItem(menu, "Remove", "win.remove-device", id);
    r.more = moreButton(G_MENU_MODEL(menu));
    g_object_unref(menu);
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), r.more);
    return r;
  });
  for (const auto& d : devs) {
    // at throws for an unknown ID, so this relies on the sync above having made a row for each
    // device.
    auto& r = rows.rows.at(d.ID);
    bool self = d.State == "this";
    bool busy = removing.count(d.ID) > 0;
    setRowTitle(r.row, d.Name);
    setIcon(r.icon, deviceIcon(d.Platform));
    std::string kind = deviceKind(d.Platform);
    if (self)
      setRowSubtitle(r.row, kind.empty() ? "This computer" : kind + " · This computer");
    else
      setRowSubtitle(r.row, kind);
    setVisible(r.more, !self);
    setSensitive(r.more, !busy);
    // These defaults hold for states not listed below, and for offline devices without a last-seen
    // time. A removal in progress outranks the reported state.
    std::string tone = "off", text = d.Text;
    if (busy) {
      tone = "busy";
      text = "Removing…";
    } else if (self) {
      tone = s.Service.Connected ? "good" : "waiting";
      text = s.Service.Connected ? "Online" : "Not connected to the service";
    } else if (d.State == "lan" || d.State == "direct" || d.State == "relay") {
      tone = "good";
    } else if (d.State == "connecting") {
      tone = "busy";
    } else if (d.State == "waiting") {
      tone = "waiting";
    } else if (d.State == "other_network") {
      tone = "waiting";
      text = "On another network";
    } else if (d.State == "offline" && d.LastSeen > 0) {
      text = "Offline · last seen " + ago(d.LastSeen);
    }
    r.status.set(tone, text);
  }
}

void DevicesPage::remove(const std::string& id) {
  auto it = names.find(id);
  if (it == names.end()) return;
  auto ops = host.ops;
  confirm(host.window(), "Remove " + it->second + " from your account?", "It's signed out and can sign in again later.",
          "Remove", true, [this, alive = alive_, ops, id] {
            if (!*alive) return;
            // Marked before update runs, so the row turns to "Removing…" at once and not with the
            // next snapshot.
            removing[id] = true;
            if (host.st) update(host.st->snap());
            runAsync(
                [ops, id]() -> Status {
                  // Captures only ops and id, not the page, which may be gone by the time this
                  // runs.
                  if (!ops || !ops->removeDevice) return fail("Not available");
                  return ops->removeDevice(id);
                },
                [this, alive, id](Status st) {
                  if (!*alive) return;
                  // Cleared on success and failure alike, before the refresh, so a device that is
                  // still listed gets its menu back.
                  removing.erase(id);
                  // The core's text is not shown: it rarely helps here.
                  if (!st) alert(host.window(), "That computer couldn't be removed. Try again.", "");
                  if (host.st) host.st->Refresh();
                });
          });
}

}  // namespace qm::gui
