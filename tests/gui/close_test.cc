// The close rule: signed in, closing hides the window and says once, ever,
// that syncing goes on; signed out, closing quits.
#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

TEST(Close, SignedInHidesAndNoticesOnceAcrossRestarts) {
  FakeNotifications server;
  qm::test::Sandbox data;
  Options o;
  o.dataDir = data.path();
  {
    Gui g(fixture("full.json"), o);
    g.start();
    GtkWindow* w = g.win().window();
    gtk_window_close(w);
    ASSERT_TRUE(waitFor([&] { return !server.shown.empty(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
    EXPECT_EQ(g.app->win->window(), w);  // hidden, not destroyed
    EXPECT_EQ(server.shown[0].summary, "Quillmere is still syncing");
    EXPECT_EQ(server.shown[0].body,
              "Open Quillmere from your apps to see it again. To stop syncing, choose Quit in its main menu.");

    // Opening from the apps again shows the same window; a second close says nothing.
    g_application_activate(G_APPLICATION(g.app->adw));
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }, std::chrono::seconds(5)));
    gtk_window_close(w);
    pump(std::chrono::milliseconds(500));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
    EXPECT_EQ(server.shown.size(), 1u);
  }
  auto saved = parseJson(data.read("linux-ui.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["background_noticed"], true);

  // A restart over the same data directory remembers it.
  Gui again(fixture("full.json"), o);
  again.start();
  EXPECT_TRUE(again.app->prefs.backgroundNoticed);
  gtk_window_close(again.win().window());
  pump(std::chrono::milliseconds(500));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(again.win().window())));
  EXPECT_EQ(server.shown.size(), 1u);
}

TEST(Close, SignedOutQuits) {
  FakeNotifications server;
  Gui g(fixture("signedout.json"));
  GtkWindow* shown = nullptr;
  EXPECT_TRUE(g.runUntilQuit([&] {
    shown = g.win().window();
    gtk_window_close(shown);
  }, std::chrono::seconds(10)));
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(server.shown.empty());
  EXPECT_FALSE(g.app->prefs.backgroundNoticed);
}

}  // namespace
}  // namespace qm::gui::test
