/*
 * Small helpers that build GTK and libadwaita widgets in the application's look and change them
 * later. The builders return new widgets for the caller to place in a parent. The setters read the
 * current value first and write only a difference, so code that gets a fresh snapshot every few
 * seconds can call them all without causing needless redraws. StatusView joins both kinds, and the
 * dialogs and the open functions at the end hand over to compat.
 */
#include "app/linux/widgets.h"

#include <memory>

#include "app/linux/compat.h"

namespace qm::gui {

// These are style class names as well as tone values, so a change here has to match the style
// sheet.
const char* const kTones[5] = {"good", "busy", "waiting", "off", "problem"};

GtkWidget* label(const std::string& text, Classes classes) {
  GtkWidget* l = gtk_label_new(text.c_str());
  for (const char* c : classes) gtk_widget_add_css_class(l, c);
  return l;
}

GtkWidget* wrapLabel(const std::string& text, Classes classes) {
  GtkWidget* l = label(text, classes);
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  // Breaks inside a word only when the word alone is too long for the line, so a long path cannot
  // force the window wider.
  gtk_label_set_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  return l;
}

GtkWidget* actionRow(const std::string& title, const std::string& subtitle) {
  GtkWidget* r = adw_action_row_new();
  // Must come before the title: with markup on, a name such as "R&D" would be parsed as broken
  // markup instead of being shown as it is.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(r), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(r), title.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(r), subtitle.c_str());
  return r;
}

GtkWidget* iconButton(const char* icon, const char* tooltip) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon);
  gtk_widget_set_tooltip_text(b, tooltip);
  // The button has no text of its own, so screen readers get the tooltip as its name. The -1 ends
  // the argument list.
  gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, tooltip, -1);
  gtk_widget_add_css_class(b, "flat");
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  return b;
}

GtkWidget* textButton(const std::string& text, Classes classes) {
  GtkWidget* b = gtk_button_new_with_label(text.c_str());
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  for (const char* c : classes) gtk_widget_add_css_class(b, c);
  return b;
}

GtkWidget* moreButton(GMenuModel* menu) {
  GtkWidget* b = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(b), "view-more-symbolic");
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(b), menu);
  gtk_widget_set_tooltip_text(b, "More");
  gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, "More", -1);
  gtk_widget_add_css_class(b, "flat");
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  return b;
}

// The action must take a string parameter, which receives target. The new variant is floating and
// is taken over by the item, so it needs no release.
void menuItem(GMenu* menu, const std::string& label, const std::string& action, const std::string& target) {
  GMenuItem* it = g_menu_item_new(label.c_str(), nullptr);
  g_menu_item_set_action_and_target_value(it, action.c_str(), g_variant_new_string(target.c_str()));
  g_menu_append_item(menu, it);
  // The menu copies the item's contents when it is appended, so the item can go.
  g_object_unref(it);
}

// g_bytes_new copies the data, so the view need not outlive the call. Returns null when the bytes
// do not decode; otherwise the caller owns the texture.
GdkTexture* textureFromPNG(std::string_view bytes) {
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  GdkTexture* t = gdk_texture_new_from_bytes(b, nullptr);
  g_bytes_unref(b);
  return t;
}

void setText(GtkWidget* l, const std::string& text) {
  if (g_strcmp0(gtk_label_get_text(GTK_LABEL(l)), text.c_str()) != 0) gtk_label_set_text(GTK_LABEL(l), text.c_str());
}

void setTooltip(GtkWidget* w, const std::string& text) {
  // g_strcmp0 accepts the null that a widget without a tooltip returns.
  if (g_strcmp0(gtk_widget_get_tooltip_text(w), text.c_str()) != 0) gtk_widget_set_tooltip_text(w, text.c_str());
}

// Compares the widget's own flag, not whether it can be seen: a row inside a hidden parent is
// still set correctly.
void setVisible(GtkWidget* w, bool on) {
  if (gtk_widget_get_visible(w) != on) gtk_widget_set_visible(w, on);
}

void setSensitive(GtkWidget* w, bool on) {
  if (gtk_widget_get_sensitive(w) != on) gtk_widget_set_sensitive(w, on);
}

void setRowTitle(GtkWidget* row, const std::string& title) {
  if (g_strcmp0(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)), title.c_str()) != 0)
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
}

void setRowSubtitle(GtkWidget* row, const std::string& subtitle) {
  if (g_strcmp0(adw_action_row_get_subtitle(ADW_ACTION_ROW(row)), subtitle.c_str()) != 0)
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
}

// The name must already have been added to the stack. Asking for the child on show does nothing,
// so a running transition is not disturbed.
void setStackChild(GtkWidget* stack, const char* name) {
  if (g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(stack)), name) != 0)
    gtk_stack_set_visible_child_name(GTK_STACK(stack), name);
}

void setClass(GtkWidget* w, const char* cls, bool on) {
  if (gtk_widget_has_css_class(w, cls) == on) return;
  if (on)
    gtk_widget_add_css_class(w, cls);
  else
    gtk_widget_remove_css_class(w, cls);
}

// Goes through all the tones, so the class of the previous one is removed without remembering it.
// With "waiting" both dot and text are coloured; with "good" only the dot; an unknown tone leaves
// both plain.
void StatusView::set(const std::string& tone, const std::string& t) {
  for (const char* k : kTones) {
    setClass(dot, k, tone == k);
    setClass(text, k, tone == k && (tone == "problem" || tone == "waiting"));
  }
  setClass(text, "status-text", true);
  bool busy = tone == "busy";
  // The spinner takes the dot's place while busy, and is stopped as well as hidden.
  setVisible(spinner, busy);
  compat::setSpinning(spinner, busy);
  setVisible(dot, !busy);
  setText(text, t);
  // The label may be cut short with an ellipsis, so the tooltip carries the full text.
  setTooltip(text, t);
}

// The view holds plain pointers and can be copied; the box owns the other widgets, so the pointers
// are good only while the box lives. A maxChars of zero or less sets no limit on the width.
StatusView newStatusView(int maxChars) {
  StatusView v;
  v.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_valign(v.box, GTK_ALIGN_CENTER);
  v.spinner = compat::spinner();
  gtk_widget_set_size_request(v.spinner, 14, 14);
  gtk_widget_set_visible(v.spinner, FALSE);
  v.dot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(v.dot, "status-dot");
  gtk_widget_set_valign(v.dot, GTK_ALIGN_CENTER);
  v.text = label("", {"caption"});
  gtk_label_set_ellipsize(GTK_LABEL(v.text), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(v.text), 0);
  if (maxChars > 0) gtk_label_set_max_width_chars(GTK_LABEL(v.text), maxChars);
  gtk_box_append(GTK_BOX(v.box), v.spinner);
  gtk_box_append(GTK_BOX(v.box), v.dot);
  gtk_box_append(GTK_BOX(v.box), v.text);
  return v;
}

void alert(GtkWindow* parent, const std::string& heading, const std::string& body) {
  compat::alertDialog(parent, heading, body, {{"ok", "OK"}}, "ok", "ok", nullptr);
}

// A destructive action is styled as such and passes "cancel" where others pass "yes", so that it
// is not the suggested answer. The action moves into the callback and so outlives this call.
void confirm(GtkWindow* parent, const std::string& heading, const std::string& body, const std::string& yes,
             bool destructive, std::function<void()> action) {
  compat::alertDialog(parent, heading, body,
                      {{"cancel", "Cancel"},
                       {"yes", yes, destructive ? ADW_RESPONSE_DESTRUCTIVE : ADW_RESPONSE_SUGGESTED}},
                      destructive ? "cancel" : "yes", "cancel", [action = std::move(action)](const std::string& id) {
                        // Any answer other than "yes" does nothing, and an empty action is
                        // allowed.
                        if (id == "yes" && action) action();
                      });
}

void openPath(GtkWindow* parent, const std::string& path) { compat::launchPath(parent, path); }
void showInFolder(GtkWindow* parent, const std::string& path) { compat::showInFolder(parent, path); }
void openURI(GtkWindow* parent, const std::string& uri) { compat::launchUri(parent, uri); }

}  // namespace qm::gui
