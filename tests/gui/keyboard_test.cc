// The main window from the keyboard alone, through the X server: Tab goes
// round every control of each page, F10 opens the main menu, Ctrl+W closes
// the window and Ctrl+Q quits.
#include <map>
#include <set>

#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

std::string describe(GtkWidget* w) {
  std::string d = G_OBJECT_TYPE_NAME(w);
  if (ADW_IS_PREFERENCES_ROW(w)) d += " '" + std::string(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w))) + "'";
  if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) d += " '" + std::string(gtk_button_get_label(GTK_BUTTON(w))) + "'";
  if (GTK_IS_BUTTON(w) && gtk_button_get_icon_name(GTK_BUTTON(w))) d += " [" + std::string(gtk_button_get_icon_name(GTK_BUTTON(w))) + "]";
  if (const char* t = gtk_widget_get_tooltip_text(w)) d += " (" + std::string(t) + ")";
  for (GtkWidget* p = gtk_widget_get_parent(w); p; p = gtk_widget_get_parent(p)) d += std::string(" < ") + G_OBJECT_TYPE_NAME(p);
  return d;
}

bool hasFocusableInside(GtkWidget* w) {
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
    if (!gtk_widget_get_mapped(c)) continue;
    if ((gtk_widget_get_focusable(c) && gtk_widget_is_sensitive(c)) || hasFocusableInside(c)) return true;
  }
  return false;
}

// Every control a person could operate: shown, focusable and sensitive, and
// not a container that hands the focus on to what it holds.
void controls(GtkWidget* w, std::vector<GtkWidget*>& out) {
  // can-focus off (the window's own title-bar buttons) keeps a whole
  // branch out of keyboard focus.
  if (!gtk_widget_get_mapped(w) || !gtk_widget_get_child_visible(w) || !gtk_widget_get_can_focus(w)) return;
  if (gtk_widget_get_focusable(w) && gtk_widget_is_sensitive(w) && !hasFocusableInside(w)) out.push_back(w);
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) controls(c, out);
}

GtkWidget* findMenuButton(GtkWidget* w) {
  if (GTK_IS_MENU_BUTTON(w) && g_strcmp0(gtk_widget_get_tooltip_text(w), "Main menu") == 0) return w;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
    if (GtkWidget* m = findMenuButton(c)) return m;
  return nullptr;
}

TEST(Keyboard, TabGoesRoundEveryControlOfEachPage) {
  Gui g(fixture("full.json"));
  g.start();
  auto& w = g.win();
  GtkWidget* root = GTK_WIDGET(w.window());
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(kSidebar[i].name);
    w.show(kSidebar[i].name);
    pump(std::chrono::milliseconds(300));
    GtkWidget* first = w.sidebarRows[i];
    gtk_widget_grab_focus(first);
    pump(std::chrono::milliseconds(50));
    ASSERT_EQ(gtk_root_get_focus(GTK_ROOT(root)), first);
    std::set<GtkWidget*> reached{first};
    bool round = false;
    for (int n = 0; n < 80 && !round; n++) {
      g.key(kTab);
      GtkWidget* f = gtk_root_get_focus(GTK_ROOT(root));
      ASSERT_NE(f, nullptr) << "focus lost after " << n + 1 << " Tabs";
      round = f == first;
      reached.insert(f);
    }
    EXPECT_TRUE(round) << "Tab never came back to the sidebar";
    EXPECT_STREQ(g.pageChild(), kSidebar[i].name) << "Tab changed the page";
    std::vector<GtkWidget*> all;
    controls(root, all);
    EXPECT_GT(all.size(), 2u);
    for (GtkWidget* c : all) {
      // The other sidebar rows are the arrows' to reach.
      if (std::find(std::begin(w.sidebarRows), std::end(w.sidebarRows), c) != std::end(w.sidebarRows)) continue;
      if (!reached.count(c)) ADD_FAILURE() << "Tab never reached " << describe(c);
    }
    if (i < 3) {
      g.key(kDown);
      EXPECT_TRUE(waitFor([&] { return gtk_root_get_focus(GTK_ROOT(root)) == w.sidebarRows[i + 1]; }, std::chrono::seconds(1)))
          << describe(gtk_root_get_focus(GTK_ROOT(root)));
      EXPECT_TRUE(waitFor([&] { return std::string(g.pageChild()) == kSidebar[i + 1].name; }, std::chrono::seconds(1)));
    }
  }
}

TEST(Keyboard, F10OpensTheMainMenuAndCtrlWCloses) {
  FakeNotifications server;
  Gui g(fixture("full.json"));
  g.start();
  GtkWidget* menu = findMenuButton(GTK_WIDGET(g.win().window()));
  ASSERT_NE(menu, nullptr);
  GtkPopover* pop = gtk_menu_button_get_popover(GTK_MENU_BUTTON(menu));
  ASSERT_NE(pop, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(pop)));
  g.key(kF10);
  EXPECT_TRUE(waitFor([&] { return gtk_widget_get_mapped(GTK_WIDGET(pop)); }, std::chrono::seconds(2)));
  g.key(kEscape);
  EXPECT_TRUE(waitFor([&] { return !gtk_widget_get_visible(GTK_WIDGET(pop)); }, std::chrono::seconds(2)));

  // Signed in, Ctrl+W is the close button: the window hides, syncing goes on.
  g.key(kKeyW, {kControl});
  EXPECT_TRUE(waitFor([&] { return !gtk_widget_get_visible(GTK_WIDGET(g.win().window())); }, std::chrono::seconds(2)));
  EXPECT_TRUE(waitFor([&] { return server.shown.size() == 1; }, std::chrono::seconds(2)));
}

TEST(Keyboard, CtrlQQuits) {
  FakeNotifications server;
  Gui g(fixture("full.json"));
  EXPECT_TRUE(g.runUntilQuit([] { Gui::sendKey(kKeyQ, {kControl}); }, std::chrono::seconds(10)));
  EXPECT_TRUE(server.shown.empty());
}

}  // namespace
}  // namespace qm::gui::test
