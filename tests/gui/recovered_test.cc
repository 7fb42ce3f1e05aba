// The recovered files page: rows and places, restore with its toast and
// "Show" reaching the file manager on the bus, a refused restore, deleting
// a copy and the empty bin.
#include "app/linux/recovered_page.h"
#include "app/linux/format.h"
#include "tests/gui/harness.h"
#include "tests/gui/testdata/dialogs.h"

namespace qm::gui::test {
namespace {

RecoveredFile copy(const std::string& path, const std::string& folder, const std::string& rel, int64_t when,
                   int64_t size) {
  RecoveredFile f;
  f.Path = path;
  f.Folder = folder;
  f.Rel = rel;
  // The part after the last slash: in "Photos/2024/x.jpg" that slash is at 11, so the name starts
  // at 12 and is "x.jpg". Without a slash, as in "top.txt", the whole string is the name.
  f.Name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  f.When = when;
  f.Size = size;
  return f;
}

TEST(Recovered, PlacesRestoreShowAndDelete) {
  // Read once, so that the copies and the expected subtitle share the same time. 86'400'000 ms is
  // one day, which puts the second copy at yesterday.
  int64_t now = nowMs();
  std::vector<RecoveredFile> bin = {copy("/bin/1", "Pictures", "Photos/2024/x.jpg", now, 2'300'000),
                                    copy("/bin/2", "Pictures", "top.txt", now - 86'400'000, 10),
                                    copy("/bin/3", "Notes", "./a.md", now, 1500)};
  // Guards bin, which the callbacks given to the page and the test body both use. list returns a
  // copy, so the page never holds a reference into it.
  std::mutex mu;
  auto list = [&] {
    std::lock_guard l(mu);
    return bin;
  };
  qm::Snapshot s;
  s.SignedIn = true;
  s.Recovered = 3;
  Gui g(s);
  g.start();
  auto& w = g.win();
  auto& p = *w.recovered;
  // Set before the page is shown, because showing it reads the list.
  p.host.ops->recovered = list;
  w.show("recovered");
  // The page keeps the order it was given and does not sort by time: /bin/3 is newer than /bin/2
  // but stays last.
  ASSERT_EQ(p.rows.order, (std::vector<std::string>{"/bin/1", "/bin/2", "/bin/3"}));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w.recBadge)), "3");
  auto subtitle = [&](const char* path) {
    return std::string(adw_action_row_get_subtitle(ADW_ACTION_ROW(p.rows.rows.at(path))));
  };
  EXPECT_EQ(subtitle("/bin/1"), "Pictures › Photos › 2024 · " + when(now) + " · 2.3 MB");
  EXPECT_EQ(subtitle("/bin/1").rfind("Pictures › Photos › 2024 · today ", 0), 0u);
  EXPECT_EQ(subtitle("/bin/2").rfind("Pictures · yesterday ", 0), 0u);
  // The last 8 characters, which is the length of "10 bytes".
  EXPECT_EQ(subtitle("/bin/2").substr(subtitle("/bin/2").size() - 8), "10 bytes");
  // The "." in "./a.md" is not shown as a place: the folder name is followed directly by the time.
  EXPECT_EQ(subtitle("/bin/3").rfind("Notes · today", 0), 0u);
  for (bool dark : {false, true}) {
    forceColor(dark);
    pump(std::chrono::milliseconds(300));
    g.shot("list");
  }
  forceColor(false);

  // Has to exist before "Show" is clicked, since it records the request that the click sends.
  FakeFileManager fm;
  // Restore: the copy goes back, the toast's "Show" selects the file.
  std::string restoredTo = g.data.sub("Pictures/Photos/2024/x.jpg");
  // Accepts only /bin/1, which is first in bin until it is restored, so erasing the first entry
  // removes the right one. Any other path is refused, which the second restore below relies on.
  p.host.ops->restoreRecovered = [&](const std::string& path) -> Result<std::string> {
    std::lock_guard l(mu);
    if (path != "/bin/1") return fail("not a recovered file");
    bin.erase(bin.begin());
    return restoredTo;
  };
  // The badge takes its number from the snapshot and the rows come from ops->recovered. Nothing in
  // the fake links the two, so the test changes both.
  s.Recovered = 2;
  g.core.set(s);
  // The Restore button is found by its label: a plain walk.
  std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* x) -> GtkWidget* {
    if (GTK_IS_BUTTON(x) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(x)), "Restore") == 0) return x;
    for (GtkWidget* c = gtk_widget_get_first_child(x); c; c = gtk_widget_get_next_sibling(c))
      if (GtkWidget* b = find(c)) return b;
    return nullptr;
  };
  if (p.rows.rows.count("/bin/1")) {
    GtkWidget* restore = find(p.rows.rows.at("/bin/1"));
    ASSERT_NE(restore, nullptr);
    gtk_widget_activate(restore);
  }
  ASSERT_TRUE(waitFor([&] { return p.rows.rows.count("/bin/1") == 0 && w.lastToast; }, std::chrono::seconds(3)));
  EXPECT_STREQ(adw_toast_get_title(w.lastToast), "Restored “x.jpg”");
  EXPECT_STREQ(adw_toast_get_button_label(w.lastToast), "Show");
  ASSERT_TRUE(waitFor([&] { return std::string(gtk_label_get_text(GTK_LABEL(w.recBadge))) == "2"; },
                      std::chrono::seconds(2)));
  pump(std::chrono::milliseconds(300));
  g.shot("restored");
  g_signal_emit_by_name(w.lastToast, "button-clicked");
  ASSERT_TRUE(waitFor([&] { return !fm.shown.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(fm.shown[0], "ShowItems file://" + restoredTo);

  // A refused restore: the core's text, and the list is read again.
  {
    // The page still shows a row for /bin/2 while the list now says /bin/gone, so seeing /bin/gone
    // afterwards proves that the list was read again. The lock has its own block because the
    // callbacks take it too.
    std::lock_guard l(mu);
    bin[0].Path = "/bin/gone";
  }
  GtkWidget* restore2 = find(p.rows.rows.at("/bin/2"));
  ASSERT_NE(restore2, nullptr);
  gtk_widget_activate(restore2);
  auto* refused = waitDialog("File not restored");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(dialogBody(refused), "not a recovered file");
  EXPECT_EQ(p.rows.order, (std::vector<std::string>{"/bin/gone", "/bin/3"}));
  answer(refused, "ok");

  // Delete now, twice: an empty bin says so and the badge goes.
  p.host.ops->deleteRecovered = [&](const std::string& path) -> Status {
    std::lock_guard l(mu);
    std::erase_if(bin, [&](const RecoveredFile& f) { return f.Path == path; });
    return ok();
  };
  for (const char* path : {"/bin/gone", "/bin/3"}) {
    // Activated by name with the path as its parameter. Nothing is deleted until the dialog is
    // answered with "yes".
    g_action_group_activate_action(G_ACTION_GROUP(w.win), "delete-recovered", g_variant_new_string(path));
    auto* d = waitDialog("Delete this copy now?");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dialogBody(d), "It will not be kept for the rest of the 30 days.");
    answer(d, "yes");
    ASSERT_TRUE(waitFor([&] { return p.rows.rows.count(path) == 0; }, std::chrono::seconds(2))) << path;
    pump(std::chrono::milliseconds(300));  // the answered dialog closes
  }
  EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(p.stack)), "empty");
  // The count in the snapshot is again lowered by hand; at zero the badge is hidden instead of
  // showing "0".
  s.Recovered = 0;
  g.core.set(s);
  ASSERT_TRUE(waitFor([&] { return !gtk_widget_get_visible(w.recBadge); }, std::chrono::seconds(2)));
  pump(std::chrono::milliseconds(300));
  g.shot("empty");
}

}  // namespace
}  // namespace qm::gui::test
