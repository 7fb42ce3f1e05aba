// The window over crafted snapshots: welcome or main, size and start page,
// the narrow layout, the recovered badge, polling, idle refreshes, the
// start-error window; each state rendered to gui-shots/.
#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

// The default style manager is shared by the whole process, so a forced scheme outlives the test
// that set it; callers that go dark switch back to light. The pump gives the main loop time to
// restyle the widgets before a shot is taken.
void forceColor(bool dark) {
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                     dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
  pump(std::chrono::milliseconds(150));
}

std::vector<std::string> rowTitles(GtkWidget* group) {
  // The rows of a preferences group, in the order they stand.
  std::vector<std::string> out;
  // Rows sit below the group's internal boxes, so the search goes down through the whole tree. It
  // stops at each row it finds, so rows nested inside an expander row are not listed. It is a
  // std::function because a lambda cannot call itself by name.
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
      if (ADW_IS_PREFERENCES_ROW(c)) {
        out.push_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(c)));
        continue;
      }
      walk(c);
    }
  };
  walk(group);
  return out;
}

TEST(Window, WelcomeUntilSignedInThenMainWithinOnePoll) {
  Gui g(fixture("signedout.json"));
  g.start();
  EXPECT_STREQ(g.topChild(), "welcome");
  EXPECT_TRUE(compat::bannerRevealed(g.win().welcome->removedBanner));
  EXPECT_TRUE(gtk_widget_get_visible(g.win().welcome->error));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g.win().welcome->error)), "The browser sign-in was cancelled.");
  forceColor(false);
  g.shot("welcome");
  forceColor(true);
  g.shot("welcome");
  forceColor(false);

  auto full = fixture("full.json");
  // Taken before the new snapshot is set, so that the later check for exactly one more proves a
  // single poll was enough.
  uint64_t before = g.app->st->snapshotsTaken();
  g.core.set(full);
  // One poll: the change signal wakes the poller, well before its 300 ms
  // refresh would.
  auto t0 = std::chrono::steady_clock::now();
  // The two seconds only keep a broken build from hanging; the time check on the next line is the
  // real bound.
  ASSERT_TRUE(waitFor([&] { return std::string(g.topChild()) == "main"; }, std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ(g.app->st->snapshotsTaken(), before + 1);

  auto& w = g.win();
  EXPECT_STREQ(g.pageChild(), "folders");
  EXPECT_EQ(rowTitles(w.folders->mine), (std::vector<std::string>{"Documents", "Music", "USB", "Notes"}));
  EXPECT_EQ(rowTitles(w.folders->others), (std::vector<std::string>{"Photos", "Misc"}));
  auto& docs = w.folders->mineRows.rows.at("0f1e2d3c4b5a6978");
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(docs.row)),
               "/home/ana/Documents\n10 files · 12.3 KB · also on ana-laptop and office");
  EXPECT_TRUE(gtk_widget_get_visible(docs.status.spinner));
  auto& usb = w.folders->mineRows.rows.at("1111222233334444");
  EXPECT_TRUE(gtk_widget_has_css_class(usb.status.dot, "problem"));
  EXPECT_TRUE(gtk_widget_has_css_class(usb.status.text, "problem"));
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(w.folders->otherRows.rows.at("ddddeeeeffff0000").row)),
               "On office · offline now");
  // This computer first, the rest by name without regard to case.
  EXPECT_EQ(rowTitles(w.devices->group),
            (std::vector<std::string>{"ana-desktop", "ana-laptop", "Office", "old-mac", "pixel"}));
  auto& me = w.devices->rows.rows.at("e75pq7edq2vhnjij");
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(me.row)), "Linux desktop · This computer");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(me.status.text)), "Not connected to the service");
  EXPECT_TRUE(gtk_widget_has_css_class(me.status.dot, "waiting"));
  // The icon's name is read from the data attached to the widget under "qm-icon", so the check
  // does not depend on what is drawn.
  EXPECT_STREQ(static_cast<const char*>(g_object_get_data(G_OBJECT(w.devices->rows.rows.at("d4e5f6g7h2j3k4m5").icon), "qm-icon")),
               "computer-laptop-symbolic");

  // The scheme is the outer loop, so the slower restyle happens twice and not once for each page.
  for (bool dark : {false, true}) {
    forceColor(dark);
    for (const char* page : {"folders", "devices", "recovered", "account"}) {
      w.show(page);
      pump(std::chrono::milliseconds(300));  // the stack's cross-fade
      g.shot(std::string("full-") + page);
    }
  }
  forceColor(false);
}

TEST(Window, EmptyStatesAndBadge) {
  Gui g(fixture("empty.json"));
  g.start();
  auto& w = g.win();
  EXPECT_STREQ(g.topChild(), "main");
  EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(w.folders->stack)), "empty");
  EXPECT_FALSE(gtk_widget_get_visible(w.recBadge));
  g.shot("empty-folders");
  w.show("recovered");
  pump(std::chrono::milliseconds(300));
  EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(w.recovered->stack)), "empty");
  g.shot("empty-recovered");

  // One offered folder alone switches the page to the list with only its group.
  auto s = fixture("empty.json");
  s.Available.push_back(fixture("full.json").Available[0]);
  g.core.set(s);
  ASSERT_TRUE(waitFor([&] { return std::string(gtk_stack_get_visible_child_name(GTK_STACK(w.folders->stack))) == "list"; },
                      std::chrono::seconds(2)));
  EXPECT_FALSE(gtk_widget_get_visible(w.folders->mine));
  EXPECT_TRUE(gtk_widget_get_visible(w.folders->others));

  // The order matters: the badge starts hidden, 12 must reveal it, 1500 must be shown in full
  // without a cap or separator, and 0 must hide it again. A null text skips the label check, since
  // a hidden badge's text is of no interest.
  struct {
    int64_t count;
    bool visible;
    const char* text;
  } badges[] = {{12, true, "12"}, {1500, true, "1500"}, {0, false, nullptr}};
  for (const auto& b : badges) {
    // The same snapshot is changed each round, so the offered folder stays in it and only the
    // count differs.
    s.Recovered = b.count;
    g.core.set(s);
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_visible(w.recBadge) == b.visible &&
                                     (!b.text || std::string(gtk_label_get_text(GTK_LABEL(w.recBadge))) == b.text); },
                        std::chrono::seconds(2)))
        << b.count;
  }
}

// Environment for one test (the binary may run several in one process).
struct Env {
  // Overwrites existing values. Only the name pointers are kept, not copies of the text, so names
  // must outlive the object; string literals do.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto& [k, v] : vars) {
      setenv(k, v, 1);
      names.push_back(k);
    }
  }
  // Removes the variables and does not bring back earlier values. A variable set again during the
  // test is removed too, as long as its name was in the list.
  ~Env() {
    for (auto* k : names) unsetenv(k);
  }
  std::vector<const char*> names;
};

TEST(Window, SizeAndStartPageFromEnvironment) {
  // Declared before the Gui so the variables are in place when the window is built, and stay until
  // after it is destroyed.
  Env env{{"QMP_SIZE", "1200x800"}, {"QMP_PAGE", "account"}};
  Gui g(fixture("full.json"));
  g.start();
  auto& w = g.win();
  // The surface gives the size the window really got, not the one it asked for.
  GdkSurface* surf = gtk_native_get_surface(GTK_NATIVE(w.window()));
  EXPECT_EQ(gdk_surface_get_width(surf), 1200);
  EXPECT_EQ(gdk_surface_get_height(surf), 800);
  EXPECT_STREQ(g.pageChild(), "account");
  EXPECT_EQ(w.split->contentTitle(), "Account");
  // The start page must also move the sidebar's selection: the account row is at index 3.
  EXPECT_EQ(gtk_list_box_get_selected_row(GTK_LIST_BOX(w.sidebar)), GTK_LIST_BOX_ROW(w.sidebarRows[3]));
  EXPECT_FALSE(w.split->collapsed());
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w.account->net)), "Offline");
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(w.account->netMap)), "Port 47782 opened on the router (UPnP).");
  adw_expander_row_set_expanded(ADW_EXPANDER_ROW(w.account->net), TRUE);
  pump(std::chrono::milliseconds(300));
  g.shot("account-expanded");

  int wd = 0, ht = 0;
  // A height that is not a number is reported as 0 while the width still counts, so the call
  // succeeds with 640 and 0. Env's destructor clears this value as well, because it goes by name.
  setenv("QMP_SIZE", "640xabc", 1);
  EXPECT_TRUE(sizeFromEnv(wd, ht));
  EXPECT_EQ(wd, 640);
  EXPECT_EQ(ht, 0);
}

TEST(Window, NarrowShowsTheSidebarAndNavigates) {
  Env env{{"QMP_SIZE", "400x700"}};
  Gui g(fixture("full.json"));
  g.start();
  auto& w = g.win();
  EXPECT_TRUE(w.split->collapsed());
  // When collapsed, the split view shows either the sidebar or the content. The narrow window has
  // to open on the sidebar, though it may take a moment to settle there.
  EXPECT_TRUE(waitFor([&] { return !w.split->showingContent(); }, std::chrono::seconds(1)));
  for (bool dark : {false, true}) {
    forceColor(dark);
    g.shot("narrow-sidebar");
  }
  forceColor(false);
  // Activating the row takes the same route as a user choosing it, so the handler that switches
  // the page and reveals the content is tested too. The page's name is "devices" while its title
  // reads "Computers".
  gtk_widget_activate(w.sidebarRows[1]);
  ASSERT_TRUE(waitFor([&] { return w.split->showingContent(); }, std::chrono::seconds(2)));
  EXPECT_STREQ(g.pageChild(), "devices");
  EXPECT_EQ(w.split->contentTitle(), "Computers");
  // Every page at this width, light and dark.
  for (GtkWidget* row : w.sidebarRows) {
    // Entries can be null, and those have no row to activate.
    if (!row) continue;
    gtk_widget_activate(row);
    ASSERT_TRUE(waitFor([&] { return w.split->showingContent(); }, std::chrono::seconds(2)));
    std::string page = g.pageChild();
    for (bool dark : {false, true}) {
      forceColor(dark);
      // Longer than the wait inside forceColor, so the slide from sidebar to content has ended
      // before the shot.
      pump(std::chrono::milliseconds(400));
      g.shot("narrow-" + page);
    }
  }
  forceColor(false);
}

TEST(Window, IdleRefreshesPaintNothingAndChangesKeepRows) {
  auto s = fixture("full.json");
  s.Folders[0].Status = "Up to date";  // no spinner: nothing animates
  Gui g(s);
  g.start();
  g.countFrames();
  pump(std::chrono::milliseconds(400));
  // The baseline is read after the start-up painting has died down. Any frame beyond it comes from
  // the refreshes that follow.
  int settled = g.frames();
  uint64_t taken = g.app->st->snapshotsTaken();
  // Unchanged snapshots, through both the change signal and the age refresh.
  for (int i = 0; i < 3; i++) {
    g.core.changed.notify();
    pump(std::chrono::milliseconds(150));
  }
  pump(std::chrono::milliseconds(400));
  // Three snapshots come from the three notifies, and at least one more from the 300 ms age
  // refresh during the final 400 ms pump. Together with the unchanged frame count, this shows that
  // snapshots were taken and compared but no widget was touched.
  EXPECT_GE(g.app->st->snapshotsTaken(), taken + 4);
  EXPECT_EQ(g.frames(), settled);

  auto& w = g.win();
  // The widget pointer is noted before the change, so that the later comparison can tell an
  // updated row from a rebuilt one.
  GtkWidget* row = w.folders->mineRows.rows.at("0f1e2d3c4b5a6978").row;
  s.Folders[0].Status = "Problem: disk full";
  g.core.set(s);
  // A reference into the map, so the wait below sees each update to the entry. It stays valid as
  // long as the key is not erased.
  auto& r = w.folders->mineRows.rows.at("0f1e2d3c4b5a6978");
  ASSERT_TRUE(waitFor([&] { return std::string(gtk_label_get_text(GTK_LABEL(r.status.text))) == "Problem: disk full"; },
                      std::chrono::seconds(2)));
  EXPECT_EQ(r.row, row);
  EXPECT_TRUE(gtk_widget_has_css_class(r.status.dot, "problem"));
  pump(std::chrono::milliseconds(100));
  // The counterpart of the idle check: a real change does paint, so the frame counter is known to
  // work.
  EXPECT_GT(g.frames(), settled);
}

TEST(Window, StartErrorWindow) {
  Gui g(fixture("signedout.json"));
  // The angle brackets are deliberate. If the message were parsed as Pango markup, "<unreadable>"
  // would be taken for a tag and the label's text would no longer match.
  g.openError = "config.json: permission denied <unreadable>";
  g.start(false);
  // The test activates the application itself and then waits for the error window. The main window
  // must not have been created at all.
  g_application_activate(G_APPLICATION(g.app->adw));
  ASSERT_TRUE(waitFor([&] { return g.app->errWin && gtk_widget_get_mapped(g.app->errWin); }, std::chrono::seconds(5)));
  EXPECT_EQ(g.app->win, nullptr);
  std::vector<std::string> texts;
  // Collects the text of every label in the tree, so the checks do not depend on how the window is
  // laid out.
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w)) texts.push_back(gtk_label_get_text(GTK_LABEL(w)));
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) walk(c);
  };
  walk(g.app->errWin);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Quillmere Could Not Start"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "config.json: permission denied <unreadable>"), texts.end());
  pump(std::chrono::milliseconds(100));
  EXPECT_EQ(gdk_surface_get_width(gtk_native_get_surface(GTK_NATIVE(g.app->errWin))), 480);
  g.shot("start-error");
}

}  // namespace
}  // namespace qm::gui::test
