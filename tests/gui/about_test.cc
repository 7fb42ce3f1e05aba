// The About dialog: its lines, the updater's line and link, the web links
// reaching the desktop's browser (a recording one here), the Licences dialog
// over it, the keyboard focus, and its light and dark looks.
#include <fstream>
#include <regex>

#include "app/linux/about.h"
#include "app/linux/settings.h"
#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

// Stands in for the updater. A test sets `said` before it opens a dialog and reads `pressed`
// afterwards; `line` hands back whatever `said` holds at that moment, so one object can serve
// several dialogs in turn.
struct FakeUpdater : Updater {
  UpdateLine said;
  int pressed = 0;
  std::string edition() const override { return "archive"; }
  UpdateLine line(const Snapshot&) const override { return said; }
  void press(const Snapshot&) override { pressed++; }
};

// Searches depth first, a widget before its children, and returns the first label the predicate
// accepts. The predicate runs on labels alone, so it may use the label functions unchecked. Null
// means no match, which the tests also use to prove that a text is absent.
GtkWidget* findLabel(GtkWidget* w, const std::function<bool(GtkWidget*)>& pred) {
  if (GTK_IS_LABEL(w) && pred(w)) return w;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
    if (GtkWidget* f = findLabel(c, pred)) return f;
  return nullptr;
}

// The text as the user reads it: GTK has already removed the tags and resolved the entities, so
// "&amp;" in the markup comes back as "&". To look at the markup itself, read the label property
// instead.
std::string text(GtkWidget* l) { return gtk_label_get_text(GTK_LABEL(l)); }

// Emits the signal that a click on a link raises, so no pointer position is needed. `uri` takes
// the place of the link's href, and the result is the handler's answer.
bool follow(GtkWidget* label, const char* uri) {
  gboolean handled = FALSE;
  g_signal_emit_by_name(label, "activate-link", uri, &handled);
  return handled;
}

// Returns a borrowed pointer to the first visible toplevel with exactly this title, or null.
// Hidden windows are passed over, so one that is closed but not yet freed does not count as open.
GtkWindow* toplevelTitled(const std::string& title) {
  GListModel* all = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(all); i++) {
    auto* w = GTK_WINDOW(g_list_model_get_item(all, i));
    // The list model hands out a new reference. It can be dropped at once because GTK keeps its
    // own on a toplevel until the window is destroyed.
    g_object_unref(w);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) return w;
  }
  return nullptr;
}

// Draws a window to a PNG in a folder named after the running test, for example
// "About.LightAndDark/about-dark.png". It has to be called from inside a test, and `w` must be a
// realized window, since the window's own renderer does the drawing.
std::string shotOf(GtkWidget* w, const std::string& name) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string dir = std::string(QM_GUI_SHOTS) + "/" + info->test_suite_name() + "." + info->name();
  (void)makeDirs(dir);
  std::string path = dir + "/" + name + ".png";
  int width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
  GdkPaintable* p = gtk_widget_paintable_new(w);
  GtkSnapshot* snap = gtk_snapshot_new();
  gdk_paintable_snapshot(p, snap, width, height);
  // This call consumes the snapshot and gives null when nothing was drawn. In that case no file is
  // written, though the path is still returned.
  if (GskRenderNode* node = gtk_snapshot_free_to_node(snap)) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    GdkTexture* t = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(w)), node, &bounds);
    gdk_texture_save_to_png(t, path.c_str());
    g_object_unref(t);
    gsk_render_node_unref(node);
  }
  g_object_unref(p);
  return path;
}

TEST(About, LinesAndUpdateLink) {
  Gui g(fixture("full.json"));
  g.start();
  FakeUpdater upd;
  AboutHost h{g.win().window(), [&] { return g.app->st->snap(); }, &upd};

  // An updater with nothing to say: no line.
  About quiet = showAbout(h);
  ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(quiet.dialog); }, std::chrono::seconds(5)));
  EXPECT_EQ(quiet.update, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(quiet.dialog)), "About Quillmere");
  EXPECT_NE(findLabel(quiet.box, [](GtkWidget* l) { return text(l) == "Quillmere"; }), nullptr);
  EXPECT_NE(findLabel(quiet.box, [](GtkWidget* l) { return text(l) == "Version 1.0.9.1"; }), nullptr);
  EXPECT_NE(findLabel(quiet.box, [](GtkWidget* l) {
              return text(l) == "Keeps the folders you choose the same on every computer.";
            }),
            nullptr);
  EXPECT_EQ(text(quiet.links), "Help · Support · Privacy · Licences");
  // The header shows no title of its own.
  EXPECT_EQ(findLabel(quiet.dialog, [](GtkWidget* l) { return text(l) == "About Quillmere"; }), nullptr);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(quiet.dialog)), quiet.links);
  gtk_window_destroy(GTK_WINDOW(quiet.dialog));

  // The ampersand and the angle brackets are special in Pango markup. The text below reads back
  // unchanged only if the dialog escapes both parts before it builds the label.
  upd.said = {"Quillmere 1.1 & more is ready.", "Restart <now>"};
  About a = showAbout(h);
  ASSERT_NE(a.update, nullptr);
  EXPECT_EQ(text(a.update), "Quillmere 1.1 & more is ready. Restart <now>");
  ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(a.dialog); }, std::chrono::seconds(5)));
  GtkWidget* d = a.dialog;
  // GTK sets `d` to null when the dialog is finalized, so the wait below can tell that it is gone
  // without touching freed memory.
  g_object_add_weak_pointer(G_OBJECT(d), reinterpret_cast<gpointer*>(&d));
  EXPECT_TRUE(follow(a.update, "update"));
  EXPECT_EQ(upd.pressed, 1);
  EXPECT_TRUE(waitFor([&] { return d == nullptr || !gtk_widget_get_visible(d); }, std::chrono::seconds(2)));

  // A title without a button: the line alone, nothing to follow.
  upd.said = {"Updates are managed by your system.", ""};
  About b = showAbout(h);
  ASSERT_NE(b.update, nullptr);
  EXPECT_EQ(text(b.update), "Updates are managed by your system.");
  // Looks at the raw markup, because `text` would have stripped a link's tag and hidden it.
  EXPECT_EQ(std::string(gtk_label_get_label(GTK_LABEL(b.update))).find("<a"), std::string::npos);
  gtk_window_destroy(GTK_WINDOW(b.dialog));
}

TEST(About, AppActionOpensIt) {
  Gui g(fixture("full.json"));
  g.start();
  // Goes through the application's action instead of calling `showAbout`, so the wiring is tested
  // as well. No `About` comes back this way, and the window has to be found by its title.
  g_action_group_activate_action(G_ACTION_GROUP(g.app->gapp), "about", nullptr);
  EXPECT_TRUE(waitFor([] { return toplevelTitled("About Quillmere") != nullptr; }, std::chrono::seconds(5)));
  if (GtkWindow* w = toplevelTitled("About Quillmere")) {
    EXPECT_EQ(gtk_window_get_transient_for(w), g.win().window());
    gtk_window_destroy(w);
  }
}

// The desktop's browser for http and https: a desktop entry in the test's
// own XDG folders that appends each address it is given to a file.
TEST(About, LinksReachTheBrowser) {
  std::string record = std::string(g_get_user_cache_dir()) + "/browser.txt";
  std::string apps = std::string(g_get_user_data_dir()) + "/applications";
  ASSERT_TRUE(makeDirs(apps).has_value());
  // In the Exec line the word "sh" after the script fills $0, so the address from %u arrives as
  // $1. The script appends, so each launch adds a line instead of replacing the last one.
  ASSERT_TRUE(writeFileAtomic(apps + "/recorder.desktop",
                              "[Desktop Entry]\nType=Application\nName=Recorder\n"
                              "Exec=sh -c 'echo \"$1\" >> " + record + "' sh %u\n"
                              "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
                              0644)
                  .has_value());
  ASSERT_TRUE(writeFileAtomic(std::string(g_get_user_config_dir()) + "/mimeapps.list",
                              "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                              "x-scheme-handler/https=recorder.desktop\n",
                              0644)
                  .has_value());
  Gui g(fixture("full.json"));
  g.start();
  About a = showAbout({g.win().window(), [&] { return g.app->st->snap(); }, nullptr});
  EXPECT_TRUE(follow(a.links, "help"));
  EXPECT_TRUE(follow(a.links, "support"));
  EXPECT_TRUE(follow(a.links, "privacy"));
  std::string want = std::string(kHelpUrl) + "\n" + kSupportUrl + "?app=quillmere\n" + kPrivacyUrl + "\n";
  std::string got;
  waitFor([&] {
    // The file does not exist until the first launch has run, so a failed read counts as empty and
    // the wait goes on.
    auto t = readFile(record);
    got = t ? *t : "";
    return got.size() >= want.size();
  }, std::chrono::seconds(10));
  // Launched one by one; they may land in any order.
  for (const char* u : {kHelpUrl, kPrivacyUrl}) EXPECT_NE(got.find(std::string(u) + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find(std::string(kSupportUrl) + "?app=quillmere\n"), std::string::npos) << got;
  // Together with the three searches above, the equal length rules out an address opened twice or
  // an extra one.
  EXPECT_EQ(got.size(), want.size()) << got;
  gtk_window_destroy(GTK_WINDOW(a.dialog));
}

TEST(About, LicencesOverIt) {
  Gui g(fixture("full.json"));
  g.start();
  About a = showAbout({g.win().window(), {}, nullptr});
  EXPECT_TRUE(follow(a.links, "licences"));
  GtkWindow* lic = nullptr;
  ASSERT_TRUE(waitFor([&] { return (lic = toplevelTitled("Licences")) != nullptr; }, std::chrono::seconds(5)));
  EXPECT_EQ(gtk_window_get_transient_for(lic), GTK_WINDOW(a.dialog));

  std::string t = licencesText();
  // `rfind` with position 0 can match at the very start alone, which makes it a test for a prefix.
  EXPECT_EQ(t.rfind("Quillmere for Linux includes the following open-source software", 0), 0u);
  // One section per component: a name between two rules.
  std::regex heading("\n={80}\n([^\n]+)\n={80}\n");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(t.begin(), t.end(), heading); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  // Prefixes in the expected order. The trailing space marks where a version follows, so "GTK "
  // matches "GTK 4.8.3" and a new version of most components needs no change here.
  std::vector<std::string> want = {"GCC runtime libraries", "GTK ", "libadwaita ", "GLib ", "libportal ", "GnuTLS ",
                                   "Nettle ", "Argon2 ", "libcurl ", "ngtcp2 ", "ngtcp2 crypto for GnuTLS ",
                                   "MiniUPnPc ", "{fmt} ", "cpp-httplib ", "JSON for Modern C++ "};
  // Must stop the test on a mismatch, because the loop below indexes `names` by the positions of
  // `want`.
  ASSERT_EQ(names.size(), want.size()) << ::testing::PrintToString(names);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(names[i].rfind(want[i], 0), 0u) << names[i];
  EXPECT_NE(t.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);  // common licences inlined
  EXPECT_NE(std::find(names.begin(), names.end(), "GTK 4.8.3"), names.end());

  GtkWidget* tv = nullptr;
  // A `std::function`, so that the lambda can call itself. The `!tv` condition ends the walk once
  // a text view is found.
  std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
    if (GTK_IS_TEXT_VIEW(w)) tv = w;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c && !tv; c = gtk_widget_get_next_sibling(c)) find(c);
  };
  find(GTK_WIDGET(lic));
  ASSERT_NE(tv, nullptr);
  EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(tv)));
  EXPECT_FALSE(gtk_text_view_get_cursor_visible(GTK_TEXT_VIEW(tv)));
  // The buffer counts characters while the string's size is in bytes, so the string is measured as
  // UTF-8: an "é" is two bytes but one character.
  EXPECT_EQ(gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(tv))),
            g_utf8_strlen(t.c_str(), static_cast<gssize>(t.size())));
  pump(std::chrono::milliseconds(300));
  shotOf(GTK_WIDGET(lic), "licences-light");
  gtk_window_destroy(lic);
  gtk_window_destroy(GTK_WINDOW(a.dialog));
}

TEST(About, LightAndDark) {
  Gui g(fixture("full.json"));
  g.start();
  AdwStyleManager* sm = adw_style_manager_get_default();
  for (bool dark : {false, true}) {
    // Forces the scheme, so the result does not depend on the desktop's preference. The dialog is
    // opened afresh for each scheme.
    adw_style_manager_set_color_scheme(sm, dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
    pump(std::chrono::milliseconds(100));
    FakeUpdater upd;
    upd.said = {"Quillmere 1.1 is ready.", "Restart now"};
    About a = showAbout({g.win().window(), [&] { return g.app->st->snap(); }, &upd});
    ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(a.dialog); }, std::chrono::seconds(5)));
    pump(std::chrono::milliseconds(300));
    EXPECT_TRUE(gtk_widget_has_css_class(a.box, "about"));
    EXPECT_EQ(gtk_widget_has_css_class(a.box, "dark"), dark);
    std::string markup = gtk_label_get_label(GTK_LABEL(a.links));
    // The link colour is written into the label's markup, so it can be checked there without
    // comparing pixels.
    EXPECT_NE(markup.find(dark ? "#B7B7B7" : "#555555"), std::string::npos) << markup;
    shotOf(a.dialog, dark ? "about-dark" : "about-light");
    gtk_window_destroy(GTK_WINDOW(a.dialog));
  }
  // The style manager is shared by the whole process; a forced scheme left behind would carry over
  // into the tests that run later.
  adw_style_manager_set_color_scheme(sm, ADW_COLOR_SCHEME_DEFAULT);
}

}  // namespace
}  // namespace qm::gui::test
