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
  o->emailCode = [a](const std::string& e) { return a->AccountEmailCode(e); };
  o->emailSignIn = [a](const std::string& e, const std::string& c, const std::string& p) {
    return a->AccountEmailSignIn(e, c, p);
  };
  return o;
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
