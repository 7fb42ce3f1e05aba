// Browser sign-in: the provider table and the service's advertised rows, the
// loopback listener, and whole sign-ins end to end: a test OpenID provider,
// quillmere-service and an HTTP client playing the browser one hop at a time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>

#include "core/app/signin.h"
#include "platform/crypto/crypto.h"
#include "tests/core/app/signin_fixture.h"
#include "tests/support/oidc_provider.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::browse;
using test::waitFor;

// Builds a row that is acceptable as long as the arguments are, so a case can spoil one property
// and leave the others valid.
Provider row(std::string id, std::string auth, std::string token, std::string loopback = "127.0.0.1") {
  Provider p;
  p.ID = std::move(id);
  // Reads p.ID because id has been moved from by now.
  p.Name = "Name of " + p.ID;
  p.AuthURL = std::move(auth);
  p.TokenURL = std::move(token);
  p.ClientID = "client";
  p.Scopes = {"openid"};
  p.Loopback = std::move(loopback);
  return p;
}

TEST(Providers, BuiltTableAndAdvertisedRows) {
  auto table = parseProviders(builtinProviderTable());
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].ID, "google");
  EXPECT_EQ(table[1].ID, "apple");
  EXPECT_TRUE(table[1].Relay);
  // A relay row has no token address: its code goes to the service with the sign-in call, as the
  // Apple-style test further down shows.
  EXPECT_TRUE(table[1].TokenURL.empty());
  EXPECT_EQ(table[2].ID, "microsoft");
  EXPECT_EQ(table[2].Loopback, "localhost");
  for (const auto& p : table) EXPECT_TRUE(p.AuthURL.starts_with("https://")) << p.ID;

  // Only rows with a client ID are offered; advertised rows follow them.
  table[0].ClientID = "google-client";
  // The client IDs are set here by hand so that the outcome does not depend on what the built-in
  // table carries.
  table[1].ClientID.clear();
  table[2].ClientID.clear();
  const std::string ok = "https://idp.example/auth", tok = "https://idp.example/token";
  struct Case {
    Provider p;
    bool kept;
  } cases[] = {
      {row("corp", ok, tok), true},
      {row("lab", "http://127.0.0.1:9/a", "http://[::1]:9/t", "localhost"), true},
      {row("google", ok, tok), false},                                   // the table's
      {row("apple", ok, tok), false},                                    // the table's, even hidden
      {row("email", ok, tok), false},                                    // e-mail sign-in's
      {row("corp", ok, tok), false},                                     // seen already
      {row("plain", "http://idp.example/auth", tok), false},             // http off this machine
      {row("sneaky", "http://127.0.0.1@idp.example/a", tok), false},     // user part
      {row("sneaky2", "http://127.0.0.1.idp.example/a", tok), false},    // a look-alike host
      {row("ftp", ok, "ftp://idp.example/token"), false},
      {row("Upper Case", ok, tok), false},
      {row("elsewhere", ok, tok, "0.0.0.0"), false},
  };
  // All rows go into one call, in this order. That is what makes the second corp a repeat of the
  // first.
  std::vector<Provider> adv;
  for (const auto& c : cases) adv.push_back(c.p);
  Provider relay = row("relayed", ok, tok);
  // Every address in this row is valid, so the relay flag alone must get it dropped; advertised
  // rows may not be relays.
  relay.Relay = true;
  adv.push_back(relay);
  Provider noClient = row("noclient", ok, tok);
  noClient.ClientID.clear();
  adv.push_back(noClient);

  std::vector<std::string> got;
  for (const auto& p : usableProviders(table, adv)) got.push_back(p.ID);
  // The table's row comes first, then the advertised ones in their own order. Apple has no client
  // ID and is not offered, yet its ID stays reserved.
  EXPECT_EQ(got, (std::vector<std::string>{"google", "corp", "lab"}));
}

TEST(Providers, RowJsonKeepsTheKeysAndLeavesOutEmptyOnes) {
  Provider p = row("corp", "https://a", "https://t");
  // Compared as text, so both the order of the keys and the absence of the unset secret and relay
  // flag are fixed.
  EXPECT_EQ(p.toJson().dump(),
            R"({"id":"corp","name":"Name of corp","auth_url":"https://a","token_url":"https://t",)"
            R"("client_id":"client","scopes":["openid"],"loopback":"127.0.0.1"})");
  p.ClientSecret = "s";
  p.Relay = true;
  // Goes through text with both optional fields set, so a field that is written but not read back,
  // or the reverse, shows up.
  EXPECT_EQ(Provider::fromJson(Json::parse(p.toJson().dump())), p);
}

// Tells whether ::1 can be used on this machine, by binding to it. The port stays 0 from the
// zeroed address, so the system picks a free one and the probe cannot collide with a listener.
bool v6Loopback() {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(SignInFlow, LocalhostRowAnswersOnBothLoopbacksAtOnePort) {
  Provider p = row("ms", "https://login.example/authorize", "https://login.example/token", "localhost");
  std::string pub(32, 'k');
  // This row is not a relay, so its redirect is the flow's own listener and not the service
  // address passed here.
  auto f = SignInFlow::StartSignIn(pub, "https://account.example/v1/app/apple/return", p);
  ASSERT_TRUE(f) << f.error().message();
  auto flow = *f;
  const std::string port = std::to_string(flow->port());
  EXPECT_EQ(flow->redirect(), "http://localhost:" + port + "/");
  // The provider must be given exactly the address the flow listens on, port included, or the
  // browser would come back to nothing.
  EXPECT_EQ(test::queryOf(flow->URL())["redirect_uri"], flow->redirect());

  // Browsers ask for the site icon unprompted. Such a request gets a 404 and must not end the
  // flow, which is checked below.
  auto v4 = browse("http://127.0.0.1:" + port + "/favicon.ico");
  EXPECT_EQ(v4.status, 404);
  EXPECT_EQ(v4.body, "404 page not found\n");
  if (v6Loopback())
    EXPECT_EQ(browse("http://[::1]:" + port + "/favicon.ico").status, 404);
  else
    std::cerr << "this machine has no IPv6 loopback: the ::1 listener is not checked\n";
  EXPECT_FALSE(flow->finished());

  // Another row listens on 127.0.0.1 alone.
  auto g = SignInFlow::StartSignIn(pub, "", row("g", "https://a.example/", "https://t.example/"));
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->redirect(), "http://127.0.0.1:" + std::to_string((*g)->port()) + "/");
  (*g)->waitClosed();

  // Finished, the listeners close half a second later.
  flow->finish({}, fail(errSignInCancelled));
  auto w = flow->Wait(Context::background());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(errSignInCancelled));
  flow->waitClosed();
  // Status 0 means no connection. waitClosed has returned, so the port must be closed by now
  // without polling.
  EXPECT_EQ(browse("http://127.0.0.1:" + port + "/").status, 0);
}

// A test OpenID provider behind the table's "google" and "apple" rows, and a
// service that verifies its tokens and advertises it as "testidp" (and, to be
// dropped by the program, as "google").
struct BrowserSignIn : ::testing::Test {
  // Members are destroyed from the bottom up: the App goes first, then the account setting, the
  // front, the service and the provider, so each part outlives those that call it.
  test::Sandbox sb;
  test::OidcProvider idp;
  std::unique_ptr<test::ServiceChild> svc;
  std::unique_ptr<test::AccountFront> front;
  std::unique_ptr<test::AccountBaseEnv> env;
  std::unique_ptr<App> app;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test::ServiceChild::binary())) << "build the target quillmere-service";
    svc = std::make_unique<test::ServiceChild>(sb.sub("svc"));
    // The service gets the same issuer under two IDs. It accepts tokens for either, and client_ids
    // lists the applications a token may be issued to.
    Json providers = Json::array({
        {{"id", "testidp"}, {"issuer", idp.issuer()}, {"client_ids", {idp.clientId()}}, {"advertise", true},
         {"name", "Test IdP"}},
        {{"id", "google"}, {"issuer", idp.issuer()}, {"client_ids", {idp.clientId()}}, {"advertise", true}},
    });
    ASSERT_TRUE(svc->start({"--providers=" + providers.dump()})) << svc->errors();
    // The order is fixed: the front needs the address of the running service, and the setting
    // needs the address of the front.
    front = std::make_unique<test::AccountFront>(svc->base());
    env = std::make_unique<test::AccountBaseEnv>(front->base());
    // A fatal failure inside open leaves just that function; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(open());
  }
  void TearDown() override {
    // app is still null when SetUp gave up before opening it.
    if (app) app->Stop();
  }
  // Uses the same directory each time, so a second call in a test finds what the first App stored.
  // The service address is passed directly; account calls alone go through the front.
  void open() {
    app = test::openApp(sb.sub("dev"), svc->base());
    ASSERT_TRUE(app);
    OJson table = OJson::array();
    // This row has a token address, so the program exchanges the code itself. The apple row below
    // has none and is marked as a relay.
    Provider g = row("google", idp.authUrl(), idp.tokenUrl());
    g.Name = "Google";
    g.ClientID = idp.clientId();
    g.Scopes = {"openid", "email"};
    Provider a = row("apple", idp.authUrl(), "");
    a.Name = "Apple";
    a.ClientID = idp.clientId();
    a.Scopes = {"email"};
    a.Relay = true;
    table.push_back(g.toJson());
    table.push_back(a.toJson());
    // Replaces the table after the App was opened; a snapshot taken before Start already shows
    // these rows.
    app->providerTable = table.dump();
  }
  std::string pub() { return std::string(crypto::bytesView(app->identity().Pub)); }
  bool idle() { return app->Snapshot().SigningIn.empty(); }
  bool signedInAndIdle() {
    // Both values come from one snapshot, so they describe the same moment.
    auto s = app->Snapshot();
    return s.SignedIn && s.SigningIn.empty();
  }
  // The browser's way for a PKCE row: the provider, then its redirect to us.
  test::Hop viaProvider(const std::string& url) {
    // The provider answers at once with a redirect. Its Location holds the loopback address with
    // code and state, and fetching that delivers the result to the flow.
    auto hop = browse(url);
    EXPECT_EQ(hop.status, 302) << hop.body;
    return browse(hop.location);
  }
};

TEST_F(BrowserSignIn, PkceSignsInThroughTheBrowser) {
  ASSERT_TRUE(app->Start());
  auto url = app->BeginSignIn("google");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(app->Snapshot().SigningIn, "Google");
  auto keys = test::queryKeys(*url);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  auto q = test::queryOf(*url);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // The S256 challenge is a SHA-256 hash of 32 bytes in base64url without padding: 256 bits at 6
  // per character need 43 characters.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  // The nonce is derived from the device's public key, which ties the token to this device. A
  // token with another nonce is refused, as the table of bad returns shows.
  EXPECT_EQ(q["nonce"], DeviceNonce(pub()));
  EXPECT_EQ(q["scope"], "openid email");
  EXPECT_EQ(q["prompt"], "select_account");
  EXPECT_EQ(q["state"].size(), 32u);
  EXPECT_TRUE(q["redirect_uri"].starts_with("http://127.0.0.1:"));

  auto page = viaProvider(*url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Signed in</title>"), std::string::npos) << page.body;
  // The page is not the end of the sign-in: it can say "Signed in" while the service has yet to
  // accept the token, so the state is polled.
  ASSERT_TRUE(waitFor([&] { return signedInAndIdle(); }, 20s)) << app->Snapshot().SignInError;
  auto s = app->Snapshot();
  ASSERT_TRUE(s.Account);
  EXPECT_EQ(s.Account->Provider, "google");
  EXPECT_EQ(s.Account->Display, "user@example.test");
  EXPECT_EQ(s.SigningIn, "");
  EXPECT_EQ(s.SignInError, "");
  EXPECT_TRUE(waitFor([&] { return app->Snapshot().Service.Connected; }, 10s));
}

TEST_F(BrowserSignIn, AppleStyleRowReturnsThroughTheServicePage) {
  ASSERT_TRUE(app->Start());
  auto url = app->BeginSignIn("apple");
  ASSERT_TRUE(url) << url.error().message();
  auto q = test::queryOf(*url);
  EXPECT_EQ(q["response_type"], "code id_token");
  EXPECT_EQ(q["response_mode"], "form_post");
  // The provider sends its answer to the service page, here through the front, and not to the
  // loopback listener.
  EXPECT_EQ(q["redirect_uri"], front->base() + "/v1/app/apple/return");
  EXPECT_EQ(q.count("code_challenge"), 0u);
  EXPECT_EQ(q["nonce"], DeviceNonce(pub()));
  auto dot = q["state"].find('.');
  ASSERT_NE(dot, std::string::npos);
  const std::string port = q["state"].substr(0, dot);

  // The provider's page posts the form to the service, which sends the browser home.
  auto form = browse(*url);
  ASSERT_EQ(form.status, 200);
  // The test browser runs no scripts, so the form is taken from the page and posted by hand.
  auto post = test::OidcProvider::parseFormPost(form.body);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->action, q["redirect_uri"]);
  auto back = browse(post->action, test::formEncode(post->fields), true);
  // 303 turns the POST into a GET, so the form data is not posted again to the loopback address.
  ASSERT_EQ(back.status, 303) << back.body;
  EXPECT_TRUE(back.location.starts_with("http://127.0.0.1:" + port + "/?state=")) << back.location;
  auto page = browse(back.location);
  EXPECT_NE(page.body.find("<h1>Signed in</h1>"), std::string::npos) << page.body;

  ASSERT_TRUE(waitFor([&] { return signedInAndIdle(); }, 20s)) << app->Snapshot().SignInError;
  auto sent = front->bodies("/v1/app/signin");
  // One sign-in, one call. The code and the token must arrive in it just as the provider issued
  // them.
  ASSERT_EQ(sent.size(), 1u);
  auto body = Json::parse(sent[0]);
  EXPECT_EQ(body["apple_code"], post->fields["code"]);
  EXPECT_EQ(body["apple_redirect"], "browser");
  EXPECT_EQ(body["id_token"], post->fields["id_token"]);
  EXPECT_EQ(app->Snapshot().Account->Provider, "apple");
}

TEST_F(BrowserSignIn, BadReturnsEndInTheirTexts) {
  ASSERT_TRUE(app->Start());

  // A foreign state and the site icon leave the flow waiting; then the
  // provider refuses, with a description that must stay text.
  auto url = app->BeginSignIn("google");
  ASSERT_TRUE(url);
  std::string redirect = test::queryOf(*url)["redirect_uri"], state = test::queryOf(*url)["state"];
  // A state the flow did not issue gets an error page but does not end the flow, or any page open
  // in the browser could break off a sign-in.
  auto foreign = browse(redirect + "?state=someone-else&code=abc");
  EXPECT_NE(foreign.body.find("Sign-in did not match"), std::string::npos) << foreign.body;
  auto icon = browse(redirect + "favicon.ico");
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(app->Snapshot().SigningIn, "Google");
  idp.setAuthorizeError("access_denied", "<script>alert(1)</script> & \"more\"");
  auto refused = viaProvider(*url);
  EXPECT_NE(refused.body.find("<title>Not signed in</title>"), std::string::npos);
  // The description comes from outside and is escaped in the page. The snapshot further down holds
  // it unescaped, since it is plain text there.
  EXPECT_NE(refused.body.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;more&#34;"), std::string::npos)
      << refused.body;
  EXPECT_EQ(refused.body.find("<script>"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return idle(); }, 10s));
  EXPECT_EQ(app->Snapshot().SignInError, "<script>alert(1)</script> & \"more\"");
  // Clears the refusal so that the cases below get a code again.
  idp.setAuthorizeError("", "");

  // The rest, one flow each.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The title shows where a case fails. A missing code or a refused exchange is known before the
  // page is sent, so it says "Not signed in". A bad token is found later by the service, so the
  // page already says "Signed in" and the error appears in the snapshot alone.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool direct;  // the browser comes back with no code, not through the provider
    const char* title;
    const char* error;
  } cases[] = {
      {"no code", [] {}, true, "Not signed in", "no authorisation code"},
      {"exchange refused", [&] { idp.setTokenError("invalid_grant", "The code was used already."); }, false,
       "Not signed in", "The code was used already."},
      {"wrong nonce", [&] { idp.setNonceOverride("another-device"); }, false, "Signed in",
       "The sign-in token was made for another sign-in. Start again."},
      {"wrong audience", [&] { idp.setClaimsPatch({{"aud", "another-app"}}); }, false, "Signed in",
       "The sign-in token was issued to another application."},
      {"wrong issuer", [&] { idp.setClaimsPatch({{"iss", "http://127.0.0.1:1"}}); }, false, "Signed in",
       "The sign-in token comes from a provider this service does not accept."},
      {"expired", [&] { idp.setClaimsPatch({{"iat", now - 7200}, {"exp", now - 3600}}); }, false, "Signed in",
       "The sign-in token has expired. Sign in again."},
      {"alg none", [&] { idp.setTokenAlg("none"); }, false, "Signed in",
       "The sign-in token is signed in a way this service does not accept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every override is cleared before a case sets its own; otherwise a refused exchange would
    // hide the token faults after it.
    idp.setTokenError("", "");
    idp.setNonceOverride(std::nullopt);
    idp.setClaimsPatch(Json::object());
    idp.setTokenAlg("");
    c.arrange();
    auto u = app->BeginSignIn("google");
    ASSERT_TRUE(u);
    auto q = test::queryOf(*u);
    // The direct way carries the right state but no code, so the flow accepts the return as its
    // own and then fails on what is missing.
    auto page = c.direct ? browse(q["redirect_uri"] + "?state=" + q["state"]) : viaProvider(*u);
    EXPECT_NE(page.body.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << page.body;
    // The error is read once the flow has ended, and the next case begins with no sign-in under
    // way.
    ASSERT_TRUE(waitFor([&] { return idle(); }, 20s));
    EXPECT_EQ(app->Snapshot().SignInError, c.error);
    EXPECT_FALSE(app->Snapshot().SignedIn);
  }
}

TEST_F(BrowserSignIn, SecondBeginCancelAndDeadline) {
  ASSERT_TRUE(app->Start());
  EXPECT_EQ(app->BeginSignIn("nobody").error().message(), "sign-in with nobody is not set up in this build");

  auto first = app->BeginSignIn("google");
  ASSERT_TRUE(first);
  std::string r1 = test::queryOf(*first)["redirect_uri"];
  // Shows that the first listener is up, so its closing later is a real change.
  EXPECT_EQ(browse(r1 + "favicon.ico").status, 404);
  auto second = app->BeginSignIn("google");
  ASSERT_TRUE(second);
  std::string r2 = test::queryOf(*second)["redirect_uri"];
  // The two addresses differ in their port, so the requests below reach one listener or the other
  // without doubt.
  ASSERT_NE(r1, r2);
  // The first one's port closes; the second waits, and no error is shown.
  EXPECT_TRUE(waitFor([&] { return browse(r1 + "favicon.ico").status == 0; }, 5s));
  EXPECT_EQ(browse(r2 + "favicon.ico").status, 404);
  auto s = app->Snapshot();
  EXPECT_EQ(s.SigningIn, "Google");
  EXPECT_EQ(s.SignInError, "");

  // Cancelling is the user's own choice: the flow ends and its port closes, but no error is shown.
  app->CancelSignIn();
  ASSERT_TRUE(waitFor([&] { return idle(); }, 5s));
  EXPECT_EQ(app->Snapshot().SignInError, "");
  EXPECT_TRUE(waitFor([&] { return browse(r2 + "favicon.ico").status == 0; }, 5s));

  // Nobody comes back before the deadline.
  app->signInDeadline = 300ms;
  // The shortened deadline applies to sign-ins begun after it was set. Unlike a cancel, running
  // out of time is shown as an error.
  ASSERT_TRUE(app->BeginSignIn("google"));
  ASSERT_TRUE(waitFor([&] { return idle(); }, 5s));
  EXPECT_EQ(app->Snapshot().SignInError, "context deadline exceeded");
  EXPECT_FALSE(app->Snapshot().SignedIn);
}

TEST_F(BrowserSignIn, AdvertisedProviderSignsInAndOutlivesTheService) {
  ASSERT_TRUE(app->Start());
  auto listed = [&] {
    std::vector<std::string> ids;
    for (const auto& p : app->Snapshot().Providers) ids.push_back(p.ID + "/" + p.Name);
    return ids;
  };
  // The table's rows come first. The service also advertises google, but that ID belongs to the
  // table, so it is listed once and under the table's name.
  const std::vector<std::string> want{"google/Google", "apple/Apple", "testidp/Test IdP"};
  // The advertised row arrives from the service some time after Start, so the list has to be
  // polled.
  ASSERT_TRUE(waitFor([&] { return listed() == want; }, 10s)) << ::testing::PrintToString(listed());

  // It signs in end to end; a token without "email" shows its preferred_username.
  idp.setClaimsPatch({{"email", nullptr}, {"preferred_username", "pat"}});
  auto url = app->BeginSignIn("testidp");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(app->Snapshot().SigningIn, "Test IdP");
  EXPECT_TRUE(test::queryOf(*url)["redirect_uri"].starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(url->starts_with(idp.authUrl() + "?"));
  auto page = viaProvider(*url);
  EXPECT_NE(page.body.find("Signed in"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return signedInAndIdle(); }, 20s)) << app->Snapshot().SignInError;
  EXPECT_EQ(app->Snapshot().Account->Provider, "testidp");
  EXPECT_EQ(app->Snapshot().Account->Display, "pat");

  // With the service gone, a new start still lists it from providers.json.
  app->Stop();
  // The first App is gone before another opens the same directory, and the service is stopped
  // before that, so the advertised row can come from nowhere but the disk.
  app.reset();
  svc->stop();
  ASSERT_NO_FATAL_FAILURE(open());
  // Checked before Start: the stored rows are there as soon as the App is open.
  EXPECT_EQ(listed(), want);
  ASSERT_TRUE(app->Start());
  // There is no event to wait for when nothing should change. The pause gives the started App time
  // to fail at reaching the service, which must not empty the list.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(listed(), want);
}

}  // namespace
}  // namespace qm
