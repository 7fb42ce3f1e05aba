// The computers page over crafted snapshots: order, kinds and icons, the
// status of each state, and removing another computer; then removal against
// quillmere-service.
#include <filesystem>

#include "app/linux/devices_page.h"
#include "app/linux/format.h"
#include "core/app/app.h"
#include "tests/gui/harness.h"
#include "tests/gui/testdata/dialogs.h"
#include "tests/support/service_child.h"

namespace qm::gui::test {
namespace {

// lastSeen is a time in milliseconds, on the same clock as nowMs(). Left out it stays 0, and the
// rows built that way expect no "last seen" text.
PeerStatus dev(const std::string& id, const std::string& name, const std::string& state, const std::string& text,
               const std::string& platform, int64_t lastSeen = 0) {
  PeerStatus p;
  p.ID = id;
  p.Name = name;
  p.State = state;
  p.Text = text;
  p.Platform = platform;
  p.LastSeen = lastSeen;
  return p;
}

// The list is out of display order and the names mix capitals and small letters, so the page has
// to sort it: OrderStatusAndRemoval expects this computer first, then alpha, Beta, never, Other,
// wait. Comparing raw bytes would put Beta and Other ahead of alpha.
qm::Snapshot computers() {
  qm::Snapshot s;
  s.SignedIn = true;
  s.Service.Connected = true;
  s.Account = qm::Account{};
  s.Account->Display = "ana@example.org";
  // 3 × 86,400,000 + 60,000 = 259,260,000 ms ago. The extra minute puts the age clearly past the
  // three-day mark, and the row has to round it down to "3 days ago".
  int64_t threeDays = nowMs() - 3 * 86'400'000LL - 60'000;
  // Beta has to stay first: the successful removal in OrderStatusAndRemoval erases Devices.begin()
  // and then waits for row "b" to go.
  s.Devices = {dev("b", "Beta", "lan", "Connected on this network", "linux-server"),
               dev("z", "zulu", "this", "", "linux-desktop"),
               dev("a", "alpha", "offline", "Offline", "darwin-laptop", threeDays),
               dev("n", "never", "offline", "Not seen yet", "plan9"),
               dev("o", "Other", "other_network", "whatever", "android-tablet"),
               dev("w", "wait", "waiting", "Waiting for the service", "ios")};
  return s;
}

// The label owns the text it returns, so the copy stays valid when a later snapshot changes the
// label.
std::string statusText(const DeviceRow& r) { return gtk_label_get_text(GTK_LABEL(r.status.text)); }

// Kind and icon are looked up separately. "plan9-laptop" has no kind but still gets the laptop
// icon, while "ios" and "ios-phone" are both "iPhone" and only the second gets the phone icon. An
// empty platform gives an empty kind and the plain computer icon.
TEST(Devices, KindsAndIcons) {
  struct {
    const char* platform;
    const char* kind;
    const char* icon;
  } cases[] = {{"linux-laptop", "Linux laptop", "computer-laptop-symbolic"},
               {"linux-server", "Linux server", "network-server-symbolic"},
               {"linux-desktop", "Linux desktop", "computer-symbolic"},
               {"linux", "Linux", "computer-symbolic"},
               {"windows-laptop", "Windows laptop", "computer-laptop-symbolic"},
               {"windows", "Windows", "computer-symbolic"},
               {"darwin-laptop", "MacBook", "computer-laptop-symbolic"},
               {"darwin", "Mac", "computer-symbolic"},
               {"ios-tablet", "iPad", "tablet-symbolic"},
               {"ios", "iPhone", "computer-symbolic"},
               {"ios-phone", "iPhone", "phone-symbolic"},
               {"android-tablet", "Android tablet", "tablet-symbolic"},
               {"android", "Android phone", "computer-symbolic"},
               {"plan9-laptop", "", "computer-laptop-symbolic"},
               {"", "", "computer-symbolic"}};
  for (const auto& c : cases) {
    EXPECT_EQ(deviceKind(c.platform), c.kind) << c.platform;
    EXPECT_EQ(deviceIcon(c.platform), c.icon) << c.platform;
  }
}

// Every icon the pages name exists in the theme the window uses (Debian's
// Adwaita lacks the laptop: the program ships it).
TEST(Devices, EveryIconResolves) {
  Gui g(computers());
  g.start();
  // The theme object is shared by the whole display, so asking it after start() also covers icons
  // that the program has added to it by then.
  GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
  for (const char* icon : {"computer-laptop-symbolic", "computer-symbolic", "network-server-symbolic", "phone-symbolic",
                           "tablet-symbolic", "folder-symbolic", "folder-remote-symbolic", "folder-open-symbolic",
                           "list-add-symbolic", "view-more-symbolic", "document-revert-symbolic",
                           "text-x-generic-symbolic"})
    EXPECT_TRUE(gtk_icon_theme_has_icon(theme, icon)) << icon;
}

// One window goes through every stage: the first snapshot, a lost connection, a refused removal
// and an accepted one. The stages share s, so both removals run on a snapshot that is disconnected
// and has no account.
TEST(Devices, OrderStatusAndRemoval) {
  auto s = computers();
  Gui g(s);
  g.start();
  auto& w = g.win();
  auto& p = *w.devices;
  EXPECT_EQ(p.rows.order, (std::vector<std::string>{"z", "a", "b", "n", "o", "w"}));
  EXPECT_STREQ(adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(p.group)),
               "Computers signed in as ana@example.org. Files go from one to another directly.");
  // This reference is used again after the next snapshot, so the page must update the row for "z"
  // in place and not rebuild it.
  auto& me = p.rows.rows.at("z");
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(me.row)), "Linux desktop · This computer");
  EXPECT_FALSE(gtk_widget_get_visible(me.more));
  EXPECT_EQ(statusText(me), "Online");
  EXPECT_TRUE(gtk_widget_has_css_class(me.status.dot, "good"));
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(p.rows.rows.at("a").row)), "MacBook");
  // The snapshot's text is just "Offline"; the page adds the age from LastSeen. Row "n" is offline
  // too but has no time, so its text stands alone.
  EXPECT_EQ(statusText(p.rows.rows.at("a")), "Offline · last seen 3 days ago");
  EXPECT_TRUE(gtk_widget_has_css_class(p.rows.rows.at("a").status.dot, "off"));
  EXPECT_EQ(statusText(p.rows.rows.at("n")), "Not seen yet");
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(p.rows.rows.at("n").row)), "");
  EXPECT_EQ(statusText(p.rows.rows.at("b")), "Connected on this network");
  // The snapshot's text for this device is "whatever", so these words must come from the state
  // "other_network".
  EXPECT_EQ(statusText(p.rows.rows.at("o")), "On another network");
  EXPECT_TRUE(gtk_widget_has_css_class(p.rows.rows.at("o").status.dot, "waiting"));
  EXPECT_TRUE(gtk_widget_get_visible(p.rows.rows.at("b").more));
  // The checks above read the widgets directly; the pictures below need this page in view.
  w.show("devices");
  for (bool dark : {false, true}) {
    forceColor(dark);
    // Gives the window time to redraw in the new colours before the picture is taken.
    pump(std::chrono::milliseconds(300));
    g.shot("computers");
  }
  forceColor(false);

  // Not connected: this computer says so, in the waiting colour.
  s.Service.Connected = false;
  // Without an account there is no name to show, and the group's description falls back to "your
  // account".
  s.Account.reset();
  g.core.set(s);
  ASSERT_TRUE(waitFor([&] { return statusText(me) == "Not connected to the service"; }, std::chrono::seconds(2)));
  EXPECT_TRUE(gtk_widget_has_css_class(me.status.text, "waiting"));
  EXPECT_STREQ(adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(p.group)),
               "Computers signed in to your account. Files go from one to another directly.");

  // Removal: held while the row shows "Removing…", then refused.
  std::mutex mu;
  // removeDevice sleeps on this until release is set, so the page has to call it off the GUI
  // thread. Called on the GUI thread, it would block the loop and the "Removing…" checks would not
  // be reached.
  std::condition_variable cv;
  bool release = false;
  std::string asked;
  p.host.ops->removeDevice = [&](const std::string& id) -> Status {
    std::unique_lock l(mu);
    asked = id;
    cv.wait(l, [&] { return release; });
    return fail("service unreachable");
  };
  // The new variant has a floating reference, which the activation takes over, so nothing is freed
  // here.
  g_action_group_activate_action(G_ACTION_GROUP(w.win), "remove-device", g_variant_new_string("b"));
  auto* d = waitDialog("Remove Beta from your account?");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dialogBody(d), "It's signed out and can sign in again later.");
  answer(d, "yes");
  auto& beta = p.rows.rows.at("b");
  // There is no wait before this check: the mark must be on the row by the time answer() returns.
  EXPECT_EQ(statusText(beta), "Removing…");
  EXPECT_TRUE(gtk_widget_get_visible(beta.status.spinner));
  EXPECT_FALSE(gtk_widget_get_sensitive(beta.more));
  pump(std::chrono::milliseconds(400));  // polls meanwhile keep the mark
  EXPECT_EQ(statusText(beta), "Removing…");
  g.shot("removing");
  {
    // The flag changes under the mutex so that a waiter between testing it and going to sleep
    // can't miss the notify.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  auto* failed = waitDialog("That computer couldn't be removed. Try again.");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(dialogBody(failed), "");
  EXPECT_EQ(asked, "b");
  // After the refusal the row goes back to the snapshot's status, and its menu can be used for
  // another try.
  EXPECT_EQ(statusText(beta), "Connected on this network");
  EXPECT_TRUE(gtk_widget_get_sensitive(beta.more));
  answer(failed, "ok");

  // A success: the next snapshot without it drops the row.
  p.host.ops->removeDevice = [&](const std::string&) -> Status {
    // Works on a copy, so s keeps Beta. The shorter list is published before ok() is returned.
    auto next = s;
    next.Devices.erase(next.Devices.begin());
    g.core.set(next);
    return ok();
  };
  g_action_group_activate_action(G_ACTION_GROUP(w.win), "remove-device", g_variant_new_string("b"));
  d = waitDialog("Remove Beta from your account?");
  ASSERT_NE(d, nullptr);
  answer(d, "yes");
  EXPECT_TRUE(waitFor([&] { return p.rows.rows.count("b") == 0; }, std::chrono::seconds(3)));
  // This computer has no removal: an unknown ID does nothing.
  g_action_group_activate_action(G_ACTION_GROUP(w.win), "remove-device", g_variant_new_string("nobody"));
  // Passes when waitDialog gives up without finding the dialog.
  EXPECT_EQ(waitDialog("Remove nobody from your account?"), nullptr);
}

// Three devices of one account signed in through quillmere-service; the
// window's computer removes one, then, with the service stopped, fails to
// remove the other.
TEST(Devices, RemovalAgainstTheService) {
  // The service is a separate program, so a build without it skips this test rather than failing
  // it.
  if (!std::filesystem::exists(qm::test::ServiceChild::binary()))
    GTEST_SKIP() << qm::test::ServiceChild::binary() << " is missing: build quillmere-service";
  qm::test::Sandbox sb;
  qm::test::ServiceChild svc(sb.sub("svc"));
  ASSERT_TRUE(svc.start(0)) << svc.errors();
  std::vector<std::shared_ptr<App>> apps;
  for (const char* name : {"here", "spare", "other"}) {
    AppOptions o;
    o.Service = svc.base();
    o.Engine.LANPort = -1;
    o.Engine.UDPPort = -1;
    o.Engine.NoPortMap = true;
    auto a = OpenApp(sb.sub(name), o);
    ASSERT_TRUE(a) << a.error().message();
    std::shared_ptr<App> app(std::move(*a));
    // The name is saved before the app starts and signs in, because the dialogs below are found by
    // the names "spare" and "other".
    ASSERT_TRUE(app->engine().withConfig([&](Config& c) {
      c.Name = name;
      return c.save();
    }));
    ASSERT_TRUE(app->Start());
    const std::string email = "removal@example.org";
    // All three apps sign in with the same address, so the service may still hold the previous
    // app's code. The old one is read first, and the wait below ends only on a code that is
    // different and not empty.
    std::string before = svc.lastCode(email);
    ASSERT_TRUE(app->AccountEmailCode(email));
    std::string code;
    ASSERT_TRUE(waitFor([&] { return (code = svc.lastCode(email)) != before && !code.empty(); },
                        std::chrono::seconds(5)));
    auto signedIn = app->AccountEmailSignIn(email, code, "");
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    apps.push_back(app);
  }
  // Rows are keyed by engine ID, not by name; the indexes follow the order of the names in the
  // loop above.
  std::string spare = apps[1]->engine().ID(), other = apps[2]->engine().ID();

  Gui g(qm::Snapshot{});
  // Puts the signed-in app "here" behind the window before it starts, in place of the empty
  // snapshot.
  g.useCore(apps[0]);
  g.start();
  auto& w = g.win();
  auto& p = *w.devices;
  w.show("devices");
  // The other two computers reach this app through the service, so their rows may take a while to
  // appear.
  ASSERT_TRUE(waitFor([&] { return p.rows.rows.count(spare) && p.rows.rows.count(other); },
                      std::chrono::seconds(15)));

  g_action_group_activate_action(G_ACTION_GROUP(w.win), "remove-device", g_variant_new_string(spare.c_str()));
  auto* d = waitDialog("Remove spare from your account?");
  ASSERT_NE(d, nullptr);
  answer(d, "yes");
  EXPECT_TRUE(waitFor([&] { return p.rows.rows.count(spare) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(p.rows.rows.count(other));

  // Stopped before the second request, so that removal has no service to reach. The row must then
  // stay and the failure dialog appear.
  svc.stop();
  g_action_group_activate_action(G_ACTION_GROUP(w.win), "remove-device", g_variant_new_string(other.c_str()));
  d = waitDialog("Remove other from your account?");
  ASSERT_NE(d, nullptr);
  answer(d, "yes");
  auto* failed = waitDialog("That computer couldn't be removed. Try again.");
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(p.rows.rows.count(other));
  answer(failed, "ok");

  // The window's side stops first, while the core it was given, apps[0], is still running.
  g.app->st->stop();
  for (auto& a : apps) a->Stop();
}

}  // namespace
}  // namespace qm::gui::test
