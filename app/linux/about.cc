/*
 * Builds the About dialog and the licences dialog opened from it. showAbout lays out the labels,
 * then hands the widgets to compat::dialog and returns pointers to them. Link clicks need the host
 * and the dialog later, so both live in a heap AboutState that the dialog owns and frees. Links
 * carry short keywords instead of addresses, and the signal handlers turn these into an action.
 * licencesText reads the text from a resource compiled into the program and registers that
 * resource on first use.
 */
#include "app/linux/about.h"

#include <adwaita.h>

#include <memory>

#include "app/linux/compat.h"
#include "app/linux/settings.h"
#include "app/linux/version.h"

// The licences bundle, generated at build time.
extern "C" void qm_licences_register_resource(void);
extern "C" GResource* qm_licences_get_resource(void);

namespace qm::gui {

namespace {

// GLib returns a newly allocated buffer, so it is copied into a string and freed here. "A & B"
// comes back as "A &amp; B", ready to be put inside markup.
std::string escape(const std::string& s) {
  char* e = g_markup_escape_text(s.c_str(), -1);
  std::string out = e;
  g_free(e);
  return out;
}

// A null cls adds no style class. A null text gives an empty label, for callers that set markup
// afterwards.
GtkWidget* label(const char* text, const char* cls, int top) {
  GtkWidget* l = gtk_label_new(text);
  if (cls) gtk_widget_add_css_class(l, cls);
  gtk_widget_set_margin_top(l, top);
  return l;
}

void wrapCentred(GtkWidget* l) {
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(l), 40);
}

// The stand-in dialog titles its header bar; About's has none.
void dropHeaderTitle(GtkWidget* w) {
  // Searches depth first, since the header bar may sit several levels down. An empty box serves as
  // the title because a header bar without a title widget shows the window's title.
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
    if (ADW_IS_HEADER_BAR(c)) {
      adw_header_bar_set_title_widget(ADW_HEADER_BAR(c), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
      return;
    }
    dropHeaderTitle(c);
  }
}

// Lives as long as the dialog: the signal handlers hold a plain pointer to it, and the dialog's
// "qm-about" data deletes it.
struct AboutState {
  AboutHost host;
  GtkWidget* dialog;
  // Calling an empty std::function throws, so a host without one yields a default Snapshot.
  Snapshot snap() const { return host.snapshot ? host.snapshot() : Snapshot{}; }
};

// An unchecked cast: GLib makes no type test here, whatever widget type the dialog has.
GtkWindow* asParent(GtkWidget* w) { return reinterpret_cast<GtkWindow*>(w); }

}  // namespace

// Joins with "?" or "&" depending on whether the base already has a query: "page" becomes
// "page?app=quillmere", "page?a=1" becomes "page?a=1&app=quillmere".
std::string supportUrl() {
  std::string u = kSupportUrl;
  return u + (u.find('?') == std::string::npos ? "?" : "&") + "app=quillmere";
}

About showAbout(const AboutHost& host) {
  About a;
  bool dark = adw_style_manager_get_dark(adw_style_manager_get_default());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(box, "about");
  if (dark) gtk_widget_add_css_class(box, "dark");
  gtk_widget_set_size_request(box, 360, -1);
  a.box = box;

  GtkWidget* icon = gtk_image_new_from_icon_name("app.quillmere.Quillmere");
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 64);
  gtk_box_append(GTK_BOX(box), icon);
  gtk_box_append(GTK_BOX(box), label("Quillmere", "name", 12));
  gtk_box_append(GTK_BOX(box), label((std::string("Version ") + QM_VERSION).c_str(), "version", 2));

  // The dialog does not exist yet. Its pointer is filled in below, before the dialog is presented
  // and a link can be clicked.
  auto* st = new AboutState{host, nullptr};
  if (host.updater) {
    UpdateLine line = host.updater->line(st->snap());
    // An empty title means there is nothing to say about updates; a.update then stays null.
    if (!line.title.empty()) {
      std::string markup = escape(line.title);
      if (!line.button.empty()) markup += " <a href=\"update\">" + escape(line.button) + "</a>";
      GtkWidget* l = label(nullptr, "version", 6);
      gtk_label_set_markup(GTK_LABEL(l), markup.c_str());
      wrapCentred(l);
      g_signal_connect(l, "activate-link", G_CALLBACK(+[](GtkLabel*, const char*, AboutState* s) -> gboolean {
                         // Closed first: pressing may restart the program.
                         Snapshot snap = s->snap();
                         // Copied out with the snapshot before closing, because closing may
                         // destroy the dialog and with it s.
                         Updater* u = s->host.updater;
                         compat::closeDialog(s->dialog);
                         u->press(snap);
                         // TRUE marks the link as handled; otherwise GTK would try to open
                         // "update" as an address.
                         return TRUE;
                       }),
                       st);
      gtk_box_append(GTK_BOX(box), l);
      a.update = l;
    }
  }

  GtkWidget* sentence = label("Keeps the folders you choose the same on every computer.", "sentence", 12);
  wrapCentred(sentence);
  gtk_box_append(GTK_BOX(box), sentence);

  std::string sep = std::string("<span foreground=\"") + (dark ? "#B7B7B7" : "#555555") + "\"> · </span>";
  std::string links = "<a href=\"help\">Help</a>" + sep + "<a href=\"support\">Support</a>" + sep +
                      "<a href=\"privacy\">Privacy</a>" + sep + "<a href=\"licences\">Licences</a>";
  GtkWidget* ll = label(nullptr, "links", 16);
  gtk_label_set_markup(GTK_LABEL(ll), links.c_str());
  gtk_widget_set_focusable(ll, TRUE);
  g_signal_connect(ll, "activate-link", G_CALLBACK(+[](GtkLabel*, const char* uri, AboutState* s) -> gboolean {
                     std::string u = uri ? uri : "";
                     if (u == "licences") {
                       showLicences(s->dialog);
                     } else {
                       // Whatever is neither "licences", "help" nor "support" opens the privacy
                       // page.
                       std::string target = u == "help"      ? kHelpUrl
                                            : u == "support" ? supportUrl()
                                                             : std::string(kPrivacyUrl);
                       compat::launchUri(s->host.parent, target);
                     }
                     return TRUE;
                   }),
                   st);
  gtk_box_append(GTK_BOX(box), ll);
  a.links = ll;

  GtkWidget* d = compat::dialog(host.parent, "About Quillmere", box, 408, -1);
  dropHeaderTitle(d);
  st->dialog = d;
  // Hands st to the dialog, which deletes it when it is finalized.
  g_object_set_data_full(G_OBJECT(d), "qm-about", st, +[](gpointer p) { delete static_cast<AboutState*>(p); });
  a.dialog = d;
  compat::presentDialog(d);
  gtk_widget_grab_focus(ll);
  return a;
}

std::string licencesText() {
  // A function-local static runs its initializer once, so repeated calls do not register the
  // resource again.
  static bool registered = [] {
    qm_licences_register_resource();
    return true;
  }();
  (void)registered;
  GBytes* b = g_resource_lookup_data(qm_licences_get_resource(), "/app/quillmere/Quillmere/licences.txt",
                                     G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A failed lookup gives an empty string, and the licences dialog then opens with no text.
  if (!b) return {};
  gsize n = 0;
  const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
  // The length is passed along because resource bytes are counted, not ended by a zero byte.
  std::string out(p, n);
  g_bytes_unref(b);
  return out;
}

GtkWidget* showLicences(GtkWidget* parent) {
  GtkWidget* tv = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(tv), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(tv), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(tv), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(tv), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(tv), 16);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(tv), 16);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(tv), 12);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(tv), 12);
  std::string text = licencesText();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(tv)), text.c_str(), static_cast<int>(text.size()));
  GtkWidget* sc = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(sc), tv);
  gtk_widget_set_vexpand(sc, TRUE);
  GtkWidget* d = compat::dialog(asParent(parent), "Licences", sc, 720, 560);
  compat::presentDialog(d);
  return d;
}

}  // namespace qm::gui
