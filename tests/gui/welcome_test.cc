// The welcome page's e-mail sign-in: its steps and local checks over held
// core calls, and a code sign-in against quillmere-service on loopback.
#include <atomic>
#include <filesystem>

#include "app/linux/welcome_page.h"
#include "core/app/app.h"
#include "tests/gui/harness.h"
#include "tests/gui/testdata/dialogs.h"
#include "tests/support/service_child.h"

namespace qm::gui::test {
namespace {

using namespace std::chrono_literals;

std::string labelText(GtkWidget* l) { return gtk_label_get_text(GTK_LABEL(l)); }
std::string shownError(WelcomePage& p) {
  GtkWidget* l = p.step == kChoice ? p.error : p.errLabel;
  return gtk_widget_get_visible(l) ? labelText(l) : "";
}
void type(GtkWidget* row, const char* text) { gtk_editable_set_text(GTK_EDITABLE(row), text); }
std::string typed(GtkWidget* row) { return gtk_editable_get_text(GTK_EDITABLE(row)); }
// What Enter in a row does.
void enter(GtkWidget* row) { g_signal_emit_by_name(row, "entry-activated"); }
void click(GtkWidget* b) { g_signal_emit_by_name(b, "clicked"); }
bool shown(GtkWidget* w) { return gtk_widget_get_visible(w); }

// Core calls that record what they were given and can be held.
struct HeldCalls {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> hold{false};
  std::atomic<int> running{0};
  std::string fail;  // the error every call answers; empty: success
  std::shared_ptr<CoreOps> ops() {
    auto o = std::make_shared<CoreOps>();
    auto answer = [this](std::string call) -> Status {
      running++;
      {
        std::lock_guard l(mu);
        calls.push_back(call);
      }
      while (hold) std::this_thread::sleep_for(5ms);
      running--;
      std::lock_guard l(mu);
      if (!fail.empty()) return qm::fail(fail);
      return {};
    };
    o->emailCode = [answer](const std::string& e) { return answer("code " + e); };
    o->emailSignIn = [answer](const std::string& e, const std::string& c, const std::string& p) {
      return answer("signin " + e + " " + c + " " + p);
    };
    return o;
  }
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return calls;
  }
};

struct Welcome : ::testing::Test {
  HeldCalls core;
  std::unique_ptr<Gui> g;
  WelcomePage& page() { return *g->win().welcome; }
  void startPage() {
    g = std::make_unique<Gui>(qm::Snapshot{});
    g->start();
    PageHost h;
    h.st = g->app->st;
    h.ops = core.ops();
    h.toast = [this](const std::string& t, const std::string& b, std::function<void()> a) { g->win().toast(t, b, a); };
    page().bind(h);
  }
  bool idle() {
    return waitFor([&] { return !page().busy; }, 5s);
  }
};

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
  type(p.password, "secret words");
  click(p.forgot);
  ASSERT_TRUE(idle());
  EXPECT_EQ(p.step, kCode);
  EXPECT_TRUE(p.reset);
  EXPECT_TRUE(shown(p.newPassword));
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
  EXPECT_EQ(typed(p.email), "  you@example.com ");

  // A refusal from the core is shown as it comes; the address stays.
  {
    std::lock_guard l(core.mu);
    core.fail = "Wrong email or password.";
  }
  type(p.password, " spaced ");
  enter(p.password);
  ASSERT_TRUE(idle());
  EXPECT_EQ(core.taken().back(), "signin you@example.com   spaced ");
  EXPECT_EQ(shownError(p), "Wrong email or password.");
  EXPECT_EQ(p.step, kPassword);
  click(p.back);
  EXPECT_EQ(p.step, kChoice);
  EXPECT_EQ(shownError(p), "");
}

TEST_F(Welcome, BusyLocksTheButtonsAndEnter) {
  startPage();
  auto& p = page();
  click(p.emailBtn);
  type(p.email, "you@example.com");
  core.hold = true;
  enter(p.email);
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
  pump(100ms);
  EXPECT_EQ(core.taken().size(), 1u);
  EXPECT_EQ(p.step, kEmail);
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
  click(p.emailBtn);
  g->core.set(s);
  pump(400ms);
  EXPECT_EQ(p.step, kEmail);
  s.SignInError = "Sign-in timed out.";
  g->core.set(s);
  ASSERT_TRUE(waitFor([&] { return p.step == kChoice && shownError(p) == s.SignInError; }, 2s));
}

// Each previewed step, light and dark.
TEST(WelcomeShots, EachStep) {
  for (const char* step : {"choice", "email", "code", "reset", "password"}) {
    setenv("QMP_WELCOME", step, 1);
    Gui g(qm::Snapshot{});
    g.start();
    auto& p = *g.win().welcome;
    std::string want = step;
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
    unsetenv("QMP_WELCOME");
  }
}

// ---- quillmere-service on loopback.

TEST(WelcomeService, CodeSignInReachesTheMainView) {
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
  g.app->openState = [&]() -> Result<std::shared_ptr<State>> {
    g.app->core = core;
    auto s = State::forCore(core);
    s->pollWait = 50ms;
    s->maxAge = 300ms;
    return s;
  };
  g.start();
  EXPECT_STREQ(g.topChild(), "welcome");
  auto& p = *g.win().welcome;
  PageHost h;
  h.st = g.app->st;
  h.ops = CoreOps::forApp(core);
  p.bind(h);

  const std::string mail = "ana@example.com";
  click(p.emailBtn);
  type(p.email, " Ana@Example.com");
  enter(p.email);
  ASSERT_TRUE(waitFor([&] { return !p.busy; }, 30s));
  ASSERT_EQ(p.step, kCode) << shownError(p);
  std::string code;
  ASSERT_TRUE(waitFor([&] { return !(code = svc.lastCode(mail)).empty(); }, 5s));

  // A wrong code: the service's refusal, as the core words it.
  std::string wrong = code;
  wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
  type(p.code, wrong.c_str());
  enter(p.code);
  ASSERT_TRUE(waitFor([&] { return !p.busy; }, 30s));
  std::string refused = shownError(p);
  EXPECT_FALSE(refused.empty());
  EXPECT_NE(refused, "Enter the 6-digit code from the email.");
  EXPECT_STREQ(g.topChild(), "welcome");
  EXPECT_EQ(p.step, kCode);
  {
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
  g.app->st->stop();
  core->Stop();
}

}  // namespace
}  // namespace qm::gui::test
