/*
 * Builds the main window once and then keeps it matched to the state's snapshots. A top-level
 * stack holds the welcome screen and the main view, and the main view pairs a sidebar with a
 * second stack of four pages. Clicks, row selection and the start page all go through show, while
 * snapshots arrive through update, which picks the top-level screen, refreshes the badge and
 * passes the snapshot on to the pages. The GTK callbacks hold a raw pointer to the Window, so it
 * must outlive its widgets' signals and the state subscription. Closing only hides the window, so
 * later updates still find live widgets.
 */
#include "app/linux/window.h"

#include <cstdlib>
#include <functional>

namespace qm::gui {

// The position here is also the index into sidebarRows and the list box row index. Each name must
// equal the name its page is given in the pages stack, since show and the sidebar handlers look
// pages up by it.
const SidebarEntry kSidebar[4] = {
    {"folders", "Folders", "folder-symbolic"},
    {"devices", "Computers", "computer-symbolic"},
    {"recovered", "Recovered files", "document-revert-symbolic"},
    {"account", "Account", "avatar-default-symbolic"},
};

namespace {

// The whole string has to be a number from 0 to 100000: "1200" gives 1200, while "1200px", "-5"
// and "100001" all give 0.
int leadingInt(const std::string& s) {
  // A part that is not a number counts as 0.
  if (s.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // A non-zero *end means characters were left over after the digits. On overflow strtol returns
  // the largest or smallest long, so the range test catches that too, and the cast to int cannot
  // lose anything.
  if (*end != 0 || v < 0 || v > 100000) return 0;
  return static_cast<int>(v);
}

// Gives -1 for an unknown name, which show takes as a request to ignore.
int entryIndex(const std::string& name) {
  for (int i = 0; i < 4; i++)
    if (name == kSidebar[i].name) return i;
  return -1;
}

}  // namespace

// Leaves w and h untouched when the variable is unset, so the caller's defaults stand. "1200x800"
// gives 1200 and 800; "1200" has no x, so w is 1200 and h is 0.
bool sizeFromEnv(int& w, int& h) {
  const char* v = std::getenv("QMP_SIZE");
  if (!v) return false;
  std::string s = v;
  auto x = s.find('x');
  w = leadingInt(s.substr(0, x));
  h = x == std::string::npos ? 0 : leadingInt(s.substr(x + 1));
  return true;
}

// The order matters: buildMain creates the pages that the scroller naming, the actions and update
// all use, and update must run before show so that signedIn is right when the side of a narrow
// window is chosen.
std::unique_ptr<Window> Window::create(WindowHost h) {
  std::unique_ptr<Window> self(new Window(std::move(h)));
  Window* w = self.get();
  w->win = adw_application_window_new(w->host.app);
  w->parent = GTK_WINDOW(w->win);
  gtk_window_set_title(GTK_WINDOW(w->win), "Quillmere");
  gtk_window_set_icon_name(GTK_WINDOW(w->win), "app.quillmere.Quillmere");
  int width = 900, height = 720;
  sizeFromEnv(width, height);
  gtk_window_set_default_size(GTK_WINDOW(w->win), width, height);
  gtk_widget_set_size_request(w->win, 360, 400);

  w->toasts = adw_toast_overlay_new();
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(w->win), w->toasts);
  w->top = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(w->top), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(w->toasts), w->top);
  w->welcome = std::make_unique<WelcomePage>();
  gtk_stack_add_named(GTK_STACK(w->top), w->welcome->root, "welcome");
  gtk_stack_add_named(GTK_STACK(w->top), w->buildMain(), "main");

  // A scroll area takes the focus when nothing inside it can, so that the
  // keyboard can scroll it; a screen reader then needs it named.
  std::function<void(GtkWidget*, std::string)> nameScrollers = [&](GtkWidget* x, std::string title) {
    // A status page's own title replaces the inherited one for everything below it. The title is
    // passed by value, so siblings keep the name they inherited.
    if (ADW_IS_STATUS_PAGE(x) && adw_status_page_get_title(ADW_STATUS_PAGE(x)))
      title = adw_status_page_get_title(ADW_STATUS_PAGE(x));
    if (GTK_IS_SCROLLED_WINDOW(x) && !title.empty())
      gtk_accessible_update_property(GTK_ACCESSIBLE(x), GTK_ACCESSIBLE_PROPERTY_LABEL, title.c_str(), -1);
    for (GtkWidget* c = gtk_widget_get_first_child(x); c; c = gtk_widget_get_next_sibling(c)) nameScrollers(c, title);
  };
  nameScrollers(w->welcome->root, "Welcome");
  // This walks the widget tree once, as it stands now; a scroll area added later gets no name from
  // here.
  for (const auto& e : kSidebar)
    nameScrollers(gtk_stack_get_child_by_name(GTK_STACK(w->pages), e.name), e.title);

  w->addPageActions();
  g_signal_connect(w->win, "notify::is-active", G_CALLBACK(+[](GtkWindow* win, GParamSpec*, Window* self) {
                     // The property notifies on losing focus as well as gaining it; only the gain
                     // is passed on.
                     if (gtk_window_is_active(win)) self->folders->windowActive();
                   }),
                   w);

  compat::addMaxWidthBreakpoint(GTK_WINDOW(w->win), 560, [w](bool narrow) { w->split->setCollapsed(narrow); });
  g_signal_connect(w->win, "close-request", G_CALLBACK(onClose), w);

  w->host.st->subscribe([w] { w->update(); });
  w->update();
  const char* page = std::getenv("QMP_PAGE");
  // An unknown name changes nothing, which leaves the stack on the page added first, folders.
  w->show(page ? page : "folders");
  // show has just brought the content forward, which in a collapsed window would cover the
  // sidebar.
  if (w->signedIn && w->split->collapsed()) w->split->showContent(false);
  // The leaflet settles on a side at its first allocation; step back to the
  // sidebar once the window is up if a narrow window was asked to.
  g_signal_connect(w->win, "map", G_CALLBACK(+[](GtkWidget*, Window* self) {
                     // Closing hides the window, so it maps again each time it is brought back.
                     // Without this flag every reopening of a narrow window would drop the page
                     // the user had left open.
                     if (self->sidebarFirst) return;
                     self->sidebarFirst = true;
                     g_timeout_add(50, +[](gpointer p) -> gboolean {
                       auto* self = static_cast<Window*>(p);
                       // Tested when the timer fires rather than when it is set, because the
                       // sign-in state or the width may have changed in between.
                       if (self->signedIn && self->split->collapsed()) self->split->showContent(false);
                       return G_SOURCE_REMOVE;
                     }, self);
                   }),
                   w);
  return self;
}

// Builds the sidebar first, then the pages, then the split view that joins them, and returns the
// split view's widget for the top stack. It also binds the welcome page, because that page shares
// the same PageHost.
GtkWidget* Window::buildMain() {
  GMenu* menu = g_menu_new();
  GMenu* s1 = g_menu_new();
  g_menu_append(s1, "About Quillmere", "app.about");
  GMenu* s2 = g_menu_new();
  g_menu_append(s2, "Quit", "app.quit");
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(s1));
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(s2));
  // The parent menu holds its own references to the sections, so the local ones are dropped here;
  // the same goes for menu once the button has it.
  g_object_unref(s1);
  g_object_unref(s2);
  GtkWidget* menuBtn = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menuBtn), "open-menu-symbolic");
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuBtn), G_MENU_MODEL(menu));
  gtk_menu_button_set_primary(GTK_MENU_BUTTON(menuBtn), TRUE);
  gtk_widget_set_tooltip_text(menuBtn, "Main menu");
  gtk_accessible_update_property(GTK_ACCESSIBLE(menuBtn), GTK_ACCESSIBLE_PROPERTY_LABEL, "Main menu", -1);
  g_object_unref(menu);
  GtkWidget* hb = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(hb), adw_window_title_new("Quillmere", nullptr));
  adw_header_bar_pack_end(ADW_HEADER_BAR(hb), menuBtn);

  sidebar = gtk_list_box_new();
  gtk_widget_add_css_class(sidebar, "navigation-sidebar");
  for (int i = 0; i < 4; i++) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_append(GTK_BOX(box), gtk_image_new_from_icon_name(kSidebar[i].icon));
    GtkWidget* t = gtk_label_new(kSidebar[i].title);
    gtk_label_set_xalign(GTK_LABEL(t), 0);
    gtk_widget_set_hexpand(t, TRUE);
    gtk_box_append(GTK_BOX(box), t);
    // Only this row gets a badge. It starts hidden, and update shows it when the count is above
    // zero.
    if (std::string(kSidebar[i].name) == "recovered") {
      recBadge = gtk_label_new("");
      gtk_widget_add_css_class(recBadge, "sidebar-badge");
      gtk_widget_set_valign(recBadge, GTK_ALIGN_CENTER);
      gtk_widget_set_visible(recBadge, FALSE);
      gtk_box_append(GTK_BOX(box), recBadge);
    }
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    // A row is not named after the label it holds.
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL, kSidebar[i].title, -1);
    sidebarRows[i] = row;
    gtk_list_box_append(GTK_LIST_BOX(sidebar), row);
  }
  // Activation also fires for the row that is already selected. In a collapsed window that is how
  // choosing the current page again brings its content forward, which the selection handler below
  // declines to do.
  g_signal_connect(sidebar, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, Window* self) {
                     int i = gtk_list_box_row_get_index(row);
                     if (i >= 0 && i < 4) self->show(kSidebar[i].name);
                   }),
                   this);
  // The list box re-selects its current row when it takes the focus (as the
  // window maps); that is no navigation and must not leave a narrow window's
  // sidebar. Only a selection of another page navigates.
  g_signal_connect(sidebar, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, Window* self) {
                     if (!row) return;
                     int i = gtk_list_box_row_get_index(row);
                     if (i < 0 || i >= 4) return;
                     // This also ends the loop with show: show switches the stack before it
                     // selects the row, so the selection it causes finds the page already visible
                     // and stops here.
                     if (g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(self->pages)), kSidebar[i].name) == 0) return;
                     self->show(kSidebar[i].name);
                   }),
                   this);
  // The sidebar is one Tab stop, its rows reached with the arrows: a list
  // box moves Tab from row to row, and each row selected opens its page, so
  // Tab could never reach the content of any page but the last.
  GtkEventController* keys = gtk_event_controller_key_new();
  // In the capture phase this runs before the rows and the list box handle Tab themselves.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  // The handler's user data is already the Window, so the header bar travels on the controller.
  g_object_set_data(G_OBJECT(keys), "qm-header", hb);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey* c, guint key, guint, GdkModifierType mods, Window* self) -> gboolean {
                     // Shift+Tab can arrive either as its own key, ISO_Left_Tab, or as Tab with
                     // the shift modifier.
                     bool back = key == GDK_KEY_ISO_Left_Tab || (key == GDK_KEY_Tab && (mods & GDK_SHIFT_MASK));
                     if (key != GDK_KEY_Tab && key != GDK_KEY_KP_Tab && key != GDK_KEY_ISO_Left_Tab) return FALSE;
                     auto* header = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(c), "qm-header"));
                     if (back) return gtk_widget_child_focus(header, GTK_DIR_TAB_BACKWARD);
                     GtkWidget* content = self->split->contentPage();
                     // In a collapsed window the content may not be mapped, and a page may have
                     // nothing to focus; in both cases focus goes on to the sidebar's header
                     // instead.
                     if (gtk_widget_get_mapped(content) && gtk_widget_child_focus(content, GTK_DIR_TAB_FORWARD)) return TRUE;
                     return gtk_widget_child_focus(header, GTK_DIR_TAB_FORWARD);
                   }),
                   this);
  gtk_widget_add_controller(sidebar, keys);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), sidebar);
  GtkWidget* side = compat::toolbarView(hb, scroll);

  PageHost ph;
  // Pages get the address of the member, not the window itself, so it is valid only as long as
  // this Window lives.
  ph.parent = &parent;
  ph.st = host.st;
  ph.ops = CoreOps::forApp(host.st->core());
  // The replacement goes in before any page is handed ph, so none starts with the default.
  if (host.recovered) ph.ops->recovered = host.recovered;
  ph.toast = [this](const std::string& text, const std::string& button, std::function<void()> action) {
    toast(text, button, std::move(action));
  };
  welcome->bind(ph);
  folders = std::make_unique<FoldersPage>(ph);
  devices = std::make_unique<DevicesPage>(ph);
  recovered = std::make_unique<RecoveredPage>(ph);
  account = std::make_unique<AccountPage>();
  account->bind(ph, host.prefs, nullptr);
  pages = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(pages), folders->root, "folders");
  gtk_stack_add_named(GTK_STACK(pages), devices->root, "devices");
  gtk_stack_add_named(GTK_STACK(pages), recovered->root, "recovered");
  gtk_stack_add_named(GTK_STACK(pages), account->root, "account");
  // The title matches the page the stack shows first. show sets a title only when it switches
  // pages, so opening on folders relies on this one.
  split = std::make_unique<compat::SplitView>(side, "Quillmere", pages, "Folders");
  // The button belongs to the folders page but sits in the header shared by all four, which is why
  // show has to hide it for the others.
  adw_header_bar_pack_start(ADW_HEADER_BAR(split->contentHeader()), folders->addButton);
  return split->widget();
}

// Safe to repeat for the current page: the switch, the title and the reload are skipped, but the
// button, the selection and the visible side are still brought into line.
void Window::show(const std::string& name) {
  int i = entryIndex(name);
  if (i < 0) return;
  if (g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(pages)), name.c_str()) != 0) {
    gtk_stack_set_visible_child_name(GTK_STACK(pages), name.c_str());
    split->setContentTitle(kSidebar[i].title);
    if (name == "recovered") recovered->reload();
  }
  setVisible(folders->addButton, name == "folders");
  // Must come after the stack switch, or the row-selected handler would see another page still
  // visible and call show again.
  if (gtk_list_box_get_selected_row(GTK_LIST_BOX(sidebar)) != GTK_LIST_BOX_ROW(sidebarRows[i]))
    gtk_list_box_select_row(GTK_LIST_BOX(sidebar), GTK_LIST_BOX_ROW(sidebarRows[i]));
  split->showContent(true);
}

// Runs for each state notification and once from create. Every page gets the snapshot, hidden ones
// included, so show can switch without refreshing them first.
void Window::update() {
  const auto& s = host.st->snap();
  // Besides a change of sign-in state, this covers the first run, where signedIn is still false
  // and the stack may not be on the matching screen.
  if (s.SignedIn != signedIn || gtk_stack_get_visible_child(GTK_STACK(top)) == nullptr ||
      g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(top)), signedIn ? "main" : "welcome") != 0) {
    signedIn = s.SignedIn;
    setStackChild(top, signedIn ? "main" : "welcome");
  }
  if (s.Recovered > 0) {
    setText(recBadge, std::to_string(s.Recovered));
    std::string spoken = s.Recovered == 1 ? "1 recovered file" : std::to_string(s.Recovered) + " recovered files";
    // The last spoken text is kept on the label itself, so the accessible name is updated only
    // when it differs. A count of 1 reads "1 recovered file", 3 reads "3 recovered files".
    if (g_strcmp0(static_cast<const char*>(g_object_get_data(G_OBJECT(recBadge), "qm-spoken")), spoken.c_str()) != 0) {
      g_object_set_data_full(G_OBJECT(recBadge), "qm-spoken", g_strdup(spoken.c_str()), g_free);
      gtk_accessible_update_property(GTK_ACCESSIBLE(recBadge), GTK_ACCESSIBLE_PROPERTY_LABEL, spoken.c_str(), -1);
    }
    setVisible(recBadge, true);
  } else {
    setVisible(recBadge, false);
  }
  welcome->update(s);
  folders->update(s);
  devices->update(s);
  // The list is reloaded only when the count differs. A change that keeps the count, such as one
  // copy removed and another added, is picked up when show next switches to the page.
  if (s.Recovered != recovered->count) recovered->reload();
  account->update(s);
}

void Window::toast(const std::string& text) { toast(text, "", nullptr); }

void Window::toast(const std::string& text, const std::string& button, std::function<void()> action) {
  AdwToast* t = adw_toast_new("");
  // Titles are markup by default: set the text literally.
  char* esc = g_markup_escape_text(text.c_str(), -1);
  adw_toast_set_title(t, esc);
  g_free(esc);
  // With an empty button text the action is dropped and never runs.
  if (!button.empty()) {
    adw_toast_set_button_label(t, button.c_str());
    using Fn = std::function<void()>;
    // The action moves to the heap because a C callback can carry only a pointer. GLib calls the
    // delete function when the handler goes away with the toast, whether or not the button was
    // pressed.
    g_signal_connect_data(t, "button-clicked", G_CALLBACK(+[](AdwToast*, Fn* fn) {
                            if (*fn) (*fn)();
                          }),
                          new Fn(std::move(action)), +[](gpointer p, GClosure*) { delete static_cast<Fn*>(p); },
                          GConnectFlags(0));
  }
  lastToast = t;
  g_object_add_weak_pointer(G_OBJECT(t), reinterpret_cast<gpointer*>(&lastToast));
  // The overlay takes over the reference from adw_toast_new, so t must not be unreferenced here.
  adw_toast_overlay_add_toast(ADW_TOAST_OVERLAY(toasts), t);
}

// Registers the actions on the window, so menus reach them with the "win." prefix, as in
// "win.open-folder". The pages must already exist by the time one is activated.
void Window::addPageActions() {
  // Each takes a string: a folder ID, a device ID or a copy's path.
  struct Def {
    const char* name;
    void (*run)(Window*, const std::string&);
  };
  static const Def defs[] = {
      {"open-folder", [](Window* w, const std::string& id) { w->folders->openFolder(id); }},
      {"stop-folder", [](Window* w, const std::string& id) { w->folders->stopFolder(id); }},
      {"remove-device", [](Window* w, const std::string& id) { w->devices->remove(id); }},
      {"show-recovered", [](Window* w, const std::string& p) { w->recovered->show(p); }},
      {"delete-recovered", [](Window* w, const std::string& p) { w->recovered->remove(p); }},
  };
  for (const auto& d : defs) {
    GSimpleAction* a = g_simple_action_new(d.name, G_VARIANT_TYPE_STRING);
    // One handler serves all the actions; the function to run is stored on each action and cast
    // back to exactly the same type before the call.
    g_object_set_data(G_OBJECT(a), "qm-run", reinterpret_cast<gpointer>(d.run));
    g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant* v, Window* self) {
                       auto run = reinterpret_cast<void (*)(Window*, const std::string&)>(
                           g_object_get_data(G_OBJECT(a), "qm-run"));
                       if (v && run) run(self, g_variant_get_string(v, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(win), G_ACTION(a));
    g_object_unref(a);
  }
}

// Shows the notice once per saved preferences, and not at all without preferences. The flag is
// saved before the notification is sent, so a later close or restart does not repeat it.
void Window::noticeBackground() {
  if (!host.prefs || host.prefs->backgroundNoticed) return;
  host.prefs->backgroundNoticed = true;
  host.prefs->save();
  GNotification* n = g_notification_new("Quillmere is still syncing");
  g_notification_set_body(n, "Open Quillmere from your apps to see it again. To stop syncing, choose Quit in its main menu.");
  g_application_send_notification(G_APPLICATION(host.app), "background", n);
  g_object_unref(n);
}

// Both branches return TRUE, which stops GTK from destroying the window. The sign-in state is read
// from the current snapshot rather than from signedIn, which only follows at the next update.
gboolean Window::onClose(GtkWindow*, Window* self) {
  if (!self->host.st->snap().SignedIn) {
    // Kept (hidden) until the process ends: updates already posted to the
    // loop still reach it while the application quits.
    gtk_widget_set_visible(self->win, FALSE);
    if (self->host.quit) self->host.quit();
    return TRUE;
  }
  gtk_widget_set_visible(self->win, FALSE);
  self->noticeBackground();
  return TRUE;
}

// Stands alone, with no Window or State behind it, so it works when neither could be set up. The
// toolkit owns the returned window; the caller only borrows it.
GtkWidget* showStartError(GtkApplication* app, const std::string& error) {
  GtkWidget* w = adw_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(w), "Quillmere");
  gtk_window_set_default_size(GTK_WINDOW(w), 480, 360);
  GtkWidget* hb = adw_header_bar_new();
  GtkWidget* page = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(page), "dialog-error-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(page), "Quillmere Could Not Start");
  // The description is markup: show the error's text literally.
  char* esc = g_markup_escape_text(error.c_str(), -1);
  adw_status_page_set_description(ADW_STATUS_PAGE(page), esc);
  g_free(esc);
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(w), compat::toolbarView(hb, page));
  g_signal_connect(w, "close-request", G_CALLBACK(+[](GtkWindow* w, gpointer) -> gboolean {
                     g_application_quit(G_APPLICATION(gtk_window_get_application(w)));
                     // Unlike the main window's handler, this lets the default close go ahead and
                     // destroy the window.
                     return FALSE;
                   }),
                   nullptr);
  gtk_window_present(GTK_WINDOW(w));
  return w;
}

}  // namespace qm::gui
