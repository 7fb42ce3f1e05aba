// The welcome page: provider buttons and the browser sign-in's waiting view
// over crafted snapshots; the e-mail steps and local checks over held core
// calls; and sign-ins against quillmere-service on loopback, by code, by
// password, with a forgotten password, and through a browser.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/linux/welcome_page.h"
#include "core/app/app.h"
#include "tests/gui/harness.h"
#include "tests/gui/testdata/dialogs.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/service_child.h"

namespace qm::gui::test {
namespace {

using namespace std::chrono_literals;

// Tests the welcome page at three depths. With HeldCalls in place of the core, tests set row text,
// emit widget signals and push snapshots, then look at the page and at the calls recorded. A
// second group opens each step by environment variable and takes pictures. The last runs a real
// core against a service process, through ServiceWindow and, for the browser sign-in, TestBrowser.
// Work finishes on other threads or in other processes, so checks follow a waitFor or pump that
// keeps the main loop turning.
std::string labelText(GtkWidget* l) { return gtk_label_get_text(GTK_LABEL(l)); }
// The choice step has an error label of its own and the other steps share one. A hidden label
// counts as no error, whatever text is still in it.
std::string shownError(WelcomePage& p) {
  GtkWidget* l = p.step == kChoice ? p.error : p.errLabel;
  return gtk_widget_get_visible(l) ? labelText(l) : "";
}
void type(GtkWidget* row, const char* text) { gtk_editable_set_text(GTK_EDITABLE(row), text); }
// Returns the row's raw text, so tests can tell what the page trims for sending from what it
// leaves in the row.
std::string typed(GtkWidget* row) { return gtk_editable_get_text(GTK_EDITABLE(row)); }
// What Enter in a row does.
void enter(GtkWidget* row) { g_signal_emit_by_name(row, "entry-activated"); }
// Emitting the signal reaches the handlers even when the button is insensitive, so the busy test
// checks the page's own guard too.
void click(GtkWidget* b) { g_signal_emit_by_name(b, "clicked"); }
// Reads the widget's own flag only; a widget can count as shown while its stack page is not the
// visible one.
bool shown(GtkWidget* w) { return gtk_widget_get_visible(w); }

// Core calls that record what they were given and can be held.
struct HeldCalls {
  // Guards calls and fail, which the test and the threads running the calls share. hold and
  // running are atomic so they can be polled without it.
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> hold{false};
  std::atomic<int> running{0};
  std::string fail;  // the error every call answers; empty: success
  // The functions keep a pointer to this object, so it must outlive whatever holds the returned
  // ops.
  std::shared_ptr<CoreOps> ops() {
    auto o = std::make_shared<CoreOps>();
    // Records the call before waiting, so a test can see it while it is held. fail is read only
    // after the wait, so an error set meanwhile applies to the held call.
    auto answer = [this](std::string call) -> Status {
      running++;
      {
        // The lock is released before the wait below; otherwise taken() would block for as long as
        // the call is held.
        std::lock_guard l(mu);
        calls.push_back(call);
      }
      while (hold) std::this_thread::sleep_for(5ms);
      running--;
      std::lock_guard l(mu);
      // The qualified name is needed because the member fail hides the function.
      if (!fail.empty()) return qm::fail(fail);
      return {};
    };
    o->emailCode = [answer](const std::string& e) { return answer("code " + e); };
    // Arguments are joined by single spaces, so an empty password leaves a trailing space in the
    // record.
    o->emailSignIn = [answer](const std::string& e, const std::string& c, const std::string& p) {
      return answer("signin " + e + " " + c + " " + p);
    };
    // Ignores hold and does not count in running. The address carries the provider id, so a test
    // can tell which sign-in it belongs to.
    o->beginSignIn = [this](const std::string& p) -> Result<std::string> {
      std::lock_guard l(mu);
      calls.push_back("begin " + p);
      if (!fail.empty()) return std::unexpected(Error(fail));
      return "http://127.0.0.1:9/authorize?p=" + p;
    };
    // Only records; the page leaves its waiting view when a test sends a snapshot without
    // SigningIn.
    o->cancelSignIn = [this] {
      std::lock_guard l(mu);
      calls.push_back("cancel");
    };
    return o;
  }
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return calls;
  }
};

struct Welcome : ::testing::Test {
  // Declared before g, so the window and its use of the recorded calls are gone before this is
  // destroyed.
  HeldCalls core;
  std::unique_ptr<Gui> g;
  WelcomePage& page() { return *g->win().welcome; }
  // Called by each test rather than from SetUp, so a test can set environment variables before the
  // window is made.
  void startPage() {
    g = std::make_unique<Gui>(qm::Snapshot{});
    g->start();
    PageHost h;
    h.st = g->app->st;
    h.ops = core.ops();
    h.toast = [this](const std::string& t, const std::string& b, std::function<void()> a) { g->win().toast(t, b, a); };
    // Binding comes after start, when the page exists, and routes its calls to the recorder.
    page().bind(h);
  }
  // Also passes for input the page refused by itself, where no call was started.
  bool idle() {
    return waitFor([&] { return !page().busy; }, 5s);
  }
};

// One walk through all the steps: each block starts from the step and row texts the previous one
// left, so the blocks cannot be reordered.
TEST_F(Welcome, StepsLocalChecksAndBack) {
  startPage();
  auto& p = page();
  EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(p.pages)), "choice");
  EXPECT_FALSE(shown(p.back));
  click(p.emailBtn);
  EXPECT_EQ(p.step, kEmail);
  EXPECT_TRUE(shown(p.back));
  EXPECT_EQ(labelText(p.goLabel), "Send code");

  // Each step's own refusal, before anything is sent.
  enter(p.email);
  EXPECT_EQ(shownError(p), "Enter your email address.");
  type(p.email, "  you@example.com ");
  enter(p.email);
  ASSERT_TRUE(idle());
  // The address is trimmed for the call; the row itself keeps the spaces, as checked further down.
  EXPECT_EQ(core.taken(), std::vector<std::string>{"code you@example.com"});
  EXPECT_EQ(p.step, kCode);
  EXPECT_FALSE(shown(p.email));
  EXPECT_FALSE(shown(p.newPassword));
  EXPECT_EQ(labelText(p.note), "We've sent a 6-digit code to you@example.com. It works for 15 minutes.");
  struct {
    const char* code;
    bool ok;
  } codes[] = {{"123 456", false}, {"12345", false}, {"1234567", false}, {"", false},
               {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", true},  // six full-width digits
               {" 654321 ", true}};
  // The call count is read afresh for each row, because an accepted code adds extra calls: the
  // page returns to the choice step and a new code is requested to reach the code step again. A
  // refused code must add none.
  for (const auto& c : codes) {
    size_t before = core.taken().size();
    type(p.code, c.code);
    enter(p.code);
    ASSERT_TRUE(idle());
    EXPECT_EQ(core.taken().size(), before + (c.ok ? 1 : 0)) << c.code;
    if (!c.ok) EXPECT_EQ(shownError(p), "Enter the 6-digit code from the email.") << c.code;
    if (c.ok) {
      EXPECT_EQ(p.step, kChoice) << "a good sign-in starts over";
      click(p.emailBtn);
      enter(p.email);
      ASSERT_TRUE(idle());
    }
  }
  // The last row was accepted, so the newest call is the loop's request for another code and the
  // sign-in stands just before it. That entry shows " 654321 " trimmed and an empty password after
  // the last space.
  EXPECT_EQ(core.taken().back(), "code you@example.com");
  EXPECT_EQ(core.taken()[core.taken().size() - 2], "signin you@example.com 654321 ");

  // Back from a code step reached by "Send code" goes to the address.
  click(p.back);
  EXPECT_EQ(p.step, kEmail);
  click(p.usePassword);
  EXPECT_EQ(p.step, kPassword);
  EXPECT_TRUE(shown(p.forgot) && shown(p.useCode) && !shown(p.usePassword) && !shown(p.resend));
  enter(p.password);
  EXPECT_EQ(shownError(p), "Enter your password.");
  // Filled in so that the check for an empty row after Back means something.
  type(p.password, "secret words");
  click(p.forgot);
  ASSERT_TRUE(idle());
  EXPECT_EQ(p.step, kCode);
  EXPECT_TRUE(p.reset);
  EXPECT_TRUE(shown(p.newPassword));
  // Six valid digits, so only the empty new password can cause the refusal.
  type(p.code, "111111");
  enter(p.code);
  EXPECT_EQ(shownError(p), "Enter a new password.");
  type(p.newPassword, "new secret");
  // Back from the reset code step: the password step, with its row empty.
  click(p.back);
  EXPECT_EQ(p.step, kPassword);
  EXPECT_FALSE(p.reset);
  EXPECT_EQ(typed(p.password), "");
  EXPECT_EQ(typed(p.code), "");
  EXPECT_EQ(typed(p.newPassword), "");
  // Back clears the password and code rows but leaves the address exactly as typed.
  EXPECT_EQ(typed(p.email), "  you@example.com ");

  // A refusal from the core is shown as it comes; the address stays.
  {
    // The calls read fail on other threads, so it is set under their lock.
    std::lock_guard l(core.mu);
    core.fail = "Wrong email or password.";
  }
  type(p.password, " spaced ");
  enter(p.password);
  ASSERT_TRUE(idle());
  // Three spaces stand before "spaced": one after the address, one after the empty code, and the
  // password's own. Passwords are passed on untrimmed.
  EXPECT_EQ(core.taken().back(), "signin you@example.com   spaced ");
  EXPECT_EQ(shownError(p), "Wrong email or password.");
  EXPECT_EQ(p.step, kPassword);
  click(p.back);
  EXPECT_EQ(p.step, kChoice);
  // The refusal is not carried over to the choice step's label.
  EXPECT_EQ(shownError(p), "");
}

TEST_F(Welcome, BusyLocksTheButtonsAndEnter) {
  startPage();
  auto& p = page();
  click(p.emailBtn);
  type(p.email, "you@example.com");
  // Set before Enter; otherwise the call could finish before the locked state is looked at.
  core.hold = true;
  enter(p.email);
  // Shows that the call has reached the core and is being held there, not merely that the page
  // marked itself busy.
  ASSERT_TRUE(waitFor([&] { return core.running == 1; }, 5s));
  EXPECT_TRUE(p.busy);
  for (GtkWidget* b : {p.goBtn, p.usePassword, p.useCode, p.forgot, p.resend, p.back})
    EXPECT_FALSE(gtk_widget_get_sensitive(b));
  EXPECT_TRUE(shown(p.goSpinner));
  g->shot("busy");
  // Neither Enter, the main button nor Back starts or changes anything.
  enter(p.email);
  click(p.goBtn);
  p.goBack();
  // Gives a wrongly started second call time to show up before the calls are counted.
  pump(100ms);
  EXPECT_EQ(core.taken().size(), 1u);
  EXPECT_EQ(p.step, kEmail);
  // The held call now answers success, which takes the page on to the code step.
  core.hold = false;
  ASSERT_TRUE(idle());
  EXPECT_EQ(p.step, kCode);
  for (GtkWidget* b : {p.goBtn, p.resend, p.back}) EXPECT_TRUE(gtk_widget_get_sensitive(b));
  EXPECT_FALSE(shown(p.goSpinner));
  // "Send a new code" goes to the same address and empties the code row.
  type(p.code, "12");
  click(p.resend);
  ASSERT_TRUE(idle());
  EXPECT_EQ(core.taken(), (std::vector<std::string>{"code you@example.com", "code you@example.com"}));
  EXPECT_EQ(typed(p.code), "");
  ASSERT_NE(g->win().lastToast, nullptr);
  EXPECT_STREQ(adw_toast_get_title(g->win().lastToast), "New code sent");
}

// The same browser failure in every snapshot shows once; a new one shows.
TEST_F(Welcome, BrowserErrorShownOncePerError) {
  startPage();
  auto& p = page();
  qm::Snapshot s;
  s.SignInError = "The browser sign-in was cancelled.";
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return shownError(p) == s.SignInError; }, 2s));
  // Leaves the choice step, so a repeat of the old error would be noticed: it would pull the page
  // back.
  click(p.emailBtn);
  g->core.set(s);
  // Something that should not happen cannot be waited for, so the loop simply runs for a while.
  pump(400ms);
  EXPECT_EQ(p.step, kEmail);
  s.SignInError = "Sign-in timed out.";
  g->core.set(s);
  // A different text counts as a new failure and brings the page back from the e-mail step.
  ASSERT_TRUE(waitFor([&] { return p.step == kChoice && shownError(p) == s.SignInError; }, 2s));
}

std::string buttonText(GtkWidget* b) {
  // A provider button's label is the last child of its box.
  GtkWidget* box = gtk_button_get_child(GTK_BUTTON(b));
  return gtk_label_get_text(GTK_LABEL(gtk_widget_get_last_child(box)));
}

// The colour at the centre of the Apple button's mark.
guint32 appleMarkCentre(WelcomePage& p) {
  GdkPaintable* m = gtk_image_get_paintable(GTK_IMAGE(p.appleLogo));
  // 0 equals neither colour the test expects, so an image that is not a texture fails the check
  // instead of crashing.
  if (!GDK_IS_TEXTURE(m)) return 0;
  GdkTexture* t = GDK_TEXTURE(m);
  int w = gdk_texture_get_width(t), h = gdk_texture_get_height(t);
  std::vector<guint32> px(size_t(w) * h);
  // Pixels arrive as 32-bit values that read as 0xAARRGGBB; the stride is given in bytes, four per
  // pixel.
  gdk_texture_download(t, reinterpret_cast<guchar*>(px.data()), size_t(w) * 4);
  // For a 64 by 64 mark this is row 32 + 8 = 40, column 32, so index 40 * 64 + 32 = 2592.
  return px[size_t(h / 2 + h / 8) * w + w / 2];  // inside the body, below the leaf
}

TEST_F(Welcome, ProviderButtonsBannerAndAppleLook) {
  startPage();
  auto& p = page();
  // Google, Apple and Microsoft have fixed buttons that are shown or hidden; any other provider
  // gets a button in the others box, in list order.
  struct {
    std::vector<ProviderInfo> providers;
    bool google, apple, microsoft;
    std::vector<std::string> others;
  } cases[] = {
      {{{"google", "Google"}, {"microsoft", "Microsoft"}}, true, false, true, {}},
      {{{"google", "Google"}, {"apple", "Apple"}, {"microsoft", "Microsoft"}}, true, true, true, {}},
      {{{"microsoft", "Microsoft"}, {"corp", "Corp Login"}, {"lab", "Lab"}}, false, false, true,
       {"Continue with Corp Login", "Continue with Lab"}},
      {{}, false, false, false, {}},
  };
  for (const auto& c : cases) {
    qm::Snapshot s;
    s.Providers = c.providers;
    g->core.set(s);
    // Each row's list differs from the one before, so this wait cannot pass on the previous row's
    // snapshot.
    ASSERT_TRUE(waitFor([&] { return g->app->st->snap().Providers == c.providers; }, 2s));
    EXPECT_EQ(shown(p.google), c.google);
    EXPECT_EQ(shown(p.apple), c.apple);
    EXPECT_EQ(shown(p.microsoft), c.microsoft);
    std::vector<std::string> others;
    for (GtkWidget* b = gtk_widget_get_first_child(p.others); b; b = gtk_widget_get_next_sibling(b))
      others.push_back(buttonText(b));
    EXPECT_EQ(others, c.others);
    // Without added providers the box itself is hidden too.
    EXPECT_EQ(shown(p.others), !c.others.empty());
  }
  // An added provider's button starts its own sign-in.
  qm::Snapshot s;
  s.Providers = {{"corp", "Corp Login"}};
  s.Removed = true;
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return compat::bannerRevealed(p.removedBanner); }, 2s));
  click(gtk_widget_get_first_child(p.others));
  // The provider's id is passed on, not the name on the button.
  EXPECT_EQ(core.taken().back(), "begin corp");
  s.Removed = false;
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return !compat::bannerRevealed(p.removedBanner); }, 2s));

  // The desktop's style decides the Apple button's look while the page is open.
  forceColor(false);
  EXPECT_FALSE(gtk_widget_has_css_class(p.apple, "dark"));
  guint32 light = appleMarkCentre(p);
  forceColor(true);
  EXPECT_TRUE(gtk_widget_has_css_class(p.apple, "dark"));
  guint32 dark = appleMarkCentre(p);
  // The scheme outlives this window, so it is set back to light for later tests.
  forceColor(false);
  // Opaque white on the black button, opaque black on the white one.
  EXPECT_EQ(light, 0xffffffffu);
  EXPECT_EQ(dark, 0xff000000u);
}

TEST_F(Welcome, WaitingViewCancelAndRefusal) {
  // Needed only while the window starts, and removed right after so later windows keep their usual
  // size.
  setenv("QMP_SIZE", "400x760", 1);  // the other test of this view shoots it wide
  startPage();
  unsetenv("QMP_SIZE");
  auto& p = page();
  qm::Snapshot s;
  s.Providers = {{"google", "Google"}, {"microsoft", "Microsoft"}};
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return shown(p.google); }, 2s));
  click(p.microsoft);
  EXPECT_EQ(core.taken().back(), "begin microsoft");
  EXPECT_EQ(p.lastURL, "http://127.0.0.1:9/authorize?p=microsoft");
  // The recorder does not change any snapshot, so the test plays the core's part here. The waiting
  // view follows SigningIn, not the click.
  s.SigningIn = "Microsoft";
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return std::string(gtk_stack_get_visible_child_name(GTK_STACK(p.pages))) == "waiting"; }, 2s));
  EXPECT_EQ(labelText(p.waitingText), "Finish signing in with Microsoft in your browser.");
  EXPECT_FALSE(shown(p.back));
  pump(400ms);  // past the cross-fade
  for (bool dark : {false, true}) {
    forceColor(dark);
    g->shot("waiting");
  }
  forceColor(false);
  click(p.cancel);
  EXPECT_EQ(core.taken().back(), "cancel");
  // The cancel was only recorded; clearing the name is what brings the choice view back.
  s.SigningIn = "";
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return std::string(gtk_stack_get_visible_child_name(GTK_STACK(p.pages))) == "choice"; }, 2s));
  EXPECT_FALSE(shown(p.back));
  // A refused start shows its text under the buttons and opens nothing.
  {
    std::lock_guard l(core.mu);
    core.fail = "Sign-in with Google isn't set up in this build.";
  }
  // Emptied so that the address left by the earlier Microsoft attempt cannot hide a new one.
  p.lastURL.clear();
  click(p.google);
  EXPECT_EQ(shownError(p), "Sign-in with Google isn't set up in this build.");
  EXPECT_EQ(p.lastURL, "");
}

// Each previewed step, light and dark.
TEST(WelcomeShots, EachStep) {
  // The empty size leaves QMP_SIZE unset, so the first round uses the window's default.
  for (const char* size : {"", "400x760"}) {
    for (const char* step : {"choice", "email", "code", "reset", "password"}) {
      if (*size) setenv("QMP_SIZE", size, 1);
      // Set before the Gui is built, so the page opens directly at this step.
      setenv("QMP_WELCOME", step, 1);
      qm::Snapshot first;
      first.Providers = {{"google", "Google"}, {"apple", "Apple"}, {"microsoft", "Microsoft"}, {"corp", "Corp Login"}};
      Gui g(first);
      g.start();
      auto& p = *g.win().welcome;
      std::string want = step;
      // "code" and "reset" are the same step and differ only in p.reset, which the next checks
      // tell apart.
      int n = want == "choice" ? kChoice : want == "email" ? kEmail : want == "password" ? kPassword : kCode;
      EXPECT_EQ(p.step, n) << step;
      EXPECT_EQ(p.reset, want == "reset");
      EXPECT_EQ(shown(p.newPassword), want == "reset");
      for (bool dark : {false, true}) {
        forceColor(dark);
        pump(300ms);
        g.shot(step);
      }
      forceColor(false);
      // Environment variables last for the whole process; left set, they would change the windows
      // of later tests.
      unsetenv("QMP_WELCOME");
      unsetenv("QMP_SIZE");
    }
  }
}

// ---- quillmere-service on loopback.

TEST(WelcomeService, CodeSignInReachesTheMainView) {
  // A missing service program fails the test with a hint instead of skipping it.
  ASSERT_TRUE(std::filesystem::exists(qm::test::ServiceChild::binary())) << "build the target quillmere-service";
  qm::test::Sandbox sb;
  qm::test::ServiceChild svc(sb.sub("svc"));
  ASSERT_TRUE(svc.start()) << svc.errors();
  AppOptions ao;
  ao.Service = svc.base();
  ao.Engine.LANPort = -1;
  ao.Engine.UDPPort = -1;
  ao.Engine.NoPortMap = true;
  auto opened = OpenApp(sb.sub("app"), ao);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<App> core(std::move(*opened));
  ASSERT_TRUE(core->Start());

  Gui g(qm::Snapshot{});
  g.useCore(core);
  g.start();
  EXPECT_STREQ(g.topChild(), "welcome");
  auto& p = *g.win().welcome;
  PageHost h;
  h.st = g.app->st;
  h.ops = CoreOps::forApp(core);
  // Replaces the page's calls with those of the real core; the page exists only once the Gui has
  // started.
  p.bind(h);

  // The address is typed with a capital and a leading space, but the code is looked up under this
  // form, so the test also covers that clean-up.
  const std::string mail = "ana@example.com";
  click(p.emailBtn);
  type(p.email, " Ana@Example.com");
  enter(p.email);
  ASSERT_TRUE(waitFor([&] { return !p.busy; }, 30s));
  ASSERT_EQ(p.step, kCode) << shownError(p);
  std::string code;
  // The assignment inside the condition keeps the code as soon as the service has one for this
  // address.
  ASSERT_TRUE(waitFor([&] { return !(code = svc.lastCode(mail)).empty(); }, 5s));

  // A wrong code: the service's refusal, as the core words it.
  std::string wrong = code;
  // Changes only the first digit, 4 to 5 or 9 to 0, so the code is wrong but still six digits. It
  // passes the page's own check and reaches the service.
  wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
  type(p.code, wrong.c_str());
  enter(p.code);
  ASSERT_TRUE(waitFor([&] { return !p.busy; }, 30s));
  std::string refused = shownError(p);
  EXPECT_FALSE(refused.empty());
  // Rules out the page's local refusal, so the text must have come back from the call.
  EXPECT_NE(refused, "Enter the 6-digit code from the email.");
  EXPECT_STREQ(g.topChild(), "welcome");
  EXPECT_EQ(p.step, kCode);
  {
    // Sends the same wrong code straight through the core, to compare its message with what the
    // page shows.
    auto again = core->AccountEmailSignIn(mail, wrong, "");
    ASSERT_FALSE(again);
    EXPECT_EQ(refused, again.error().message());
  }
  for (bool dark : {false, true}) {
    forceColor(dark);
    g.shot("wrong-code");
  }
  forceColor(false);

  // The mailed code, typed with a space around it.
  type(p.code, (" " + code + " ").c_str());
  enter(p.code);
  ASSERT_TRUE(waitFor([&] { return std::string(g.topChild()) == "main"; }, 30s)) << shownError(p);
  EXPECT_TRUE(core->Snapshot().SignedIn);
  EXPECT_EQ(p.step, kChoice);
  EXPECT_EQ(typed(p.code), "");
  // The window's state stops before the core it works with; ServiceWindow's destructor keeps the
  // same order.
  g.app->st->stop();
  core->Stop();
}

// The window over a core of its own that meets svc; the page gets the
// core's calls.
struct ServiceWindow {
  // Declared before g, so the window is destroyed first.
  std::shared_ptr<App> core;
  std::unique_ptr<Gui> g;
  // When the core cannot be opened this returns with g still null, which is why tests assert w.g
  // before using the page.
  ServiceWindow(const std::string& dir, const std::string& service, const std::string& table = "") {
    AppOptions ao;
    ao.Service = service;
    ao.Engine.LANPort = -1;
    ao.Engine.UDPPort = -1;
    ao.Engine.NoPortMap = true;
    auto opened = OpenApp(dir, ao);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return;
    core = std::move(*opened);
    // Set between opening and starting, so the core starts with the test's providers.
    if (!table.empty()) core->providerTable = table;
    EXPECT_TRUE(core->Start());
    g = std::make_unique<Gui>(qm::Snapshot{});
    g->useCore(core);
    g->start();
    PageHost h;
    h.st = g->app->st;
    h.ops = CoreOps::forApp(core);
    // Captures this, so the object has to stay where it was built.
    h.toast = [this](const std::string& t, const std::string& b, std::function<void()> a) { g->win().toast(t, b, a); };
    g->win().welcome->bind(h);
  }
  // Copes with a half-built object: either pointer may be null after a failed open.
  ~ServiceWindow() {
    if (g && g->app->st) g->app->st->stop();
    if (core) core->Stop();
  }
  WelcomePage& page() { return *g->win().welcome; }
  bool top(const char* child) {
    return waitFor([&] { return std::string(g->topChild()) == child; }, 30s);
  }
  // Everything the program logged in this process so far.
  std::string log() { return qm::test::readAll(g->data.path() + "/quillmere.log"); }
};

TEST(WelcomeService, ForgottenPasswordThenPasswordSignIn) {
  ASSERT_TRUE(std::filesystem::exists(qm::test::ServiceChild::binary())) << "build the target quillmere-service";
  qm::test::Sandbox sb;
  qm::test::ServiceChild svc(sb.sub("svc"));
  ASSERT_TRUE(svc.start()) << svc.errors();
  ServiceWindow w(sb.sub("app"), svc.base());
  ASSERT_TRUE(w.g);
  auto& p = w.page();
  // A distinctive phrase, so finding it in the log at the end could not be chance.
  const std::string mail = "bo@example.com", secret = "rose-garden-lantern";

  click(p.emailBtn);
  click(p.usePassword);
  type(p.email, mail.c_str());
  // The reset starts from the password step and uses the address already typed there.
  click(p.forgot);
  ASSERT_TRUE(waitFor([&] { return !p.busy; }, 30s));
  ASSERT_EQ(p.step, kCode) << shownError(p);
  ASSERT_TRUE(p.reset);
  std::string code;
  ASSERT_TRUE(waitFor([&] { return !(code = svc.lastCode(mail)).empty(); }, 5s));
  type(p.code, code.c_str());
  type(p.newPassword, secret.c_str());
  // Enter in the new password row submits both the code and the password.
  enter(p.newPassword);
  ASSERT_TRUE(w.top("main")) << shownError(p);
  EXPECT_EQ(typed(p.newPassword), "");

  // Signed out, the new password signs in.
  w.core->SignOut();
  // The sign-out was made on the core directly, so the window's state is told to read it again.
  w.g->app->st->Refresh();
  ASSERT_TRUE(w.top("welcome"));
  click(p.emailBtn);
  click(p.usePassword);
  type(p.email, mail.c_str());
  // A wrong password comes first, to show that the later success depends on the right one.
  type(p.password, "not-the-password");
  enter(p.password);
  ASSERT_TRUE(waitFor([&] { return !p.busy; }, 30s));
  EXPECT_FALSE(shownError(p).empty());
  EXPECT_STREQ(w.g->topChild(), "welcome");
  type(p.password, secret.c_str());
  enter(p.password);
  ASSERT_TRUE(w.top("main")) << shownError(p);
  EXPECT_EQ(typed(p.password), "");
  auto snap = w.core->Snapshot();
  ASSERT_TRUE(snap.Account);
  EXPECT_EQ(snap.Account->Provider, "email");

  std::string log = w.log();
  // Checked first, because searching an empty log for the secrets would prove nothing.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(secret), std::string::npos) << "the password was logged";
  EXPECT_EQ(log.find(code), std::string::npos) << "the code was logged";
}

// The test's default browser: a desktop entry for http and https whose
// program notes each address, waits for the test's word ("go-N" or
// "stop-N" for the N-th address) and then follows the address with curl,
// as a browser would, to the program's loopback return.
struct TestBrowser {
  std::string dir;
  explicit TestBrowser(std::string d) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
    std::string script = dir + "/browser.sh";
    // Each run appends its address and takes the line count as its number, so the second address
    // waits for go-2 or stop-2. It checks 600 times, 0.05 s apart, and so gives up by itself after
    // roughly 30 s. Proxies are bypassed because the addresses are on loopback.
    std::ofstream(script) << "#!/bin/sh\n"
                             "d='" << dir << "'\n"
                             "echo \"$1\" >> \"$d/opened\"\n"
                             "n=$(wc -l < \"$d/opened\")\n"
                             "i=0\n"
                             "while [ $i -lt 600 ]; do\n"
                             "  [ -e \"$d/stop-$n\" ] && exit 0\n"
                             "  [ -e \"$d/go-$n\" ] && exec curl -s -L --noproxy '*' --max-time 30 -o /dev/null \"$1\"\n"
                             "  sleep 0.05; i=$((i+1))\n"
                             "done\n";
    // The desktop entry runs the script directly, so it needs execute permission.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // XDG_DATA_HOME, and XDG_CONFIG_HOME below, must be set by now: a null from getenv cannot be
    // made into a string.
    std::string apps = std::string(getenv("XDG_DATA_HOME")) + "/applications";
    std::filesystem::create_directories(apps);
    // %u is where the launcher puts the address, which the script reads as its first argument.
    std::ofstream(apps + "/qm-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    // Makes the entry the default for both schemes, so opening a web address starts the script.
    std::ofstream(std::string(getenv("XDG_CONFIG_HOME")) + "/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=qm-test-browser.desktop\n"
           "x-scheme-handler/https=qm-test-browser.desktop\n";
  }
  // Counts 0 while the file does not exist yet, so it can be polled from the start.
  size_t opened() {
    std::ifstream f(dir + "/opened");
    size_t n = 0;
    for (std::string l; std::getline(f, l);) n++;
    return n;
  }
  // The n-th address opened (from 1).
  std::string line(size_t n) {
    std::ifstream f(dir + "/opened");
    std::string l;
    // The reading happens in the condition, so the body is empty. For n = 2 it reads twice and l
    // holds the second address.
    for (size_t i = 0; i < n && std::getline(f, l); i++) {
    }
    return l;
  }
  // Creates an empty file, such as go-3; the script looks only at whether it exists.
  void say(const std::string& word, size_t n) { std::ofstream(dir + "/" + word + "-" + std::to_string(n)); }
};

TEST(WelcomeService, BrowserSignInWaitsCancelsAndSignsIn) {
  ASSERT_TRUE(std::filesystem::exists(qm::test::ServiceChild::binary())) << "build the target quillmere-service";
  qm::test::Sandbox sb;
  // The desktop entry is written before the window starts, so it is in place for the first address
  // opened.
  TestBrowser browser(sb.sub("browser"));
  qm::test::OidcProvider idp;
  qm::test::ServiceChild svc(sb.sub("svc"));
  // The service and the program's own provider row below both take their values from idp, so their
  // client ids agree.
  Json providers = Json::array({
      {{"id", "google"}, {"issuer", idp.issuer()}, {"client_ids", {idp.clientId()}}},
  });
  ASSERT_TRUE(svc.start({"--providers=" + providers.dump()})) << svc.errors();
  // The program's "google" row, pointed at the test provider.
  Provider row;
  row.ID = "google";
  row.Name = "Google";
  row.AuthURL = idp.authUrl();
  row.TokenURL = idp.tokenUrl();
  row.ClientID = idp.clientId();
  row.Scopes = {"openid", "email"};
  OJson table = OJson::array({row.toJson()});
  ServiceWindow w(sb.sub("app"), svc.base(), table.dump());
  ASSERT_TRUE(w.g);
  auto& p = w.page();
  auto stackChild = [&] { return std::string(gtk_stack_get_visible_child_name(GTK_STACK(p.pages))); };
  ASSERT_TRUE(waitFor([&] { return shown(p.google); }, 5s));
  EXPECT_FALSE(shown(p.apple));

  // Before any sign-in there is no page to open again.
  click(p.openAgain);
  // Leaves time for a browser to start, so that the count of 0 means something.
  pump(300ms);
  EXPECT_EQ(browser.opened(), 0u);

  // The first attempt is opened twice, then given up while the browser waits.
  click(p.google);
  ASSERT_TRUE(waitFor([&] { return browser.opened() == 1; }, 10s)) << "the browser was not started";
  click(p.openAgain);
  ASSERT_TRUE(waitFor([&] { return browser.opened() == 2; }, 10s));
  // Opening again repeats the address of the running attempt; it does not begin a new sign-in.
  EXPECT_EQ(browser.line(1), browser.line(2));
  EXPECT_EQ(browser.line(1), p.lastURL);
  // Ends only the second run. The first keeps waiting, so the cancel below happens with a browser
  // still open; it is let go afterwards.
  browser.say("stop", 2);
  ASSERT_TRUE(waitFor([&] { return stackChild() == "waiting"; }, 5s));
  EXPECT_EQ(labelText(p.waitingText), "Finish signing in with Google in your browser.");
  EXPECT_FALSE(shown(p.back));
  pump(400ms);  // past the cross-fade
  for (bool dark : {false, true}) {
    forceColor(dark);
    w.g->shot("waiting");
  }
  forceColor(false);
  click(p.cancel);
  ASSERT_TRUE(waitFor([&] { return stackChild() == "choice"; }, 5s));
  EXPECT_EQ(w.core->Snapshot().SigningIn, "");
  browser.say("stop", 1);

  // The second goes through.
  click(p.google);
  // The file of opened addresses keeps growing, so this attempt is the third line although it is
  // the second sign-in.
  ASSERT_TRUE(waitFor([&] { return browser.opened() == 3; }, 10s));
  EXPECT_NE(browser.line(3), browser.line(1)) << "a new sign-in, a new address";
  ASSERT_TRUE(waitFor([&] { return stackChild() == "waiting"; }, 5s));
  // Lets the script follow the address and its redirects back to the program, which completes the
  // sign-in.
  browser.say("go", 3);
  ASSERT_TRUE(w.top("main")) << w.core->Snapshot().SignInError;
  auto snap = w.core->Snapshot();
  ASSERT_TRUE(snap.Account);
  EXPECT_EQ(snap.Account->Provider, "google");
  w.g->win().show("account");
  ASSERT_TRUE(waitFor([&] {
    // g_strcmp0 accepts null, so a subtitle not yet set just keeps the wait going.
    return g_strcmp0(adw_action_row_get_subtitle(ADW_ACTION_ROW(w.g->win().account->who)), "Signed in with Google") == 0;
  }, 5s));
}

}  // namespace
}  // namespace qm::gui::test
