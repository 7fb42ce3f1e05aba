/*
 * Wraps GTK and libadwaita widgets whose API depends on the library version, so that callers hold
 * plain GtkWidget pointers whichever branch was compiled. The version checks pick the branch at
 * build time; several functions also test the widget's type at run time before choosing a call.
 * SplitView builds its tree in the constructor, after which setCollapsed and showContent drive it
 * and wantContent_ remembers the side last asked for. State that must travel with a widget sits on
 * the GObject under "qm-" keys. C++ callbacks live on the heap and are freed with their closure or
 * by the async callback that receives them.
 */
#include "app/linux/compat.h"

#include <memory>

// Each function keeps its stand-in after the real widget's branch; a newer
// library deprecates the stand-ins' widgets, which it then never reaches.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm::gui::compat {

namespace {

// Holds a C++ callback for a C signal; freed with the closure.
template <class F>
struct Cb {
  F fn;
  // Has the GClosureNotify signature g_signal_connect_data expects. Pass it with each new Cb, and
  // from the same Cb<F>, or the callback and its captures leak or are deleted as the wrong type.
  static void destroy(gpointer p, GClosure*) { delete static_cast<Cb*>(p); }
};

}  // namespace

#if ADW_CHECK_VERSION(1, 4, 0)
// SplitView's methods test this one macro, so the constructor and the accessors agree on what kind
// of widget root_ is.
#define QM_REAL_SPLIT 1
#else
#define QM_REAL_SPLIT 0
#endif

// Both branches start on the content, in line with wantContent_'s initial true. The leaflet branch
// hands this to signal handlers and an idle callback, so there the object must stay at one address
// and outlive them.
SplitView::SplitView(GtkWidget* sidebar, const char* sidebarTitle, GtkWidget* content, const char* contentTitle) {
#if QM_REAL_SPLIT
  // Header bars inside navigation pages take the page's title and show the
  // back button and window buttons where they belong on their own.
  root_ = adw_navigation_split_view_new();
  sidebarPage_ = GTK_WIDGET(adw_navigation_page_new(sidebar, sidebarTitle));
  contentHeader_ = adw_header_bar_new();
  // The navigation page supplies title and back button here, so these two stay null; code that
  // uses them has to sit behind a QM_REAL_SPLIT return.
  contentTitle_ = nullptr;
  back_ = nullptr;
  contentPage_ = GTK_WIDGET(adw_navigation_page_new(toolbarView(contentHeader_, content), contentTitle));
  AdwNavigationSplitView* sv = ADW_NAVIGATION_SPLIT_VIEW(root_);
  adw_navigation_split_view_set_sidebar(sv, ADW_NAVIGATION_PAGE(sidebarPage_));
  adw_navigation_split_view_set_content(sv, ADW_NAVIGATION_PAGE(contentPage_));
  // Without this a view that starts collapsed would open on the sidebar, since the widget's own
  // default is not to show the content.
  adw_navigation_split_view_set_show_content(sv, TRUE);
  return;
#endif
  (void)sidebarTitle;
  root_ = adw_leaflet_new();
  AdwLeaflet* lf = ADW_LEAFLET(root_);
  // Navigation goes only through showContent (the back button, the
  // sidebar), so the side the user chose is known when the leaflet folds.
  adw_leaflet_set_can_navigate_back(lf, FALSE);
  adw_leaflet_set_transition_type(lf, ADW_LEAFLET_TRANSITION_TYPE_SLIDE);
  // Sidebar width between 200 and 260: the leaflet gives it its request.
  gtk_widget_set_size_request(sidebar, 220, -1);
  sidebarPage_ = sidebar;

  contentHeader_ = adw_header_bar_new();
  contentTitle_ = adw_window_title_new(contentTitle, nullptr);
  // setContentTitle and contentTitle reach the title through this widget, so it is kept in a field
  // and not just packed.
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(contentHeader_), contentTitle_);
  back_ = gtk_button_new_from_icon_name("go-previous-symbolic");
  gtk_widget_set_tooltip_text(back_, "Back");
  // The button shows only an icon, so assistive technology takes its name from this label. The -1
  // ends the property list.
  gtk_accessible_update_property(GTK_ACCESSIBLE(back_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Back", -1);
  adw_header_bar_pack_start(ADW_HEADER_BAR(contentHeader_), back_);
  // Swapped, so the handler's first argument is the SplitView and not the button. The unary plus
  // turns the captureless lambda into the plain function pointer that G_CALLBACK can cast.
  g_signal_connect_swapped(back_, "clicked", G_CALLBACK(+[](SplitView* self) { self->showContent(false); }), this);
  contentPage_ = toolbarView(contentHeader_, content);
  // Spare width goes to the content, while the sidebar stays near the width requested above.
  gtk_widget_set_hexpand(contentPage_, TRUE);

  adw_leaflet_append(lf, sidebarPage_);
  AdwLeafletPage* sep = adw_leaflet_append(lf, gtk_separator_new(GTK_ORIENTATION_VERTICAL));
  // The separator is a leaflet child like the two pages. Marked non-navigatable, it doesn't count
  // as a page of its own once the leaflet folds.
  adw_leaflet_page_set_navigatable(sep, FALSE);
  adw_leaflet_append(lf, contentPage_);
  adw_leaflet_set_visible_child(lf, contentPage_);
  // Folding on its first allocation, the leaflet picks a side of its own:
  // put back the one asked for, now and once the allocation is done.
  g_signal_connect_swapped(root_, "notify::folded", G_CALLBACK(+[](SplitView* self) {
                             self->syncHeaders();
                             // Passing wantContent_ back to showContent leaves the wish unchanged
                             // and only moves the leaflet to it.
                             self->showContent(self->wantContent_);
                             // The idle runs from the main loop, after the allocation that caused
                             // the fold has returned. It reads wantContent_ when it runs, so a
                             // showContent made in between wins.
                             g_idle_add_full(G_PRIORITY_HIGH_IDLE, +[](gpointer p) -> gboolean {
                               auto* self = static_cast<SplitView*>(p);
                               self->showContent(self->wantContent_);
                               return G_SOURCE_REMOVE;
                             }, self, nullptr);
                           }),
                           this);
  // notify::folded reports changes only, so the starting state of the header buttons has to be set
  // by hand.
  syncHeaders();
}

void SplitView::setCollapsed(bool on) {
  // Stored in both branches, but only the leaflet's collapsed() reads it; the real split view
  // keeps the flag itself.
  collapsed_ = on;
#if QM_REAL_SPLIT
  adw_navigation_split_view_set_collapsed(ADW_NAVIGATION_SPLIT_VIEW(root_), on);
  return;
#endif
  // The leaflet folds on its own when its children stop fitting; unfolding
  // it only above the breakpoint makes it fold at the breakpoint too.
  adw_leaflet_set_can_unfold(ADW_LEAFLET(root_), !on);
  // Needed even if the leaflet's fold state stays the same: collapsed() also depends on
  // collapsed_, and a change of that alone sends no notify::folded.
  syncHeaders();
}

// With the leaflet this is true when setCollapsed asked for it or when the leaflet folded for lack
// of room, so it can still be true after setCollapsed(false).
bool SplitView::collapsed() const {
#if QM_REAL_SPLIT
  return adw_navigation_split_view_get_collapsed(ADW_NAVIGATION_SPLIT_VIEW(root_));
#endif
  return collapsed_ || adw_leaflet_get_folded(ADW_LEAFLET(root_));
}

void SplitView::showContent(bool content) {
  // Recorded before the early return below, so the folded handler restores this side even if it
  // was visible already. Calls made while both sides show count too: they decide which one remains
  // after a fold.
  wantContent_ = content;
#if QM_REAL_SPLIT
  adw_navigation_split_view_set_show_content(ADW_NAVIGATION_SPLIT_VIEW(root_), content);
  return;
#endif
  GtkWidget* want = content ? contentPage_ : sidebarPage_;
  // The folded handler and its idle both call in here, and usually the second finds nothing left
  // to do.
  if (adw_leaflet_get_visible_child(ADW_LEAFLET(root_)) == want) return;
  adw_leaflet_set_visible_child(ADW_LEAFLET(root_), want);
}

// Asks the widget and not wantContent_, because the real split view's own back button changes the
// side without passing through showContent.
bool SplitView::showingContent() const {
#if QM_REAL_SPLIT
  return adw_navigation_split_view_get_show_content(ADW_NAVIGATION_SPLIT_VIEW(root_));
#endif
  return adw_leaflet_get_visible_child(ADW_LEAFLET(root_)) == contentPage_;
}

void SplitView::setContentTitle(const char* title) {
#if QM_REAL_SPLIT
  AdwNavigationPage* page = ADW_NAVIGATION_PAGE(contentPage_);
  // g_strcmp0 accepts null on either side. An unchanged title is left alone, which spares a
  // property notification and a redraw.
  if (g_strcmp0(adw_navigation_page_get_title(page), title) != 0) adw_navigation_page_set_title(page, title);
  return;
#endif
  if (g_strcmp0(adw_window_title_get_title(ADW_WINDOW_TITLE(contentTitle_)), title) != 0)
    adw_window_title_set_title(ADW_WINDOW_TITLE(contentTitle_), title);
}

std::string SplitView::contentTitle() const {
#if QM_REAL_SPLIT
  const char* title = adw_navigation_page_get_title(ADW_NAVIGATION_PAGE(contentPage_));
  // Building a std::string from a null pointer is undefined, so an unset title becomes an empty
  // string.
  return title ? title : "";
#endif
  const char* t = adw_window_title_get_title(ADW_WINDOW_TITLE(contentTitle_));
  return t ? t : "";
}

// Brings the header buttons in line with collapsed(). It has to run after anything that can change
// that result: construction, setCollapsed and the leaflet folding or unfolding.
void SplitView::syncHeaders() {
#if QM_REAL_SPLIT
  return;
#endif
  bool folded = collapsed();
  gtk_widget_set_visible(back_, folded);
  // Window buttons where the split view puts them: the content's header
  // holds them all when unfolded; folded, each page's header holds its own.
  adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(contentHeader_), folded);
  // Searched for until found, then kept. Only direct children of the sidebar widget are looked at,
  // so with a header bar nested deeper sidebarHeader_ stays null and the step below is skipped.
  if (sidebarHeader_ == nullptr) {
    // The sidebar's header is the first header bar in the sidebar widget.
    for (GtkWidget* c = gtk_widget_get_first_child(sidebarPage_); c; c = gtk_widget_get_next_sibling(c))
      if (ADW_IS_HEADER_BAR(c)) sidebarHeader_ = c;
  }
  if (sidebarHeader_) {
    adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(sidebarHeader_), folded);
  }
}

// gtk-xft-dpi counts 1024ths of a dot per inch, and 96 dpi means scale 1. A setting of 122880 is
// 120 dpi, scale 1.25, so 450 sp is 562.5 and the added 0.5 rounds it to 563. An unset or negative
// setting gives scale 1.
int spToPx(GtkWidget* w, int sp) {
  GtkSettings* s = gtk_widget_get_settings(w);
  int dpi = 0;
  g_object_get(s, "gtk-xft-dpi", &dpi, nullptr);
  double scale = dpi > 0 ? (dpi / 1024.0) / 96.0 : 1.0;
  return static_cast<int>(sp * scale + 0.5);
}

// Adwaita windows get the library's own breakpoint when the build has one; other windows, and
// older builds, get a Bp that watches the surface width. Both paths call apply from inside this
// function where they can, so it must be ready to run before the call returns.
void addMaxWidthBreakpoint(GtkWindow* win, int maxWidthSp, std::function<void(bool)> apply) {
  struct Bp {
    GtkWindow* win;
    int maxSp;
    std::function<void(bool)> apply;
    // Neither 0 nor 1, so the first check with a usable width calls apply whatever the answer is.
    int last = -1;
    void check(int width) {
      // A window without a default width reports no positive number; the decision then waits for
      // the real surface width.
      if (width <= 0) return;
      // The limit is inclusive and worked out anew on each check, so a changed text scale counts
      // from the next width change. With maxSp 600 at scale 1.25 the limit is 750 pixels: 750
      // gives 1, 751 gives 0.
      int on = width <= spToPx(GTK_WIDGET(win), maxSp) ? 1 : 0;
      // A drag of the window edge sends many widths; apply hears only of the crossings.
      if (on == last) return;
      last = on;
      apply(on != 0);
    }
  };
#if ADW_CHECK_VERSION(1, 4, 0)
  if (ADW_IS_APPLICATION_WINDOW(win) || ADW_IS_WINDOW(win)) {
    AdwBreakpoint* real = adw_breakpoint_new(
        adw_breakpoint_condition_new_length(ADW_BREAKPOINT_CONDITION_MAX_WIDTH, maxWidthSp, ADW_LENGTH_UNIT_SP));
    using F = std::function<void(bool)>;
    // Two holders, because each closure deletes its own; one shared Cb would be deleted twice.
    auto* on = new Cb<F>{apply};
    auto* off = new Cb<F>{apply};
    g_signal_connect_data(real, "apply", G_CALLBACK(+[](AdwBreakpoint*, Cb<F>* cb) { cb->fn(true); }), on,
                          Cb<F>::destroy, GConnectFlags(0));
    g_signal_connect_data(real, "unapply", G_CALLBACK(+[](AdwBreakpoint*, Cb<F>* cb) { cb->fn(false); }), off,
                          Cb<F>::destroy, GConnectFlags(0));
    // A new breakpoint emits nothing until its condition first holds, so a wide window would
    // otherwise hear nothing. Called before the breakpoint is added, this can't overwrite an
    // apply(true) from it.
    apply(false);
    // The add call takes over the reference to real, so there is no unref. The two window classes
    // are unrelated types with separate functions for this.
    if (ADW_IS_APPLICATION_WINDOW(win))
      adw_application_window_add_breakpoint(ADW_APPLICATION_WINDOW(win), real);
    else
      adw_window_add_breakpoint(ADW_WINDOW(win), real);
    return;
  }
#endif
  auto* bp = new Bp{win, maxWidthSp, std::move(apply)};
  // The window owns bp through this key and deletes it along with its other data; the handlers
  // below only borrow the pointer.
  g_object_set_data_full(G_OBJECT(win), "qm-breakpoint", bp, +[](gpointer p) { delete static_cast<Bp*>(p); });
  int w = 0, h = 0;
  gtk_window_get_default_size(win, &w, &h);
  // Gives a first answer from the default size, before the window has a surface to measure.
  bp->check(w);
  // The surface's width is the window's real size, also after a user resize.
  g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* w, Bp* bp) {
                     // The surface exists only while the window is realized, and realizing it
                     // again makes a new one, so the width handler is connected from here and not
                     // up front.
                     GdkSurface* s = gtk_native_get_surface(GTK_NATIVE(w));
                     g_signal_connect(s, "notify::width", G_CALLBACK(+[](GdkSurface* s, GParamSpec*, Bp* bp) {
                                        bp->check(gdk_surface_get_width(s));
                                      }),
                                      bp);
                   }),
                   bp);
}

// top may be null for content without a bar; content has to be a widget. Both are handed over to
// the returned container, which the caller in turn puts into a parent.
GtkWidget* toolbarView(GtkWidget* top, GtkWidget* content) {
#if ADW_CHECK_VERSION(1, 4, 0)
  GtkWidget* tv = adw_toolbar_view_new();
  if (top) adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(tv), top);
  adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(tv), content);
  return tv;
#endif
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (top) gtk_box_append(GTK_BOX(box), top);
  // A vertical box gives spare height only to children that expand; without this the content would
  // stop at its natural height.
  gtk_widget_set_vexpand(content, TRUE);
  gtk_box_append(GTK_BOX(box), content);
  return box;
}

// Starts hidden with either widget, so a notice appears only after setBannerRevealed(b, true).
GtkWidget* banner(const char* title) {
#if ADW_CHECK_VERSION(1, 3, 0)
  return adw_banner_new(title);
#endif
  GtkWidget* rev = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(rev), GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  GtkWidget* lbl = gtk_label_new(title);
  gtk_label_set_wrap(GTK_LABEL(lbl), TRUE);
  gtk_label_set_justify(GTK_LABEL(lbl), GTK_JUSTIFY_CENTER);
  gtk_widget_add_css_class(lbl, "banner");
  gtk_revealer_set_child(GTK_REVEALER(rev), lbl);
  return rev;
}

// b has to come from banner(): the casts here and in bannerRevealed assume the widget of the
// compiled branch.
void setBannerRevealed(GtkWidget* b, bool on) {
  if (bannerRevealed(b) == on) return;
#if ADW_CHECK_VERSION(1, 3, 0)
  adw_banner_set_revealed(ADW_BANNER(b), on);
  return;
#endif
  gtk_revealer_set_reveal_child(GTK_REVEALER(b), on);
}

// Reports the state asked for, not the progress of the slide. Halfway through opening it is
// already true, so setBannerRevealed compares against the target.
bool bannerRevealed(GtkWidget* b) {
#if ADW_CHECK_VERSION(1, 3, 0)
  return adw_banner_get_revealed(ADW_BANNER(b));
#endif
  return gtk_revealer_get_reveal_child(GTK_REVEALER(b));
}

GtkWidget* switchRow(const char* title, const char* subtitle) {
#if ADW_CHECK_VERSION(1, 4, 0)
  GtkWidget* real = adw_switch_row_new();
  // Turned off before the title is set, so that a title such as "A & B" is shown as written and
  // not parsed as Pango markup.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(real), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(real), title);
  if (subtitle) adw_action_row_set_subtitle(ADW_ACTION_ROW(real), subtitle);
  return real;
#endif
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  if (subtitle) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  GtkWidget* s = gtk_switch_new();
  // Left to fill, the switch would be stretched to the height of the row.
  gtk_widget_set_valign(s, GTK_ALIGN_CENTER);
  // The switch has no text of its own, so it takes the row's title as its accessible name.
  gtk_accessible_update_property(GTK_ACCESSIBLE(s), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), s);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), s);
  // Lets switchOf find the switch again. Stored without a destroy function, since the row already
  // owns the switch as its suffix.
  g_object_set_data(G_OBJECT(row), "qm-switch", s);
  return row;
}

namespace {

// The object whose "active" property is the row's state: the row itself when
// it is a real switch row, else the switch inside it.
GObject* switchOf(GtkWidget* row) {
#if ADW_CHECK_VERSION(1, 4, 0)
  if (ADW_IS_SWITCH_ROW(row)) return G_OBJECT(row);
#endif
  // Set only by switchRow's fallback; an action row from elsewhere has no such key and gives null
  // here.
  return G_OBJECT(g_object_get_data(G_OBJECT(row), "qm-switch"));
}

}  // namespace

bool switchRowActive(GtkWidget* row) {
  // g_object_get writes a whole gboolean, which is an int; a C++ bool would be too small to
  // receive it.
  gboolean on = FALSE;
  g_object_get(switchOf(row), "active", &on, nullptr);
  return on;
}

void setSwitchRowActive(GtkWidget* row, bool on) {
  // Setting only on a difference keeps callbacks from onSwitchRowToggled quiet when a page writes
  // the same state again.
  if (switchRowActive(row) != on) g_object_set(switchOf(row), "active", gboolean(on), nullptr);
}

void onSwitchRowToggled(GtkWidget* row, std::function<void(bool)> toggled) {
  using F = std::function<void(bool)>;
  // Connected to the object that owns "active", so o is the switch row itself or the inner switch,
  // and the new state can be read straight from it.
  g_signal_connect_data(switchOf(row), "notify::active", G_CALLBACK(+[](GObject* o, GParamSpec*, Cb<F>* cb) {
                          gboolean on = FALSE;
                          g_object_get(o, "active", &on, nullptr);
                          cb->fn(on);
                        }),
                        new Cb<F>{std::move(toggled)}, Cb<F>::destroy, GConnectFlags(0));
}

// Either widget starts idle: the real one hidden, the older one visible but not spinning. Turn it
// on through setSpinning, as showing the older one doesn't make it spin.
GtkWidget* spinner() {
#if ADW_CHECK_VERSION(1, 6, 0)
  GtkWidget* real = adw_spinner_new();
  gtk_widget_set_visible(real, FALSE);  // it spins whenever it is shown
  return real;
#endif
  return gtk_spinner_new();
}

void setSpinning(GtkWidget* s, bool on) {
#if ADW_CHECK_VERSION(1, 6, 0)
  if (ADW_IS_SPINNER(s)) {
    // Here visibility is the on state, so an idle spinner takes no room; the GtkSpinner below
    // stays in the layout when stopped.
    if (gtk_widget_get_visible(s) != on) gtk_widget_set_visible(s, on);
    return;
  }
#endif
  if (gtk_spinner_get_spinning(GTK_SPINNER(s)) != on) gtk_spinner_set_spinning(GTK_SPINNER(s), on);
}

// Only builds the dialog; nothing appears until presentDialog. With libadwaita 1.5 the result is
// an AdwDialog and otherwise a window, so callers should use the functions here and not cast it to
// GtkWindow.
GtkWidget* dialog(GtkWindow* parent, const char* title, GtkWidget* content, int width, int height) {
#if ADW_CHECK_VERSION(1, 5, 0)
  AdwDialog* real = adw_dialog_new();
  adw_dialog_set_title(real, title);
  adw_dialog_set_content_width(real, width);
  adw_dialog_set_content_height(real, height);
  adw_dialog_set_child(real, toolbarView(adw_header_bar_new(), content));
  // An AdwDialog learns its parent only when presented, so the parent is remembered for
  // presentDialog. This is a bare pointer without a reference: the parent must still exist at that
  // time.
  g_object_set_data(G_OBJECT(real), "qm-parent", parent);
  return GTK_WIDGET(real);
#endif
  GtkWidget* w = adw_window_new();
  gtk_window_set_modal(GTK_WINDOW(w), TRUE);
  gtk_window_set_transient_for(GTK_WINDOW(w), parent);
  // Ties the window's life to the parent's, so it can't stay open after the parent is destroyed.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(w), width, height);
  // This title names the window for the desktop; the header bar below gets a title widget of its
  // own.
  gtk_window_set_title(GTK_WINDOW(w), title);
  GtkWidget* hb = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(hb), adw_window_title_new(title, nullptr));
  adw_window_set_content(ADW_WINDOW(w), toolbarView(hb, content));
  return w;
}

void presentDialog(GtkWidget* d) {
#if ADW_CHECK_VERSION(1, 5, 0)
  if (ADW_IS_DIALOG(d)) {
    adw_dialog_present(ADW_DIALOG(d), GTK_WIDGET(g_object_get_data(G_OBJECT(d), "qm-parent")));
    return;
  }
#endif
  gtk_window_present(GTK_WINDOW(d));
}

// Asks for a close as the user's close button would, so the dialog's own close handling still runs
// and may refuse.
void closeDialog(GtkWidget* d) {
#if ADW_CHECK_VERSION(1, 5, 0)
  if (ADW_IS_DIALOG(d)) {
    adw_dialog_close(ADW_DIALOG(d));
    return;
  }
#endif
  gtk_window_close(GTK_WINDOW(d));
}

// Builds the alert and shows it at once, then returns without waiting; done runs later with the
// chosen ID. The returned widget is for setExtraChild and setResponseEnabled and should not be
// used once a response has closed the alert.
GtkWidget* alertDialog(GtkWindow* parent, const std::string& heading, const std::string& body,
                       const std::vector<Response>& responses, const std::string& defaultId,
                       const std::string& closeId, std::function<void(const std::string&)> done) {
  using F = std::function<void(const std::string&)>;
#if ADW_CHECK_VERSION(1, 5, 0)
  AdwDialog* real = adw_alert_dialog_new(heading.c_str(), body.empty() ? nullptr : body.c_str());
  AdwAlertDialog* ad = ADW_ALERT_DIALOG(real);
  // A response must be added before its appearance is set, since the second call looks it up by
  // ID. The same holds for the default response further down.
  for (const auto& r : responses) {
    adw_alert_dialog_add_response(ad, r.id.c_str(), r.label.c_str());
    adw_alert_dialog_set_response_appearance(ad, r.id.c_str(), r.appearance);
  }
  if (!defaultId.empty()) adw_alert_dialog_set_default_response(ad, defaultId.c_str());
  // Dismissing the alert, for example with Escape, reports this ID to done. With an empty closeId
  // the library's own close response applies.
  if (!closeId.empty()) adw_alert_dialog_set_close_response(ad, closeId.c_str());
  g_signal_connect_data(real, "response", G_CALLBACK(+[](AdwAlertDialog*, const char* id, Cb<F>* cb) {
                          // Calling an empty std::function throws, and an exception must not pass
                          // through GLib's C frames, so a missing done is skipped. A null id
                          // reaches done as an empty string.
                          if (cb->fn) cb->fn(id ? id : "");
                        }),
                        new Cb<F>{std::move(done)}, Cb<F>::destroy, GConnectFlags(0));
  adw_dialog_present(real, GTK_WIDGET(parent));
  return GTK_WIDGET(real);
#endif
  // The same order of steps as above, but this widget is a window and takes its parent on
  // creation.
  GtkWidget* d = adw_message_dialog_new(parent, heading.c_str(), body.empty() ? nullptr : body.c_str());
  AdwMessageDialog* md = ADW_MESSAGE_DIALOG(d);
  for (const auto& r : responses) {
    adw_message_dialog_add_response(md, r.id.c_str(), r.label.c_str());
    adw_message_dialog_set_response_appearance(md, r.id.c_str(), r.appearance);
  }
  if (!defaultId.empty()) adw_message_dialog_set_default_response(md, defaultId.c_str());
  if (!closeId.empty()) adw_message_dialog_set_close_response(md, closeId.c_str());
  g_signal_connect_data(d, "response", G_CALLBACK(+[](AdwMessageDialog*, const char* id, Cb<F>* cb) {
                          if (cb->fn) cb->fn(id ? id : "");
                        }),
                        new Cb<F>{std::move(done)}, Cb<F>::destroy, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(d));
  return d;
}

void setExtraChild(GtkWidget* alert, GtkWidget* child) {
#if ADW_CHECK_VERSION(1, 5, 0)
  if (ADW_IS_ALERT_DIALOG(alert)) {
    adw_alert_dialog_set_extra_child(ADW_ALERT_DIALOG(alert), child);
    return;
  }
#endif
  // The type test makes this a no-op for a widget that isn't an alert; setResponseEnabled does the
  // same.
  if (ADW_IS_MESSAGE_DIALOG(alert)) adw_message_dialog_set_extra_child(ADW_MESSAGE_DIALOG(alert), child);
}

// id has to be one of the response IDs given to alertDialog.
void setResponseEnabled(GtkWidget* alert, const char* id, bool enabled) {
#if ADW_CHECK_VERSION(1, 5, 0)
  if (ADW_IS_ALERT_DIALOG(alert)) {
    adw_alert_dialog_set_response_enabled(ADW_ALERT_DIALOG(alert), id, enabled);
    return;
  }
#endif
  if (ADW_IS_MESSAGE_DIALOG(alert)) adw_message_dialog_set_response_enabled(ADW_MESSAGE_DIALOG(alert), id, enabled);
}

// Returns at once; done runs later from the main loop, and only if a folder with a local path was
// chosen.
void chooseFolder(GtkWindow* parent, const std::string& title, const std::string& accept,
                  std::function<void(const std::string&)> done) {
#if GTK_CHECK_VERSION(4, 10, 0)
  using Fn = std::function<void(const std::string&)>;
  GtkFileDialog* fd = gtk_file_dialog_new();
  gtk_file_dialog_set_title(fd, title.c_str());
  gtk_file_dialog_set_accept_label(fd, accept.c_str());
  gtk_file_dialog_set_modal(fd, TRUE);
  gtk_file_dialog_select_folder(fd, parent, nullptr,
                                +[](GObject* src, GAsyncResult* res, gpointer p) {
                                  // Takes back the heap copy passed as user data, so it is freed
                                  // on each way out, a cancel included.
                                  std::unique_ptr<Fn> fn(static_cast<Fn*>(p));
                                  // Null on cancel as well as on failure; the null error argument
                                  // drops the difference.
                                  GFile* f = gtk_file_dialog_select_folder_finish(GTK_FILE_DIALOG(src), res, nullptr);
                                  std::string path;
                                  if (f) {
                                    // A location with no local path gives null here and is then
                                    // treated like a cancel.
                                    if (char* c = g_file_get_path(f)) {
                                      path = c;
                                      g_free(c);
                                    }
                                    g_object_unref(f);
                                  }
                                  if (!path.empty() && *fn) (*fn)(path);
                                  // Releases the reference from gtk_file_dialog_new, which had to
                                  // last until the result was fetched.
                                  g_object_unref(src);
                                },
                                new Fn(std::move(done)));
  return;
#endif
  GtkFileChooserNative* fc = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                         accept.c_str(), "Cancel");
  using F = std::function<void(const std::string&)>;
  g_signal_connect_data(fc, "response", G_CALLBACK(+[](GtkNativeDialog* n, int resp, Cb<F>* cb) {
                          std::string path;
                          // Any other response, such as Cancel or closing the chooser, leaves path
                          // empty, so done isn't called.
                          if (resp == GTK_RESPONSE_ACCEPT) {
                            GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(n));
                            if (f) {
                              if (char* p = g_file_get_path(f)) {
                                path = p;
                                g_free(p);
                              }
                              g_object_unref(f);
                            }
                          }
                          if (!path.empty() && cb->fn) cb->fn(path);
                          // The native chooser belongs to its creator and not to GTK, so the
                          // creation reference keeps it alive while shown and is dropped here,
                          // after the last use of n.
                          g_object_unref(n);
                        }),
                        new Cb<F>{std::move(done)}, Cb<F>::destroy, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
}

namespace {

// Returns a new reference that the caller must release, or null when there is no display. A launch
// works without a context too; it just can't pass on display details to the started program.
GAppLaunchContext* launchContext(GtkWindow* parent) {
  GdkDisplay* d = parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  return d ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(d)) : nullptr;
}

void launchDefault(GtkWindow* parent, const std::string& uri) {
  GAppLaunchContext* ctx = launchContext(parent);
  g_app_info_launch_default_for_uri_async(uri.c_str(), ctx, nullptr,
                                          +[](GObject*, GAsyncResult* res, gpointer) {
                                            // Collects the result to complete the async call, and
                                            // drops any error.
                                            g_app_info_launch_default_for_uri_finish(res, nullptr);
                                          },
                                          nullptr);
  if (ctx) g_object_unref(ctx);
}

std::string fileUri(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* u = g_file_get_uri(f);
  std::string out = u ? u : "";
  g_free(u);
  g_object_unref(f);
  return out;
}

}  // namespace

void launchPath(GtkWindow* parent, const std::string& path) {
#if GTK_CHECK_VERSION(4, 10, 0)
  GFile* f = g_file_new_for_path(path.c_str());
  GtkFileLauncher* l = gtk_file_launcher_new(f);
  // The launcher holds its own reference to the file. The launcher itself is released in the
  // callback, once the launch is finished.
  g_object_unref(f);
  gtk_file_launcher_launch(l, parent, nullptr,
                           +[](GObject* src, GAsyncResult* res, gpointer) {
                             gtk_file_launcher_launch_finish(GTK_FILE_LAUNCHER(src), res, nullptr);
                             g_object_unref(src);
                           },
                           nullptr);
  return;
#endif
  launchDefault(parent, fileUri(path));
}

void showInFolder(GtkWindow* parent, const std::string& path) {
#if GTK_CHECK_VERSION(4, 10, 0)
  // Selects the item through the portal or the file manager, as below.
  GFile* f = g_file_new_for_path(path.c_str());
  GtkFileLauncher* l = gtk_file_launcher_new(f);
  g_object_unref(f);
  gtk_file_launcher_open_containing_folder(l, parent, nullptr,
                                           +[](GObject* src, GAsyncResult* res, gpointer) {
                                             gtk_file_launcher_open_containing_folder_finish(GTK_FILE_LAUNCHER(src),
                                                                                             res, nullptr);
                                             g_object_unref(src);
                                           },
                                           nullptr);
  return;
#endif
  // The file manager selects the item; without one on the bus, the folder
  // that holds it opens instead.
  struct Ctx {
    GtkWindow* parent;
    std::string path;
  };
  auto* c = new Ctx{parent, path};
  // The window may close while the D-Bus call is pending; the weak pointer then sets c->parent to
  // null, which launchPath accepts. GObject stores the address of c->parent, so the Ctx lives on
  // the heap and must not move.
  if (parent) g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&c->parent));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    // Without a session bus there is no file manager to ask, so the folder opens at once: for
    // "/home/u/a.txt" that is "/home/u".
    char* dir = g_path_get_dirname(path.c_str());
    launchPath(parent, dir);
    g_free(dir);
    // Must come before the delete, or GObject would write null into freed memory when the window
    // goes away.
    if (c->parent) g_object_remove_weak_pointer(G_OBJECT(c->parent), reinterpret_cast<gpointer*>(&c->parent));
    delete c;
    return;
  }
  // The "^as" format reads a null-terminated array, hence the second entry. It copies the strings,
  // so u may go out of scope while the call is pending.
  const char* uris[] = {nullptr, nullptr};
  std::string u = fileUri(path);
  uris[0] = u.c_str();
  // Runs asynchronously with a limit of 5000 milliseconds, so a file manager that doesn't answer
  // ends as an error and takes the fallback in the callback.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         +[](GObject* src, GAsyncResult* res, gpointer p) {
                           auto* c = static_cast<Ctx*>(p);
                           GError* err = nullptr;
                           GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
                           if (r) g_variant_unref(r);
                           // Covers a missing file manager service, a refused call and a timeout
                           // alike.
                           if (err) {
                             char* dir = g_path_get_dirname(c->path.c_str());
                             launchPath(c->parent, dir);
                             g_free(dir);
                             g_error_free(err);
                           }
                           if (c->parent)
                             g_object_remove_weak_pointer(G_OBJECT(c->parent), reinterpret_cast<gpointer*>(&c->parent));
                           delete c;
                         },
                         c);
  // The pending call keeps the connection alive, so this reference can go before the reply
  // arrives.
  g_object_unref(bus);
}

// Takes a complete URI and passes it on as it stands, whereas launchPath starts from a file path.
void launchUri(GtkWindow* parent, const std::string& uri) {
#if GTK_CHECK_VERSION(4, 10, 0)
  GtkUriLauncher* l = gtk_uri_launcher_new(uri.c_str());
  gtk_uri_launcher_launch(l, parent, nullptr,
                          +[](GObject* src, GAsyncResult* res, gpointer) {
                            gtk_uri_launcher_launch_finish(GTK_URI_LAUNCHER(src), res, nullptr);
                            g_object_unref(src);
                          },
                          nullptr);
  return;
#endif
  launchDefault(parent, uri);
}

}  // namespace qm::gui::compat
