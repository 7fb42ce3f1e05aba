// The account page: its tables over crafted snapshots, its settings over
// stand-in core calls and a stand-in updater, and renaming, the e-mails
// preference, signing out and deleting the account against quillmere-service.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/linux/account_page.h"
#include "app/linux/autostart.h"
#include "core/app/app.h"
#include "tests/gui/harness.h"
#include "tests/gui/testdata/dialogs.h"
#include "tests/support/service_child.h"
#include "platform/base/error.h"

namespace qm::gui::test {
namespace {

using namespace std::chrono_literals;

// GTK may return null for a subtitle, and a `std::string` must not be built from null, so that
// case reads as empty.
std::string subtitle(GtkWidget* row) {
  const char* s = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
  return s ? s : "";
}
std::string title(GtkWidget* row) { return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)); }
bool shown(GtkWidget* w) { return gtk_widget_get_visible(w); }
bool checked(GtkWidget* c) { return gtk_check_button_get_active(GTK_CHECK_BUTTON(c)); }
std::string typed(GtkWidget* row) { return gtk_editable_get_text(GTK_EDITABLE(row)); }
// Raises the signal an entry row sends when its text is confirmed. Setting the text alone stands
// for typing; the rename starts with this.
void apply(GtkWidget* entryRow) { g_signal_emit_by_name(entryRow, "apply"); }

// Stands in for the updater. The edition is fixed at construction because the page chooses its
// update modes by it, while `shows` can be changed during a test and `presses` counts the button.
struct FakeUpdater : Updater {
  std::string ed;
  UpdateLine shows;
  int presses = 0;
  explicit FakeUpdater(std::string e) : ed(std::move(e)) {}
  std::string edition() const override { return ed; }
  UpdateLine line(const Snapshot&) const override { return shows; }
  void press(const Snapshot&) override { presses++; }
};

// A page of its own, outside the window, for the table cases.
struct LonePage {
  AccountPage p;
  // A new widget starts with a floating reference that a container would normally take over. This
  // page has no container, so the reference is claimed here and released in the destructor.
  explicit LonePage(PageHost h = {}, Updater* u = nullptr) : p(std::move(h), nullptr, u) { g_object_ref_sink(p.root); }
  ~LonePage() { g_object_unref(p.root); }
};

TEST(AccountTables, WhoRouterPortMappingAndSummary) {
  Gui g(qm::Snapshot{});  // GTK up
  g.start(false);
  // One row per network state, with the texts expected for it. An empty `router` means that text
  // is not checked in that row. `portMap` holds either a protocol, shown in capitals, or a
  // failure, shown as a sentence: "no gateway" becomes "No gateway." The summary weighs them
  // together: "hard" alone is a strict router, "hard" with "upnp" is reachable directly, and a
  // lost service connection gives "Offline" even for "open".
  struct {
    std::string nat, portMap;
    bool nat64, connected;
    std::string serviceErr, summary, router, mapping, service;
  } cases[] = {
      {"easy", "", false, true, "", "Reachable directly",
       "Keeps the same public port for each connection, so direct connections usually work.", "Not tried yet.",
       "Connected"},
      {"hard", "upnp", false, true, "", "Reachable directly",
       "Changes the public port for each connection. Direct connections take longer and may need another of your "
       "computers to pass traffic along.",
       "The router forwards a port to this computer (UPNP).", "Connected"},
      {"hard", "", false, true, "", "Behind a strict router", "", "Not tried yet.", "Connected"},
      {"hard", "no gateway", false, true, "", "Behind a strict router", "", "No gateway.", "Connected"},
      {"", "nat-pmp", true, true, "", "Reachable directly", "Not measured yet. IPv6-only network with NAT64.",
       "The router forwards a port to this computer (NAT-PMP).", "Connected"},
      {"open", "pcp", false, false, "dial: connection refused", "Offline",
       "No address translation: other computers can reach this one directly.",
       "The router forwards a port to this computer (PCP).", "Not connected (dial: connection refused)"},
      {"easy", "no port mapping on this router", false, false, "", "Offline", "",
       "No port mapping on this router.", "Not connected"},
  };
  // The same page takes every case in turn, so a text left over from the row before would show up
  // as a failure.
  LonePage lp;
  auto& p = lp.p;
  for (const auto& c : cases) {
    qm::Snapshot s;
    s.Network.NAT = c.nat;
    s.Network.PortMap = c.portMap;
    s.Network.NAT64 = c.nat64;
    s.Network.UDPPort = 41000;
    s.Network.TCPPort = 41001;
    s.Service = {c.connected, c.serviceErr};
    s.DeviceID = "e75pq7edq2vhnjij";
    p.update(s);
    std::string at = c.nat + "/" + c.portMap;
    EXPECT_EQ(title(p.net), c.summary) << at;
    if (!c.router.empty()) EXPECT_EQ(subtitle(p.netNat), c.router) << at;
    EXPECT_EQ(subtitle(p.netMap), c.mapping) << at;
    EXPECT_EQ(subtitle(p.netService), c.service) << at;
    EXPECT_EQ(subtitle(p.netPorts), "UDP 41000, TCP 41001");
    EXPECT_EQ(subtitle(p.netID), "e75pq7edq2vhnjij");
  }

  // The sign-in method is looked up by ID in the snapshot's providers: "corp" gives "Corp Login",
  // and "gone", which is not listed, gives an empty line. "email" has its own wording and needs no
  // entry. Without a name or without an account the title falls back to "Signed in".
  struct {
    std::optional<qm::Account> account;
    std::string who, how;
  } accounts[] = {
      {qm::Account{"a1", "email", "", true}, "Signed in", "Signed in with email"},
      {qm::Account{"a1", "google", "ana@example.org", true}, "ana@example.org", "Signed in with Google"},
      {qm::Account{"a1", "corp", "ana", true}, "ana", "Signed in with Corp Login"},
      {qm::Account{"a1", "gone", "ana", true}, "ana", ""},
      {std::nullopt, "Signed in", ""},
  };
  for (const auto& a : accounts) {
    qm::Snapshot s;
    s.Account = a.account;
    s.Providers = {{"google", "Google"}, {"corp", "Corp Login"}};
    p.update(s);
    EXPECT_EQ(title(p.who), a.who);
    EXPECT_STREQ(adw_avatar_get_text(ADW_AVATAR(p.avatar)), a.who.c_str());
    EXPECT_EQ(subtitle(p.who), a.how) << a.who;
  }
}

TEST(AccountTables, UpdatesGroupPerEdition) {
  Gui g(qm::Snapshot{});
  g.start(false);
  // What each edition offers for a stored mode. A flatpak has no "auto", so a stored "auto" shows
  // as "tell". The snap and deb editions offer no modes, and the whole group is hidden.
  struct {
    const char* edition;
    const char* stored;
    std::vector<std::string> modes;
    std::string active;
  } cases[] = {
      {"archive", "auto", {"auto", "tell", "off"}, "auto"},
      {"archive", "off", {"auto", "tell", "off"}, "off"},
      {"flatpak", "auto", {"tell", "off"}, "tell"},
      {"flatpak", "off", {"tell", "off"}, "off"},
      {"snap", "tell", {}, ""},
      {"deb", "tell", {}, ""},
  };
  for (const auto& c : cases) {
    FakeUpdater u(c.edition);
    std::vector<std::string> asked;
    PageHost h;
    h.ops = std::make_shared<CoreOps>();
    // Records each write the page asks for. A check button also emits its signal when code sets
    // it, so the page has to tell a snapshot's change from the user's; otherwise an entry would
    // appear here.
    h.ops->setUpdateMode = [&](const std::string& m) -> Status {
      asked.push_back(m);
      return {};
    };
    LonePage lp(h, &u);
    auto& p = lp.p;
    qm::Snapshot s;
    s.Updates = c.stored;
    p.update(s);
    EXPECT_EQ(p.updateModes, c.modes) << c.edition;
    EXPECT_EQ(shown(p.updates), !c.modes.empty()) << c.edition;
    for (size_t i = 0; i < p.updateModes.size(); i++)
      EXPECT_EQ(checked(p.updateChecks[i]), p.updateModes[i] == c.active) << c.edition << " " << p.updateModes[i];
    // Set from the snapshot: nothing is written back.
    EXPECT_TRUE(asked.empty()) << c.edition;
  }
}

struct AccountPageTest : ::testing::Test {
  std::unique_ptr<Gui> g;
  FakeUpdater updater{"archive"};
  std::shared_ptr<CoreOps> ops = std::make_shared<CoreOps>();
  AccountPage& page() { return *g->win().account; }
  void start(const qm::Snapshot& first) {
    g = std::make_unique<Gui>(first);
    g->start();
    g->win().show("account");
    PageHost h;
    h.parent = &g->win().parent;
    h.st = g->app->st;
    h.ops = ops;
    h.toast = [this](const std::string& t, const std::string& b, std::function<void()> a) { g->win().toast(t, b, a); };
    page().bind(h, &g->app->prefs, &updater);
    g->app->st->Refresh();
  }
  std::string lastToast() {
    return g->win().lastToast ? adw_toast_get_title(g->win().lastToast) : "";
  }
};

// The smallest snapshot that shows a signed-in, connected computer. Tests vary the name to send a
// snapshot that differs from the one before.
qm::Snapshot signedIn(const std::string& name) {
  qm::Snapshot s;
  s.SignedIn = true;
  s.Account = qm::Account{"a1", "email", "ana@example.org", true};
  s.DeviceName = name;
  s.Service.Connected = true;
  return s;
}

TEST_F(AccountPageTest, UpdateModeAndPrompt) {
  std::vector<std::string> asked;
  std::string refuse;
  ops->setUpdateMode = [&](const std::string& m) -> Status {
    asked.push_back(m);
    if (!refuse.empty()) return fail(refuse);
    return {};
  };
  updater.shows = {"Quillmere 9.9 is ready to install.", "Restart"};
  auto s = signedIn("desk");
  s.Updates = "tell";
  start(s);
  auto& p = page();
  ASSERT_EQ(p.updateModes, (std::vector<std::string>{"auto", "tell", "off"}));
  EXPECT_TRUE(checked(p.updateChecks[1]));
  EXPECT_TRUE(shown(p.updateRow));
  EXPECT_EQ(title(p.updateRow), "Quillmere 9.9 is ready to install.");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(p.updateBtn)), "Restart");
  g_signal_emit_by_name(p.updateBtn, "clicked");
  EXPECT_EQ(updater.presses, 1);

  // The checks follow the order of `updateModes`, so index 2 is "off" and index 0, used below, is
  // "auto".
  gtk_check_button_set_active(GTK_CHECK_BUTTON(p.updateChecks[2]), TRUE);
  EXPECT_EQ(asked, std::vector<std::string>{"off"});
  // A refusal: its alert, and the stored mode comes back with the snapshot.
  refuse = "saving the settings: disk full";
  gtk_check_button_set_active(GTK_CHECK_BUTTON(p.updateChecks[0]), TRUE);
  auto* d = waitDialog("Setting not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dialogBody(d), "saving the settings: disk full");
  answer(d, "ok");
  // This snapshot still says "tell", so the check returns to index 1. The list of requests must
  // stay at two, which shows that going back is not itself written as a new setting.
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return checked(p.updateChecks[1]); }, 2s));
  EXPECT_EQ(asked, (std::vector<std::string>{"off", "auto"}));

  // No prompt: the row hides.
  updater.shows = {};
  s.DeviceName = "desk2";
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return !shown(p.updateRow); }, 2s));
}

TEST_F(AccountPageTest, RenameKeepsTypingAndRollsBack) {
  std::atomic<int> renames{0};
  std::string refuse;
  // The rename may run on another thread than the test, so `refuse` is guarded by this mutex and
  // the counter is atomic.
  std::mutex mu;
  ops->renameDevice = [&](const std::string& n) -> Status {
    renames++;
    std::lock_guard l(mu);
    if (!refuse.empty()) return fail(refuse);
    // The field holds "  studio " with spaces around it, so the page must trim the name before it
    // passes it on.
    EXPECT_EQ(n, "studio");
    return {};
  };
  start(signedIn("desk"));
  auto& p = page();
  EXPECT_EQ(typed(p.name), "desk");
  // Being typed: another computer's rename does not overwrite it.
  gtk_widget_grab_focus(p.name);
  gtk_editable_set_text(GTK_EDITABLE(p.name), "  studio ");
  g->core.set(signedIn("desk-renamed-elsewhere"));
  // `savedName` follows the snapshot even while the field is being edited. Waiting for it proves
  // that the new name has reached the page before the field is checked for being untouched.
  ASSERT_TRUE(waitFor([&] { return p.savedName == "desk-renamed-elsewhere"; }, 2s));
  EXPECT_EQ(typed(p.name), "  studio ");
  apply(p.name);
  ASSERT_TRUE(waitFor([&] { return lastToast() == "Name saved"; }, 5s));
  EXPECT_EQ(renames, 1);

  {
    std::lock_guard l(mu);
    refuse = "Use a name of 1 to 64 characters.";
  }
  gtk_editable_set_text(GTK_EDITABLE(p.name), "");
  apply(p.name);
  auto* d = waitDialog("Name not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dialogBody(d), "Use a name of 1 to 64 characters.");
  answer(d, "ok");
  EXPECT_EQ(typed(p.name), "desk-renamed-elsewhere");
}

TEST_F(AccountPageTest, EmailsPreferenceLoadsOnceAndRollsBack) {
  // These are atomic because the calls below may run on another thread while the test changes the
  // flags.
  std::atomic<int> reads{0};
  std::atomic<bool> readFails{true};
  std::atomic<bool> setFails{false};
  std::atomic<bool> signedInToAccount{true};
  ops->accountSignedIn = [&] { return signedInToAccount.load(); };
  // The pair is the address and the stored preference: "major" when the e-mails are on, an empty
  // string when they are off.
  ops->emails = [&]() -> Result<std::pair<std::string, std::string>> {
    reads++;
    if (readFails) return std::unexpected(Error("No connection."));
    return std::pair<std::string, std::string>{"ana@example.org", "major"};
  };
  ops->setEmails = [&](bool on) -> Result<std::pair<std::string, std::string>> {
    if (setFails) return std::unexpected(Error("The account service is not reachable."));
    return std::pair<std::string, std::string>{"ana@example.org", on ? "major" : ""};
  };
  start(signedIn("desk"));
  auto& p = page();
  // A failing read is not repeated with every snapshot.
  auto s = signedIn("desk");
  // Twenty different snapshots over about a second. The first read has already failed by then, and
  // a page that retried on every snapshot would drive the count far above 1.
  for (int i = 0; i < 20; i++) {
    s.DeviceName = "desk-" + std::to_string(i);
    g->core.set(s);
    pump(50ms);
  }
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(shown(p.emailsRow));
  // Once the pause has passed, it is read again.
  p.emailsRetry = 100ms;
  readFails = false;
  // Waits longer than the shortened pause of 100 ms; the snapshot that follows then gives the page
  // its occasion to read again.
  pump(150ms);
  g->core.set(signedIn("desk"));
  ASSERT_TRUE(waitFor([&] { return shown(p.emailsRow); }, 5s));
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(checked(p.emails));

  gtk_check_button_set_active(GTK_CHECK_BUTTON(p.emails), FALSE);
  // Gives the answer time to arrive. It reports an empty preference, so the box must stay clear
  // and not jump back.
  pump(200ms);
  EXPECT_FALSE(checked(p.emails));
  setFails = true;
  gtk_check_button_set_active(GTK_CHECK_BUTTON(p.emails), TRUE);
  auto* d = waitDialog("Setting not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dialogBody(d), "The account service is not reachable.");
  answer(d, "ok");
  EXPECT_FALSE(checked(p.emails));
  // Still the two reads from before: neither the accepted change nor the refused one made the page
  // fetch the preference again.
  EXPECT_EQ(reads, 2);

  // Signed out of the account: the row hides.
  signedInToAccount = false;
  g->core.set(signedIn("desk-x"));
  ASSERT_TRUE(waitFor([&] { return !shown(p.emailsRow); }, 2s));
}

TEST_F(AccountPageTest, StartAtLoginWritesTheEntryOrGoesBack) {
  start(signedIn("desk"));
  auto& p = page();
  // The steps below count on the switch starting off, since setting it to the state it already has
  // would change nothing.
  ASSERT_FALSE(compat::switchRowActive(p.autostart));
  compat::setSwitchRowActive(p.autostart, true);
  // Checks the file on disk as well as the stored preference, because the two must change
  // together.
  EXPECT_TRUE(entryEnabled(qm::test::readAll(autostartFile())));
  EXPECT_TRUE(g->app->prefs.autostart);
  compat::setSwitchRowActive(p.autostart, false);
  EXPECT_FALSE(std::filesystem::exists(autostartFile()));
  EXPECT_FALSE(g->app->prefs.autostart);

  // The autostart folder cannot be made: the alert, and the switch goes back.
  std::string dir = std::filesystem::path(autostartFile()).parent_path();
  // A plain file where the folder belongs makes creating it fail for any user. Taking away write
  // permission would not stop a test that runs as root.
  std::filesystem::remove_all(dir);
  { std::ofstream(dir) << "in the way"; }
  compat::setSwitchRowActive(p.autostart, true);
  auto* d = waitDialog("Setting not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(dialogBody(d).empty());
  answer(d, "ok");
  EXPECT_TRUE(waitFor([&] { return !compat::switchRowActive(p.autostart); }, 2s));
  EXPECT_FALSE(g->app->prefs.autostart);
  // Removes the blocking file so that the autostart folder can be made again.
  std::filesystem::remove(dir);
}

TEST_F(AccountPageTest, SignOutAndDeleteRefusals) {
  std::atomic<int> deletes{0};
  ops->signOut = []() -> Status { return fail("The service did not answer."); };
  ops->deleteAccount = [&]() -> Status {
    deletes++;
    // Keeps the call running long enough for the test to see the button disabled and the spinner
    // shown right after the answer.
    std::this_thread::sleep_for(200ms);
    return fail("Not connected to the Quillmere service. Check the internet connection and try again.");
  };
  start(signedIn("desk"));
  auto& p = page();
  g_signal_emit_by_name(p.signOutBtn, "clicked");
  auto* c = waitDialog("Sign out?");
  ASSERT_NE(c, nullptr);
  // Cancelling comes first to show that the question can be asked again afterwards; the failure
  // alert is expected after the "yes" below.
  answer(c, "cancel");
  g_signal_emit_by_name(p.signOutBtn, "clicked");
  c = waitDialog("Sign out?");
  ASSERT_NE(c, nullptr);
  answer(c, "yes");
  auto* d = waitDialog("Not signed out");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dialogBody(d), "The service did not answer.");
  answer(d, "ok");

  g_signal_emit_by_name(p.deleteBtn, "clicked");
  c = waitDialog("Delete your Ulvara account?");
  ASSERT_NE(c, nullptr);
  answer(c, "yes");
  // These two hold while the request is still under way. Once it has failed, both must be undone,
  // or the user could not try again.
  EXPECT_FALSE(gtk_widget_get_sensitive(p.deleteBtn));
  EXPECT_TRUE(shown(p.deleteSpinner));
  d = waitDialog("Account not deleted");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dialogBody(d), "Not connected to the Quillmere service. Check the internet connection and try again.");
  answer(d, "ok");
  EXPECT_TRUE(gtk_widget_get_sensitive(p.deleteBtn));
  EXPECT_FALSE(shown(p.deleteSpinner));
  // One confirmed question leads to exactly one request.
  EXPECT_EQ(deletes, 1);
}

// The page with every group, light and dark, wide and narrow.
TEST(AccountShots, WideAndNarrow) {
  for (const char* size : {"1000x1000", "400x900"}) {
    // The size and the page are passed through the environment, so both must be set before the
    // window is created. They are cleared at the end of each round to keep them from later tests.
    setenv("QMP_SIZE", size, 1);
    setenv("QMP_PAGE", "account", 1);
    auto s = fixture("full.json");
    // Adds the NAT64 sentence to the router's line, which gives the narrow layout a longer text to
    // wrap.
    s.Network.NAT64 = true;
    Gui g(s);
    g.start();
    FakeUpdater u("archive");
    u.shows = {"Quillmere 1.0.10 is available.", "Update now"};
    PageHost h;
    h.st = g.app->st;
    h.ops = std::make_shared<CoreOps>();
    h.ops->accountSignedIn = [] { return true; };
    h.ops->emails = []() -> Result<std::pair<std::string, std::string>> {
      return std::pair<std::string, std::string>{"ana@example.org", "major"};
    };
    auto& p = *g.win().account;
    p.bind(h, &g.app->prefs, &u);
    g.app->st->Refresh();
    // The preference arrives after the refresh, not with it. Without this wait its row could be
    // missing from the pictures.
    ASSERT_TRUE(waitFor([&] { return shown(p.emailsRow); }, 5s));
    adw_expander_row_set_expanded(ADW_EXPANDER_ROW(p.net), TRUE);
    g.win().show("account");
    for (bool dark : {false, true}) {
      forceColor(dark);
      pump(300ms);
      g.shot("account");
    }
    // And its end.
    GtkWidget* sw = gtk_widget_get_first_child(p.root);
    while (sw && !GTK_IS_SCROLLED_WINDOW(sw)) sw = gtk_widget_get_first_child(sw);
    ASSERT_NE(sw, nullptr);
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(sw));
    // GTK limits the value to the upper bound minus the page size, so asking for the upper bound
    // lands at the end: with a content height of 1500 and a visible 900 the value becomes 600.
    gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj));
    for (bool dark : {false, true}) {
      forceColor(dark);
      pump(300ms);
      g.shot("account-end");
    }
    forceColor(false);
    unsetenv("QMP_SIZE");
    unsetenv("QMP_PAGE");
  }
}

// ---- quillmere-service on loopback: computer A in the window, B beside it,
// both signed in to one account by e-mail code.

std::shared_ptr<App> openCore(const std::string& dir, const std::string& service) {
  AppOptions ao;
  ao.Service = service;
  ao.Engine.LANPort = -1;
  ao.Engine.UDPPort = -1;
  ao.Engine.NoPortMap = true;
  auto opened = OpenApp(dir, ao);
  EXPECT_TRUE(opened) << opened.error().message();
  // The expectation above records the error but does not stop the test. The null result lets the
  // caller's own assertion do that.
  if (!opened) return nullptr;
  // Shared ownership, because the window and the page's calls hold the core alongside the fixture.
  std::shared_ptr<App> core(std::move(*opened));
  EXPECT_TRUE(core->Start());
  return core;
}

Status signInByCode(App& core, qm::test::ServiceChild& svc, const std::string& mail) {
  // Remembers the code mailed last. Both computers sign in with the same address, so without this
  // the second could pick up the first one's used code before its own has been mailed.
  std::string before = svc.lastCode(mail);
  QM_TRY(core.AccountEmailCode(mail));
  std::string code;
  // A code counts once it is there and differs from the remembered one. After ten seconds the
  // sign-in fails with its own message instead of trying an old code.
  if (!waitFor([&] { return !(code = svc.lastCode(mail)).empty() && code != before; }, 10s))
    return fail("no code was mailed");
  return core.AccountEmailSignIn(mail, code, "");
}

// Runs two real cores against a service process of its own. A is the computer in the window; B has
// no window and shows what the account's other computer gets to see.
struct AccountService : ::testing::Test {
  qm::test::Sandbox sb;
  std::unique_ptr<qm::test::ServiceChild> svc;
  std::shared_ptr<App> a, b;
  std::unique_ptr<Gui> g;
  const std::string mail = "cy@example.com";

  void SetUp() override {
    // Without the built service no test here can run, so the message names the target to build.
    ASSERT_TRUE(std::filesystem::exists(qm::test::ServiceChild::binary())) << "build the target quillmere-service";
    svc = std::make_unique<qm::test::ServiceChild>(sb.sub("svc"));
    ASSERT_TRUE(svc->start()) << svc->errors();
    a = openCore(sb.sub("a"), svc->base());
    b = openCore(sb.sub("b"), svc->base());
    // `openCore` gives null on failure, so this must stop the setup before either core is used.
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(signInByCode(*a, *svc, mail));
    ASSERT_TRUE(signInByCode(*b, *svc, mail));
    g = std::make_unique<Gui>(qm::Snapshot{});
    // The window begins with an empty snapshot and is switched to core A before it starts, so what
    // it shows comes from the real core.
    g->useCore(a);
    g->start();
    PageHost h;
    h.parent = &g->win().parent;
    h.st = g->app->st;
    h.ops = CoreOps::forApp(a);
    h.toast = [this](const std::string& t, const std::string& bt, std::function<void()> act) {
      g->win().toast(t, bt, act);
    };
    // The welcome page is bound too, because signing out or deleting the account leads there.
    g->win().welcome->bind(h);
    page().bind(h, &g->app->prefs, nullptr);
    ASSERT_TRUE(top("main"));
    g->win().show("account");
  }
  // Runs even when the setup stopped half way, hence the null checks. The order matters: first the
  // state that feeds the window is stopped, then the window goes, and the cores it used are
  // stopped last.
  void TearDown() override {
    if (g && g->app->st) g->app->st->stop();
    g.reset();
    if (a) a->Stop();
    if (b) b->Stop();
  }
  AccountPage& page() { return *g->win().account; }
  // Waits for the window's top page to change. The limit is generous because the change follows
  // real requests to the service.
  bool top(const char* child) {
    return waitFor([&] { return std::string(g->topChild()) == child; }, 30s);
  }
  // B's view of computer A, by A's ID; empty when B does not list it.
  std::string nameOfAOnB() {
    for (const auto& d : b->Snapshot().Devices)
      if (d.ID == a->Snapshot().DeviceID) return d.Name;
    return "";
  }
  // Presses the button and agrees to the question. False means that the question did not appear;
  // true says nothing about the outcome, which the caller has to wait for.
  bool confirmYes(GtkWidget* button, const char* heading) {
    g_signal_emit_by_name(button, "clicked");
    auto* c = waitDialog(heading);
    if (!c) return false;
    answer(c, "yes");
    return true;
  }
};

TEST_F(AccountService, RenameEmailsAndSignOut) {
  auto& p = page();
  EXPECT_EQ(title(p.who), mail);
  EXPECT_EQ(subtitle(p.who), "Signed in with email");
  ASSERT_TRUE(waitFor([&] { return !nameOfAOnB().empty(); }, 20s)) << "B never listed A";

  // The e-mails preference goes to the account and back.
  ASSERT_TRUE(waitFor([&] { return shown(p.emailsRow); }, 10s));
  bool was = checked(p.emails);
  gtk_check_button_set_active(GTK_CHECK_BUTTON(p.emails), !was);
  // Asks the service itself and not the page. The stored value must be the opposite of `was`: if
  // the box was on, the preference must now be empty, and if it was off, it must hold something.
  auto stored = [&] {
    auto r = a->account().emailsCall("GET");
    return r && r->second.empty() == was;
  };
  ASSERT_TRUE(waitFor(stored, 10s));
  EXPECT_EQ(checked(p.emails), !was);
  for (bool dark : {false, true}) {
    forceColor(dark);
    g->shot("account");
  }
  forceColor(false);

  // A new name reaches the other computer; a refused one leaves the saved name.
  gtk_editable_set_text(GTK_EDITABLE(p.name), " studio-a ");
  apply(p.name);
  ASSERT_TRUE(waitFor([&] { return g->win().lastToast && std::string(adw_toast_get_title(g->win().lastToast)) == "Name saved"; }, 10s));
  EXPECT_EQ(a->Snapshot().DeviceName, "studio-a");
  EXPECT_TRUE(waitFor([&] { return nameOfAOnB() == "studio-a"; }, 20s)) << nameOfAOnB();
  // One character more than the 64 that are allowed, so the name is refused and the field goes
  // back to the name saved just before.
  gtk_editable_set_text(GTK_EDITABLE(p.name), std::string(65, 'x').c_str());
  apply(p.name);
  auto* d = waitDialog("Name not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dialogBody(d), "Use a name of 1 to 64 characters.");
  answer(d, "ok");
  EXPECT_EQ(typed(p.name), "studio-a");

  // Signed out: the welcome page, and the account no longer lists A.
  ASSERT_TRUE(confirmYes(p.signOutBtn, "Sign out?"));
  ASSERT_TRUE(top("welcome"));
  EXPECT_FALSE(a->AccountSignedIn());
  // B learns of the sign-out through the service, so this is polled. `nameOfAOnB` gives an empty
  // string once A's ID is no longer in B's list.
  EXPECT_TRUE(waitFor([&] { return nameOfAOnB().empty(); }, 20s)) << "B still lists A";
}

TEST_F(AccountService, DeleteAccountRefusedWhileTheServiceIsDown) {
  auto& p = page();
  // The connection must be up first; otherwise the wait for it to drop could pass before the
  // service was even stopped.
  ASSERT_TRUE(waitFor([&] { return a->Snapshot().Service.Connected; }, 20s));
  svc->stop();
  ASSERT_TRUE(waitFor([&] { return !a->Snapshot().Service.Connected; }, 20s));
  // The core notices the loss first and the page follows with a later snapshot, so the page needs
  // a wait of its own.
  ASSERT_TRUE(waitFor([&] { return title(p.net) == "Offline"; }, 5s));
  ASSERT_TRUE(confirmYes(p.deleteBtn, "Delete your Ulvara account?"));
  auto* d = waitDialog("Account not deleted");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dialogBody(d), "Not connected to the Quillmere service. Check the internet connection and try again.");
  answer(d, "ok");
  // A refused deletion must leave the user signed in, on the main page and able to press the
  // button again.
  EXPECT_STREQ(g->topChild(), "main");
  EXPECT_TRUE(gtk_widget_get_sensitive(p.deleteBtn));

  // The same service is started again. The longer wait after it leaves the core time to reconnect
  // by itself.
  ASSERT_TRUE(svc->start()) << svc->errors();
  ASSERT_TRUE(waitFor([&] { return a->Snapshot().Service.Connected; }, 30s));
  ASSERT_TRUE(confirmYes(p.deleteBtn, "Delete your Ulvara account?"));
  ASSERT_TRUE(top("welcome"));
  // The account is gone for the other computer too.
  EXPECT_TRUE(waitFor([&] {
    // Either sign is enough: B has been signed out, or B has been marked as removed.
    auto s = b->Snapshot();
    return !s.SignedIn || s.Removed;
  }, 20s));
}

}  // namespace
}  // namespace qm::gui::test
