// Shared by the page tests: the colour scheme, finding and answering the
// alert dialogs the pages open, and a recording file manager on the bus.
#pragma once

#include <adwaita.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/gui/harness.h"

namespace qm::gui::test {

// Helpers that let a page test act on real GTK windows: switch the colour scheme, find an open
// message dialog, read and answer it, and play the desktop's file manager on the session bus. They
// run the main loop while they wait, since dialogs, style changes and bus calls arrive through it.
// The colour scheme belongs to the default style manager, so it stays as set until the next call.
inline void forceColor(bool dark) {
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                     dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
  pump(std::chrono::milliseconds(150));
}

// The shown alert dialog with that heading, waiting up to 5 s for it.
inline AdwMessageDialog* waitDialog(const std::string& heading) {
  // Stays null when no dialog matches in time, so callers must check the result.
  AdwMessageDialog* found = nullptr;
  waitFor(
      [&] {
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(tops); i++) {
          auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
          // g_list_model_get_item hands out a new reference; dropping it avoids leaking one per
          // window on each poll. The pointer returned is therefore borrowed and lasts only as long
          // as the dialog.
          g_object_unref(w);  // the list keeps it
          // The type check comes first because only a message dialog has a heading to read.
          if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) &&
              heading == adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(w))) {
            found = ADW_MESSAGE_DIALOG(w);
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(5));
  return found;
}

// Answers as a button press does: the response, then the dialog closes
// (emitting the response alone leaves it open).
inline void answer(AdwMessageDialog* d, const char* response) {
  // The response goes out while the dialog still exists, for handlers that use it. After the
  // destroy, d must not be used again.
  adw_message_dialog_response(d, response);
  gtk_window_destroy(GTK_WINDOW(d));
  pump(std::chrono::milliseconds(50));
}

inline std::string dialogBody(AdwMessageDialog* d) {
  const char* b = adw_message_dialog_get_body(d);
  return b ? b : "";
}

// Answers org.freedesktop.FileManager1.ShowItems and records the URIs.
class FakeFileManager {
public:
  FakeFileManager() {
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    // Without a session bus the constructor stops here; the ids stay 0 and the destructor has
    // nothing to undo.
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!conn_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The plus sign turns the captureless lambda into a plain function pointer, so the object
    // arrives as user data.
    static const GDBusInterfaceVTable vt = {+[](GDBusConnection*, const char*, const char*, const char*,
                                                const char* method, GVariant* params, GDBusMethodInvocation* inv,
                                                gpointer self) {
                                              auto* fm = static_cast<FakeFileManager*>(self);
                                              GVariantIter* it = nullptr;
                                              const char* uri = nullptr;
                                              // Yields an iterator over the URI list; the second
                                              // string is skipped.
                                              g_variant_get(params, "(as&s)", &it, nullptr);
                                              // "&s" lends the string without copying, so it is
                                              // copied into shown here. Two URIs in one ShowItems
                                              // call give two entries, each starting with
                                              // "ShowItems ".
                                              while (g_variant_iter_next(it, "&s", &uri))
                                                fm->shown.push_back(std::string(method) + " " + uri);
                                              g_variant_iter_free(it);
                                              // An empty reply, so that the caller's method call
                                              // completes.
                                              g_dbus_method_invocation_return_value(inv, nullptr);
                                            },
                                            nullptr, nullptr, {}};
    obj_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", node->interfaces[0], &vt, this,
                                             nullptr, nullptr);
    // The registration holds its own reference to the interface description.
    g_dbus_node_info_unref(node);
    // The name is claimed only after the object is registered, so whoever finds the name also
    // finds the object.
    owner_ = g_bus_own_name_on_connection(conn_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const char*, gpointer p) {
                                            static_cast<FakeFileManager*>(p)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
    // The name is granted through a main loop callback, so a test's first call must wait for it.
    EXPECT_TRUE(waitFor([this] { return owned_; }, std::chrono::seconds(5)));
  }
  ~FakeFileManager() {
    // Undone in reverse order; the connection goes last because the object is unregistered through
    // it.
    if (owner_) g_bus_unown_name(owner_);
    if (obj_) g_dbus_connection_unregister_object(conn_, obj_);
    if (conn_) g_object_unref(conn_);
  }
  std::vector<std::string> shown;

private:
  GDBusConnection* conn_ = nullptr;
  guint obj_ = 0, owner_ = 0;
  bool owned_ = false;
};

}  // namespace qm::gui::test
