// Small widget helpers shared by the pages: labels, rows, buttons, menus, the
// status indicator, alerts and launchers, and the keyed row list. Setters
// here change a widget only when the value differs, so applying an unchanged
// snapshot touches no widget and paints no frame. GUI thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::gui {

using Classes = std::initializer_list<const char*>;

GtkWidget* label(const std::string& text, Classes classes = {});
GtkWidget* wrapLabel(const std::string& text, Classes classes = {});
GtkWidget* actionRow(const std::string& title, const std::string& subtitle);
// Icon-only: the tooltip is also its accessible name.
GtkWidget* iconButton(const char* icon, const char* tooltip);
GtkWidget* textButton(const std::string& text, Classes classes = {});
GtkWidget* moreButton(GMenuModel* menu);
void menuItem(GMenu* menu, const std::string& label, const std::string& action, const std::string& target);
GdkTexture* textureFromPNG(std::string_view bytes);

// Change-only setters.
void setText(GtkWidget* label, const std::string& text);
void setTooltip(GtkWidget* w, const std::string& text);
void setVisible(GtkWidget* w, bool on);
void setSensitive(GtkWidget* w, bool on);
void setRowTitle(GtkWidget* row, const std::string& title);
void setRowSubtitle(GtkWidget* row, const std::string& subtitle);
void setStackChild(GtkWidget* stack, const char* name);
void setClass(GtkWidget* w, const char* cls, bool on);

// The five tones, in order; each is also a CSS class.
extern const char* const kTones[5];

// The status indicator of folder and device rows: a spinner while busy,
// otherwise a coloured dot, and the text (never colour alone).
struct StatusView {
  GtkWidget* box = nullptr;
  GtkWidget* spinner = nullptr;
  GtkWidget* dot = nullptr;
  GtkWidget* text = nullptr;
  void set(const std::string& tone, const std::string& text);
};
StatusView newStatusView(int maxChars);

void alert(GtkWindow* parent, const std::string& heading, const std::string& body);
void confirm(GtkWindow* parent, const std::string& heading, const std::string& body, const std::string& yes,
             bool destructive, std::function<void()> action);
void openPath(GtkWindow* parent, const std::string& path);
void showInFolder(GtkWindow* parent, const std::string& path);
void openURI(GtkWindow* parent, const std::string& uri);

// The rows of one AdwPreferencesGroup kept in the order of a list of keys.
// Rows survive a sync that keeps their key, so their widgets (and open
// menus) stay.
template <class Row>
struct RowSet {
  GtkWidget* group = nullptr;
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  std::function<GtkWidget*(const Row&)> widget;

  // Returns whether the group was rebuilt.
  bool sync(const std::vector<std::string>& keys, const std::function<Row(const std::string&)>& create) {
    if (keys == order) return false;
    std::vector<GtkWidget*> held;
    for (const auto& k : order) {
      GtkWidget* w = widget(rows.at(k));
      held.push_back(GTK_WIDGET(g_object_ref(w)));
      adw_preferences_group_remove(ADW_PREFERENCES_GROUP(group), w);
    }
    std::map<std::string, Row> next;
    for (const auto& k : keys) {
      if (next.count(k)) continue;  // a repeated key keeps its first place
      auto it = rows.find(k);
      Row r = it != rows.end() ? it->second : create(k);
      adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), widget(r));
      next.emplace(k, std::move(r));
    }
    rows = std::move(next);
    order = keys;
    for (GtkWidget* w : held) g_object_unref(w);
    return true;
  }
};

}  // namespace qm::gui
