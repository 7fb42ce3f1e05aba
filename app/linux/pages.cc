#include "app/linux/pages.h"

#include <algorithm>
#include <cctype>

#include "app/linux/compat.h"
#include "app/linux/format.h"

namespace qm::gui {

namespace {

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
  if (g_strcmp0(adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(g)), d.c_str()) != 0)
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), d.c_str());
}

GtkWidget* prefixIcon(GtkWidget* row, const char* icon) {
  GtkWidget* img = gtk_image_new_from_icon_name(icon);
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), img);
  return img;
}

// Sets a device icon, falling back to the plain computer where the icon
// theme lacks the named one (Adwaita 43 has no laptop icon).
void setIcon(GtkWidget* img, const std::string& icon) {
  if (g_strcmp0(static_cast<const char*>(g_object_get_data(G_OBJECT(img), "qm-icon")), icon.c_str()) == 0) return;
  g_object_set_data_full(G_OBJECT(img), "qm-icon", g_strdup(icon.c_str()), g_free);
  const char* names[] = {icon.c_str(), "computer-symbolic", nullptr};
  GIcon* gi = g_themed_icon_new_from_names(const_cast<char**>(names), -1);
  gtk_image_set_from_gicon(GTK_IMAGE(img), gi);
  g_object_unref(gi);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

// Welcome

WelcomePage::WelcomePage() {
  GtkWidget* hb = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(hb), gtk_label_new(""));
  removedBanner = compat::banner(
      "This computer was removed from your account. Sign in again to sync with your other computers.");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_bottom(box, 24);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("app.quillmere.Quillmere");
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 72);
  gtk_widget_add_css_class(icon, "icon-dropshadow");
  gtk_box_append(GTK_BOX(box), icon);
  GtkWidget* name = label("Quillmere", {"title-1"});
  gtk_widget_set_margin_top(name, 14);
  gtk_box_append(GTK_BOX(box), name);
  GtkWidget* intro = wrapLabel(
      "Keeps the folders you choose the same on your computers. Files go straight from one computer to the next.",
      {"dim-label"});
  gtk_label_set_justify(GTK_LABEL(intro), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_top(intro, 10);
  gtk_box_append(GTK_BOX(box), intro);
  GtkWidget* ask = wrapLabel("Sign in or create an Ulvara account", {"title-4"});
  gtk_label_set_justify(GTK_LABEL(ask), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_top(ask, 28);
  gtk_box_append(GTK_BOX(box), ask);

  stack = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  gtk_stack_set_vhomogeneous(GTK_STACK(stack), FALSE);
  gtk_widget_set_margin_top(stack, 20);
  GtkWidget* choice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  // The sign-in buttons arrive with the sign-in flows; a sign-in started
  // elsewhere (another launch, the command line) still shows below.
  error = wrapLabel("", {"error"});
  gtk_label_set_justify(GTK_LABEL(error), GTK_JUSTIFY_CENTER);
  gtk_widget_set_visible(error, FALSE);
  gtk_box_append(GTK_BOX(choice), error);
  gtk_stack_add_named(GTK_STACK(stack), choice, "choice");
  GtkWidget* waiting = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(waiting, GTK_ALIGN_CENTER);
  // Spins only while shown: a hidden spinning spinner still paints frames.
  waitingSpinner = compat::spinner();
  gtk_widget_set_size_request(waitingSpinner, 32, 32);
  gtk_box_append(GTK_BOX(waiting), waitingSpinner);
  gtk_box_append(GTK_BOX(waiting), label("Signing in…", {"heading"}));
  waitingText = wrapLabel("", {"dim-label"});
  gtk_label_set_justify(GTK_LABEL(waitingText), GTK_JUSTIFY_CENTER);
  gtk_box_append(GTK_BOX(waiting), waitingText);
  gtk_stack_add_named(GTK_STACK(stack), waiting, "waiting");
  gtk_box_append(GTK_BOX(box), stack);

  GtkWidget* clamp = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 380);
  adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 300);
  adw_clamp_set_child(ADW_CLAMP(clamp), box);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), clamp);
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(body), removedBanner);
  gtk_box_append(GTK_BOX(body), scroll);
  root = compat::toolbarView(hb, body);
}

void WelcomePage::update(const qm::Snapshot& s) {
  compat::setBannerRevealed(removedBanner, s.Removed);
  compat::setSpinning(waitingSpinner, !s.SigningIn.empty() && !s.SignedIn);
  if (!s.SigningIn.empty()) {
    setText(waitingText, "Finish signing in with " + s.SigningIn + " in your browser.");
    setStackChild(stack, "waiting");
  } else {
    setStackChild(stack, "choice");
  }
  setText(error, s.SignInError);
  setVisible(error, !s.SignInError.empty());
}

// Folders

std::string folderTone(const qm::FolderView& f) {
  if (f.Missing || startsWith(f.Status, "Problem")) return "problem";
  if (startsWith(f.Status, "Syncing")) return "busy";
  if (startsWith(f.Status, "Waiting")) return "waiting";
  if (f.Status == "Up to date") return "good";
  return "off";
}

FoldersPage::FoldersPage(GtkWindow** parentWin, TimePoint startedAt) : parent(parentWin), started(startedAt) {
  banner = compat::banner(
      "Not connected to the Quillmere service. Computers on this network still sync. Others are reached again once "
      "the connection is back.");
  stack = gtk_stack_new();
  GtkWidget* empty = statusPage("folder-symbolic", "No folders yet",
                                "Add a folder from this computer, or add one on another computer signed in to the "
                                "same account and it will show up here.");
  gtk_stack_add_named(GTK_STACK(stack), empty, "empty");
  GtkWidget* page = adw_preferences_page_new();
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group(
      nullptr, "Each folder here is kept the same on your other computers that have it.")));
  mine = group("On this computer", nullptr);
  others = group("On your other computers", nullptr);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(mine));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(others));
  gtk_stack_add_named(GTK_STACK(stack), page, "list");
  mineRows.group = mine;
  mineRows.widget = [](const FolderRow& r) { return r.row; };
  otherRows.group = others;
  otherRows.widget = [](const OfferRow& r) { return r.row; };
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(body), banner);
  gtk_widget_set_vexpand(stack, TRUE);
  gtk_box_append(GTK_BOX(body), stack);
  root = body;
}

void FoldersPage::update(const qm::Snapshot& s) {
  compat::setBannerRevealed(banner, s.SignedIn && !s.Service.Connected &&
                                        Clock::now() - started > std::chrono::seconds(8));
  std::vector<std::string> ids;
  for (const auto& f : s.Folders) ids.push_back(f.ID);
  mineRows.sync(ids, [this](const std::string&) {
    FolderRow r;
    r.row = actionRow("", "");
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(r.row), 2);
    prefixIcon(r.row, "folder-symbolic");
    r.status = newStatusView(22);
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), r.status.box);
    r.path = std::make_shared<std::string>();
    GtkWidget* open = iconButton("folder-open-symbolic", "Open folder");
    auto* data = new std::pair<GtkWindow**, std::shared_ptr<std::string>>(parent, r.path);
    g_signal_connect_data(
        open, "clicked", G_CALLBACK(+[](GtkButton*, std::pair<GtkWindow**, std::shared_ptr<std::string>>* d) {
          openPath(*d->first, *d->second);
        }),
        data, +[](gpointer p, GClosure*) { delete static_cast<std::pair<GtkWindow**, std::shared_ptr<std::string>>*>(p); },
        GConnectFlags(0));
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), open);
    return r;
  });
  for (const auto& f : s.Folders) {
    auto& r = mineRows.rows.at(f.ID);
    *r.path = f.Path;
    setRowTitle(r.row, f.Label);
    std::vector<std::string> parts{f.Files == 1 ? "1 file" : thousands(f.Files) + " files", fmtBytes(f.Bytes)};
    if (!f.OnDevices.empty()) parts.push_back("also on " + joinAnd(f.OnDevices));
    std::string line2;
    for (size_t i = 0; i < parts.size(); i++) line2 += (i ? " · " : "") + parts[i];
    setRowSubtitle(r.row, tildePath(f.Path) + "\n" + line2);
    r.status.set(folderTone(f), f.Status);
  }
  std::vector<std::string> offered;
  for (const auto& a : s.Available) offered.push_back(a.Folder.Info.ID);
  otherRows.sync(offered, [](const std::string&) {
    OfferRow r{actionRow("", "")};
    prefixIcon(r.row, "folder-remote-symbolic");
    return r;
  });
  for (const auto& a : s.Available) {
    auto& r = otherRows.rows.at(a.Folder.Info.ID);
    setRowTitle(r.row, a.Folder.Info.Label);
    setRowSubtitle(r.row, "On " + a.Folder.From + (a.Folder.Reachable ? "" : " · offline now"));
  }
  setVisible(mine, !s.Folders.empty());
  setVisible(others, !s.Available.empty());
  setStackChild(stack, s.Folders.empty() && s.Available.empty() ? "empty" : "list");
}

// Devices

std::string deviceIcon(const std::string& p) {
  auto ends = [&](const char* e) {
    std::string x = e;
    return p.size() >= x.size() && p.compare(p.size() - x.size(), x.size(), x) == 0;
  };
  if (ends("phone")) return "phone-symbolic";
  if (ends("tablet")) return "tablet-symbolic";
  if (ends("laptop")) return "computer-laptop-symbolic";
  if (ends("server")) return "network-server-symbolic";
  return "computer-symbolic";
}

std::string deviceKind(const std::string& p) {
  auto dash = p.find('-');
  std::string sys = p.substr(0, dash), variant = dash == std::string::npos ? "" : p.substr(dash + 1);
  if (sys == "ios") return variant == "tablet" ? "iPad" : "iPhone";
  if (sys == "darwin") return variant == "laptop" ? "MacBook" : "Mac";
  if (sys == "android") return variant == "tablet" ? "Android tablet" : "Android phone";
  if (sys == "linux") return variant.empty() ? "Linux" : "Linux " + variant;
  if (sys == "windows") return variant.empty() ? "Windows" : "Windows " + variant;
  return "";
}

DevicesPage::DevicesPage() {
  GtkWidget* page = adw_preferences_page_new();
  group = adw_preferences_group_new();
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page),
                           ADW_PREFERENCES_GROUP(qm::gui::group(
                               nullptr, "To add a computer, install Quillmere on it and sign in with the same account.")));
  rows.group = group;
  rows.widget = [](const DeviceRow& r) { return r.row; };
  root = page;
}

void DevicesPage::update(const qm::Snapshot& s) {
  setGroupDescription(group, s.Account && !s.Account->Display.empty()
                                 ? "Computers signed in as " + s.Account->Display + ". Files go from one to another directly."
                                 : "Computers signed in to your account. Files go from one to another directly.");
  auto devs = s.Devices;
  std::stable_sort(devs.begin(), devs.end(), [](const PeerStatus& a, const PeerStatus& b) {
    if ((a.State == "this") != (b.State == "this")) return a.State == "this";
    return lower(a.Name) < lower(b.Name);
  });
  std::vector<std::string> ids;
  for (const auto& d : devs) ids.push_back(d.ID);
  rows.sync(ids, [](const std::string&) {
    DeviceRow r;
    r.row = actionRow("", "");
    r.icon = prefixIcon(r.row, "computer-symbolic");
    r.status = newStatusView(0);
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), r.status.box);
    return r;
  });
  for (const auto& d : devs) {
    auto& r = rows.rows.at(d.ID);
    setRowTitle(r.row, d.Name);
    setIcon(r.icon, deviceIcon(d.Platform));
    std::string kind = deviceKind(d.Platform);
    if (d.State == "this")
      setRowSubtitle(r.row, kind.empty() ? "This computer" : kind + " · This computer");
    else
      setRowSubtitle(r.row, kind);
    std::string tone = "off", text = d.Text;
    if (d.State == "this") {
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

// Recovered

namespace {
const char* kRecoveredNote = "When another computer replaces or deletes a file, the copy that was here is kept for 30 days.";
}

RecoveredPage::RecoveredPage(std::function<std::vector<RecoveredFile>()> lister) : list(std::move(lister)) {
  stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack), statusPage("document-revert-symbolic", "Nothing recovered", kRecoveredNote),
                      "empty");
  GtkWidget* page = adw_preferences_page_new();
  group = qm::gui::group(nullptr, kRecoveredNote);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
  gtk_stack_add_named(GTK_STACK(stack), page, "list");
  rows.group = group;
  rows.widget = [](GtkWidget* const& w) { return w; };
  root = stack;
}

void RecoveredPage::reload() {
  std::vector<RecoveredFile> files = list ? list() : std::vector<RecoveredFile>{};
  count = static_cast<int64_t>(files.size());
  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.Path);
  rows.sync(keys, [](const std::string&) {
    GtkWidget* r = actionRow("", "");
    prefixIcon(r, "text-x-generic-symbolic");
    return r;
  });
  for (const auto& f : files) {
    std::string place = f.Folder;
    auto slash = f.Rel.rfind('/');
    std::string dir = slash == std::string::npos ? "" : f.Rel.substr(0, slash);
    if (!dir.empty() && dir != ".") {
      std::string shown;
      for (char c : dir) shown += c == '/' ? std::string(" › ") : std::string(1, c);
      place += " › " + shown;
    }
    GtkWidget* r = rows.rows.at(f.Path);
    setRowTitle(r, f.Name);
    setRowSubtitle(r, place + " · " + when(f.When) + " · " + fmtBytes(f.Size));
  }
  setStackChild(stack, files.empty() ? "empty" : "list");
}

// Account

namespace {
GtkWidget* propertyRow(GtkWidget* expander, const char* title) {
  GtkWidget* r = actionRow(title, "");
  gtk_widget_add_css_class(r, "property");
  adw_expander_row_add_row(ADW_EXPANDER_ROW(expander), r);
  return r;
}
}  // namespace

AccountPage::AccountPage() {
  GtkWidget* page = adw_preferences_page_new();
  GtkWidget* top = group(nullptr, nullptr);
  who = actionRow("", "");
  avatar = adw_avatar_new(32, "", TRUE);
  adw_action_row_add_prefix(ADW_ACTION_ROW(who), avatar);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(top), who);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(top));

  GtkWidget* computer = group("This computer", nullptr);
  name = actionRow("Name", "");
  gtk_widget_add_css_class(name, "property");
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(computer), name);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(computer));

  GtkWidget* conn = group("Connection", nullptr);
  net = adw_expander_row_new();
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(net), FALSE);
  adw_expander_row_set_subtitle(ADW_EXPANDER_ROW(net), "How this computer can be reached");
  adw_expander_row_add_prefix(ADW_EXPANDER_ROW(net), gtk_image_new_from_icon_name("network-wired-symbolic"));
  service = propertyRow(net, "Service");
  router = propertyRow(net, "Router");
  portMap = propertyRow(net, "Port mapping");
  ports = propertyRow(net, "Ports");
  computerID = propertyRow(net, "Computer ID");
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(conn), net);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(conn));
  root = page;
}

void AccountPage::update(const qm::Snapshot& s) {
  std::string text = s.Account && !s.Account->Display.empty() ? s.Account->Display : "Signed in";
  setRowTitle(who, text);
  if (g_strcmp0(adw_avatar_get_text(ADW_AVATAR(avatar)), text.c_str()) != 0)
    adw_avatar_set_text(ADW_AVATAR(avatar), text.c_str());
  std::string prov = s.Account ? s.Account->Provider : "";
  setRowSubtitle(who, prov == "google"      ? "Signed in with Google"
                      : prov == "apple"     ? "Signed in with Apple"
                      : prov == "microsoft" ? "Signed in with Microsoft"
                      : prov == "email"     ? "Signed in with email"
                                            : "");
  setRowSubtitle(name, s.DeviceName);
  const auto& n = s.Network;
  setRowSubtitle(service, s.Service.Connected ? "Connected"
                          : s.Service.Error.empty() ? "Not connected"
                                                    : "Not connected (" + s.Service.Error + ")");
  std::string r = n.NAT == "easy"   ? "Keeps the same public port for each connection, so direct connections usually work."
                  : n.NAT == "hard" ? "Changes the public port for each connection. Direct connections take longer and "
                                      "may need another of your computers to pass traffic along."
                  : n.NAT == "open" ? "No address translation: other computers can reach this one directly."
                                    : "Not measured yet.";
  if (n.NAT64) r += " IPv6-only network with NAT64.";
  setRowSubtitle(router, r);
  bool mapped = n.PortMap == "pcp" || n.PortMap == "upnp" || n.PortMap == "nat-pmp";
  std::string pm;
  if (n.PortMap.empty()) {
    pm = "Not tried yet.";
  } else if (mapped) {
    std::string up = n.PortMap;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pm = "The router forwards a port to this computer (" + up + ").";
  } else {
    pm = n.PortMap;
    pm[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(pm[0])));
    pm += ".";
  }
  setRowSubtitle(portMap, pm);
  setRowSubtitle(ports, "UDP " + std::to_string(n.UDPPort) + ", TCP " + std::to_string(n.TCPPort));
  setRowSubtitle(computerID, s.DeviceID);
  setRowTitle(net, !s.Service.Connected                                      ? "Offline"
                   : (n.NAT == "open" || n.NAT == "easy" || mapped)          ? "Reachable directly"
                                                                             : "Behind a strict router");
}

}  // namespace qm::gui
