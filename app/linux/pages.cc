#include "app/linux/pages.h"

#include <cctype>

#include "app/linux/compat.h"
#include "app/linux/format.h"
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
  if (g_strcmp0(adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(g)), d.c_str()) != 0)
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), d.c_str());
}

GtkWidget* prefixIcon(GtkWidget* row, const char* icon) {
  GtkWidget* img = gtk_image_new_from_icon_name(icon);
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), img);
  return img;
}

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace parts

using namespace parts;

std::shared_ptr<CoreOps> CoreOps::forApp(const std::shared_ptr<App>& app) {
  auto o = std::make_shared<CoreOps>();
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
  return o;
}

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
