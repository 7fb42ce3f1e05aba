// E-mail sign-in: the address's normal form, the password verifier, and the
// code and password sign-ins end to end against quillmere-service.
#include <gtest/gtest.h>

#include "core/app/email.h"
#include "platform/base/log.h"
#include "tests/core/app/signin_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

// Checks that differently typed forms of one address lead to one account, and that passwords leave
// the App only as verifiers. The first two tests pin the pure functions: the normal form of an
// address, and the verifier that is salted with it. The EmailSignIn tests then run real Apps
// against a service process, with a recording front whose captured request bodies show what was
// sent. The verifier pinned in the second test is expected again in those bodies.
TEST(NormaliseEmail, TrimsAndLowerCasesEveryScript) {
  // Some literals are split, as in "\xBC" "CHER", because a hex escape swallows each hex digit
  // that follows it, here the C.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Me@Example.COM ", "me@example.com"},
      {"\t\xC3\x84NNE@B\xC3\xBC" "CHER.DE\xC2\xA0", "\xC3\xA4nne@b\xC3\xBC" "cher.de"},  // ÄNNE@BüCHER.DE + NBSP
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91@x.gr",                                // ΣΟΦΙΑ
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1@x.gr"},
      {"\xD0\x9F\xD0\xA0\xD0\x98@X.RU", "\xD0\xBF\xD1\x80\xD0\xB8@x.ru"},  // ПРИ
      {"\xE1\xBA\x9E@x.de", "\xC3\x9F@x.de"},                              // ẞ becomes ß
      {"Stra\xC3\x9F" "e@x.de", "stra\xC3\x9F" "e@x.de"},                  // ß stays: no case folding
      {"\xE3\x80\x80" "A@B\xE2\x80\x83", "a@b"},                           // ideographic and em spaces
      {"A\xFF" "B@x", "a\xFF" "b@x"},                                      // a stray byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseEmail(c.in), c.want) << c.in;
  // "strasse" and "straße" stay two addresses, since lower-casing does not turn ß into ss.
  EXPECT_NE(NormaliseEmail("STRASSE@x.de"), NormaliseEmail("Stra\xC3\x9F" "e@x.de"));
}

TEST(PasswordVerifier, PinnedAndSaltedByTheNormalisedAddress) {
  // Worked out apart from this code: libargon2's argon2id_hash_raw(t=3,
  // m=65536, p=4) over "correct horse" with the first 16 bytes of
  // SHA-256("qm-passwd\nme@example.com") as salt.
  auto v = passwordVerifier("me@example.com", "correct horse");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "xM9fGaMwq8_n2UMbr3I7EnU2VAcXzPXae8COhpRrKQc");
  auto typed = passwordVerifier("  Me@Example.COM ", "correct horse");
  ASSERT_TRUE(typed);
  // The address is normalised inside passwordVerifier too, so a caller may pass it as typed.
  EXPECT_EQ(*typed, *v);
  auto spaced = passwordVerifier("me@example.com", " correct horse ");
  ASSERT_TRUE(spaced);
  // The password is taken exactly as typed: spaces around it give another verifier.
  EXPECT_NE(*spaced, *v);
}

// Members are destroyed in reverse order: the Apps go first, then the front, the service process
// and last the sandbox that holds their files.
struct EmailSignIn : ::testing::Test {
  test::Sandbox sb;
  std::unique_ptr<test::ServiceChild> svc;
  std::unique_ptr<test::AccountFront> front;
  std::unique_ptr<test::AccountBaseEnv> env;
  std::vector<std::unique_ptr<App>> apps;

  void start(const std::vector<std::string>& settings = {}) {
    ASSERT_TRUE(std::filesystem::exists(test::ServiceChild::binary())) << "build the target quillmere-service";
    svc = std::make_unique<test::ServiceChild>(sb.sub("svc"));
    ASSERT_TRUE(svc->start(settings)) << svc->errors();
    // The front is built on the service's address, so the service has to be running first.
    front = std::make_unique<test::AccountFront>(svc->base());
    env = std::make_unique<test::AccountBaseEnv>(front->base());
  }
  void TearDown() override {
    // All Apps stop while the service is still up, before any of them is destroyed.
    for (auto& a : apps) a->Stop();
    apps.clear();
  }
  App& device(const std::string& name) {
    apps.push_back(test::openApp(sb.sub(name), svc->base()));
    EXPECT_TRUE(apps.back()->Start());
    // The reference stays good when more devices are added: the vector moves its pointers, not the
    // Apps.
    return *apps.back();
  }
  // typed is what the user enters; mailed is the normal form under which the service sends the
  // code.
  std::string code(App& a, const std::string& typed, const std::string& mailed) {
    // Remembered so that the wait below ends on a new code and not on one mailed earlier to the
    // same address.
    std::string before = svc->lastCode(mailed);
    auto r = a.AccountEmailCode(typed);
    EXPECT_TRUE(r) << r.error().message();
    std::string c;
    EXPECT_TRUE(waitFor([&] { return (c = svc->lastCode(mailed)) != before && !c.empty(); }, 5s));
    return c;
  }
  static std::string err(const Status& s) { return s ? "ok" : s.error().message(); }
  static std::string lastField(test::AccountFront& f, const std::string& path, const char* key) {
    auto b = f.bodies(path);
    // "(none)" means no request reached the path; "(absent)" means the last one lacked the key.
    if (b.empty()) return "(none)";
    auto j = Json::parse(b.back());
    return j.contains(key) ? j[key].get<std::string>() : "(absent)";
  }
};

TEST_F(EmailSignIn, CodeNewPasswordAndPasswordReachOneAccount) {
  // An ASSERT inside start() leaves only start(), so the test has to check for it here.
  ASSERT_NO_FATAL_FAILURE(start());
  std::string logPath = sb.sub("program.log");
  ASSERT_TRUE(log::setFile(logPath));
  log::setDebug(true);
  // Runs even when an ASSERT ends the test early, so later tests do not go on logging into a
  // sandbox that is gone.
  struct Restore {
    ~Restore() {
      log::setDebug(false);
      log::setStderr();
    }
  } restore;
  const std::string typed = "  Me@Example.COM ", addr = "me@example.com";

  // A code, typed with spaces around it.
  App& a = device("a");
  std::string c1 = code(a, typed, addr);
  EXPECT_EQ(lastField(*front, "/v1/app/email/code", "email"), addr);
  ASSERT_EQ(err(a.AccountEmailSignIn(typed, "  " + c1 + "\n", "")), "ok");
  // The spaces and the line end around the code were removed before it was sent.
  EXPECT_EQ(lastField(*front, "/v1/app/email/signin", "code"), c1);
  // An empty password sends no verifier field at all, rather than an empty one.
  EXPECT_EQ(lastField(*front, "/v1/app/email/signin", "verifier"), "(absent)");
  auto sa = a.Snapshot();
  ASSERT_TRUE(sa.SignedIn && sa.Account);
  EXPECT_EQ(sa.Account->Display, addr);
  EXPECT_EQ(sa.Account->Provider, "email");
  EXPECT_TRUE(waitFor([&] { return a.Snapshot().Service.Connected; }, 10s));

  // A code with a new password: 7 characters (9 bytes) are refused before anything is sent.
  App& b = device("b");
  std::string c2 = code(b, addr, addr);
  size_t sent = front->count();
  // Counting bytes would let this one through, as 9 is at least 8. The refusal happens in the App,
  // so c2 is not used up and works in the next call.
  EXPECT_EQ(err(b.AccountEmailSignIn(addr, c2, "p\xC3\xA4ss\xC3\xB6rd")), "Use a password of at least 8 characters.");
  EXPECT_EQ(front->count(), sent);
  ASSERT_EQ(err(b.AccountEmailSignIn(addr, c2, "correct horse")), "ok");
  // The same value as in the PasswordVerifier test, for the same address and password.
  EXPECT_EQ(lastField(*front, "/v1/app/email/signin", "new_verifier"),
            "xM9fGaMwq8_n2UMbr3I7EnU2VAcXzPXae8COhpRrKQc");
  ASSERT_TRUE(b.Snapshot().Account);
  // A second device that proves the same address joins the existing account.
  EXPECT_EQ(b.Snapshot().Account->ID, sa.Account->ID);

  // The used code is refused with the service's sentence.
  App& d = device("d");
  EXPECT_EQ(err(d.AccountEmailSignIn(addr, c2, "")), "That code has expired or was used. Ask for a new one.");
  // A wrong password, then the right one typed carelessly.
  EXPECT_EQ(err(d.AccountEmailSignIn(addr, "", "correct horse ")), "Wrong e-mail address or password.");
  EXPECT_FALSE(d.Snapshot().SignedIn);
  App& c = device("c");
  ASSERT_EQ(err(c.AccountEmailSignIn(typed, "", "correct horse")), "ok");
  auto sc = c.Snapshot();
  ASSERT_TRUE(sc.Account);
  EXPECT_EQ(sc.Account->ID, sa.Account->ID);
  EXPECT_EQ(sc.Account->Display, addr);
  // A short password without a code is a sign-in and goes out as a verifier.
  EXPECT_EQ(err(d.AccountEmailSignIn(addr, "", "short")), "Wrong e-mail address or password.");
  // The minimum length applies only when a password is being set. Here "short" is sent as a
  // verifier of the usual 43 characters and the service refuses it.
  EXPECT_EQ(lastField(*front, "/v1/app/email/signin", "verifier").size(), 43u);

  // Codes, passwords and verifiers stay out of the log, which did record the sign-ins.
  std::string logText = test::readAll(logPath);
  // Shows first that the log was written, since an empty file would pass the checks below.
  EXPECT_NE(logText.find("signed in: account " + sa.Account->ID), std::string::npos);
  // The verifier is searched by its beginning, so a shortened copy in the log would be found too.
  for (const std::string& secret : {c1, c2, std::string("correct horse"), std::string("xM9fGaMwq8_n2UMbr3I7EnU2VAc")})
    EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
}

TEST_F(EmailSignIn, ExpiredCodeAndTooManyPasswordTries) {
  // Codes live one second, and an address gets two password tries an hour.
  ASSERT_NO_FATAL_FAILURE(start({"--code_ttl_seconds=1", "--passwords_per_address_hour=2"}));
  App& a = device("a");
  std::string c = code(a, "late@example.com", "late@example.com");
  // Half a second past the code's lifetime.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(err(a.AccountEmailSignIn("late@example.com", c, "")),
            "That code has expired or was used. Ask for a new one.");
  // No password was ever set for this address, yet the answer is the one a wrong password gets.
  // The expired code above did not use up a password try: two guesses still get this answer and
  // the third meets the limit.
  EXPECT_EQ(err(a.AccountEmailSignIn("late@example.com", "", "guess one")), "Wrong e-mail address or password.");
  EXPECT_EQ(err(a.AccountEmailSignIn("late@example.com", "", "guess two")), "Wrong e-mail address or password.");
  EXPECT_EQ(err(a.AccountEmailSignIn("late@example.com", "", "guess three")),
            "Too many sign-in attempts. Wait an hour and try again.");
  EXPECT_FALSE(a.Snapshot().SignedIn);
}

}  // namespace
}  // namespace qm
