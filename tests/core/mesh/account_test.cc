// The account client's calls against a fake HTTP server: headers, bodies,
// refusals, unreachable services and which base URL is used.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/mesh/account.h"
#include "tests/core/mesh/mesh_fixture.h"
#include "tests/support/ws_fake.h"

namespace qm::mesh {
namespace {

using test::HttpReply;
using test::HttpReq;
using test::WsFake;

// A port with nothing listening on it.
std::string deadBase() {
  // Starting a server and stopping it again yields an address that was in use a moment ago, so a
  // connection to it is refused rather than left to time out.
  WsFake gone([](test::WsPeer&) {});
  std::string b = gone.httpBase();
  gone.stop();
  return b;
}

// Stands in for the account service: the handler records every request in seen and replies with
// next. Both are guarded by mu, because requests are served while the test thread is running.
struct AccountFixture : ::testing::Test {
  test::Sandbox sb;
  std::mutex mu;
  std::vector<HttpReq> seen;
  HttpReply next;
  // Declared last so that it is destroyed first, while the mutex, the list and the reply its
  // handler uses still exist.
  std::unique_ptr<WsFake> fake;

  void SetUp() override {
    ::unsetenv("QMP_ACCOUNT");
    fake = std::make_unique<WsFake>([](test::WsPeer&) {}, nullptr, [this](const HttpReq& r) {
      std::lock_guard lk(mu);
      seen.push_back(r);
      return next;
    });
  }
  // BaseURLs sets this variable, and it would otherwise redirect the nodes of later tests in the
  // same process.
  void TearDown() override { ::unsetenv("QMP_ACCOUNT"); }
  // The reply stays in force for every later request until the next call replaces it.
  void answer(int status, std::string body) {
    std::lock_guard lk(mu);
    next = HttpReply{status, std::move(body)};
  }
};

TEST_F(AccountFixture, CallsRefusalsAndUnreachable) {
  // The base ends in a slash on purpose; the target checked below must still begin with a single
  // one.
  test::Node n(sb.sub("a"), fake->httpBase() + "/", "alpha");
  auto ctx = Context::background().withTimeout(5s);

  answer(200, R"({"token":"T1","challenge":"C"})");
  auto ok = n.acct->accountCall(ctx, "POST", "/v1/app/token", Json{{"dev", "d"}}, "bearer1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Token, "T1");
  EXPECT_EQ(ok->Challenge, "C");
  {
    // The lock needs its own block: answer() takes the same mutex, which is not recursive, so
    // holding it any longer would deadlock.
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/app/token");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer bearer1");
    EXPECT_EQ(parseJson(seen[0].body).value(), Json({{"dev", "d"}}));
  }

  // An "error" text in a JSON body becomes the message, as with "Code expired."; an empty or
  // unparsable body falls back to the status code and its standard phrase.
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {401, "", "401 Unauthorized"},
      {503, "", "503 Service Unavailable"},
      {400, R"({"error":"Code expired."})", "Code expired."},
      {500, "not json", "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    accountAnswer raw;
    // The empty bearer must leave the authorization header out altogether, which is checked after
    // the loop. The last argument receives the body as sent, even though the call fails.
    auto r = n.acct->accountCall(ctx, "GET", "/v1/app/emails", std::nullopt, "", &raw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().is(errServiceRefusal));
    EXPECT_EQ(raw.raw, c.body);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.back().headers.count("authorization"), 0u);
  }

  // A registration answered for another device is refused and changes nothing.
  answer(200, R"({"account":"acc","device":"someoneelse","devices":[]})");
  auto j = n.acct->joinMesh(ctx, "tok", "email", "me@example.org");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "the service registered a different device");
  EXPECT_FALSE(n.dev.eng->withConfig([](Config& c) { return c.Account.has_value(); }));
  answer(403, R"({"error":"invalid token"})");
  EXPECT_EQ(n.acct->joinMesh(ctx, "tok", "email", "x").error().message(), "invalid token");

  // Both calls meet the same dead address but word the failure differently, so the two texts are
  // checked separately.
  test::Node off(sb.sub("b"), deadBase(), "beta");
  EXPECT_EQ(off.acct->accountCall(ctx, "POST", "/v1/app/email/code", Json{{"email", "x@y"}}).error().message(),
            "No connection. Try again when you're online.");
  EXPECT_EQ(off.acct->joinMesh(ctx, "tok", "email", "x").error().message(),
            "Could not reach the Quillmere service. Check the internet connection.");
}

TEST_F(AccountFixture, BaseURLs) {
  test::Node none(sb.sub("a"), "", "alpha");
  auto ctx = Context::background().withTimeout(5s);
  const std::string noService = "No Quillmere service is set up. Start Quillmere with --service.";
  EXPECT_EQ(none.acct->accountBase(), "");
  EXPECT_EQ(none.acct->accountCall(ctx, "GET", "/v1/app/emails").error().message(), noService);
  EXPECT_EQ(none.acct->joinMesh(ctx, "t", "email", "x").error().message(), noService);

  // All trailing slashes are dropped, not just one.
  test::Node n(sb.sub("b"), "http://mesh.invalid//", "beta");
  EXPECT_EQ(n.acct->accountBase(), "http://mesh.invalid");
  ::setenv("QMP_ACCOUNT", (fake->httpBase() + "/").c_str(), 1);
  // The variable was set after the node was built, so it is read at the time of the call and wins
  // over the node's own base.
  EXPECT_EQ(n.acct->accountBase(), fake->httpBase());
  answer(200, R"({"challenge":"c1"})");
  auto r = n.acct->accountCall(ctx, "POST", "/v1/app/token/challenge", Json{{"dev", n.acct->deviceHandle()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Challenge, "c1");
  EXPECT_EQ(n.acct->deviceHandle().size(), 22u);
}

// The token task hands the token to each new session; when the account
// service says "signed out" it saves Removed and ends, while the mesh
// session itself never said a word.
TEST(TokenTask, SignedOutEndsIt) {
  test::Sandbox sb;
  ::unsetenv("QMP_ACCOUNT");
  std::atomic<int> challenges{0}, tokens{0};
  // The node is declared before the server whose handler refers to it, but created after it, since
  // it needs the server's address. The handler uses n only once a session connects, which happens
  // after startService.
  std::unique_ptr<test::Node> n;
  WsFake fake(
      [&](test::WsPeer& p) {
        p.text(R"({"t":"challenge","nonce":"x"})");
        if (!p.read()) return;
        svcMsg r;
        r.t = "ready";
        r.devices = {n->dev.self()};
        p.text(r.encode());
        while (auto m = p.read()) {
          auto q = svcMsg::parse(m->data);
          // Other messages are passed over without an answer. A token message is counted, and its
          // rid is sent back so that the reply can be paired with the request.
          if (!q || q->t != "token") continue;
          tokens++;
          p.text(R"({"t":"reply","ok":true,"rid":")" + q->rid + "\"}");
        }
      },
      nullptr,
      [&](const HttpReq& r) {
        // The counter rises only for challenge requests, as the target is compared first. The
        // first request sees 0 and gets a challenge from the next line; the second sees 1 and is
        // told it is signed out.
        if (r.target == "/v1/app/token/challenge" && challenges++ > 0)
          return HttpReply{403, R"({"error":"signed out"})"};
        if (r.target == "/v1/app/token/challenge") return HttpReply{200, R"({"challenge":"c"})"};
        return HttpReply{200, R"({"token":"fresh"})"};
      });
  n = std::make_unique<test::Node>(sb.sub("a"), fake.httpBase(), "alpha", 300ms);
  n->dev.setAccount("acct1");
  n->startService();
  n->acct->startTokenLoop();
  ASSERT_TRUE(test::waitFor([&] { return !n->acct->tokenLoopRunning(); }, std::chrono::seconds(10)));
  // Two challenges but one token: the refused second round ended before anything could be handed
  // to the session.
  EXPECT_EQ(tokens.load(), 1);
  EXPECT_EQ(challenges.load(), 2);
  EXPECT_TRUE(n->dev.eng->withConfig([](Config& c) { return c.Removed; }));
  // Loading the file again shows that the flag was saved and not merely set in memory.
  auto disk = LoadConfig(n->dev.dir, n->dev.id->ID);
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->Removed);
  EXPECT_GT(n->notified.load(), 0);
  // Left to scope exit, the server would be destroyed before the node, so the node is ended here
  // first.
  n.reset();
}

TEST(TokenDisplay, ClaimsOfAnIDToken) {
  auto tok = [](const Json& claims) {
    // Only the middle part carries claims; the first and last are mere fillers, so the display
    // name cannot depend on them.
    return "h." + crypto::base64Encode(claims.dump(), crypto::Base64::RawUrl) + ".s";
  };
  EXPECT_EQ(tokenDisplay(tok({{"email", "a@b"}, {"preferred_username", "u"}})), "a@b");
  // An empty email counts as missing, and the user name is shown instead.
  EXPECT_EQ(tokenDisplay(tok({{"email", ""}, {"preferred_username", "u"}})), "u");
  EXPECT_EQ(tokenDisplay("garbage"), "");
}

}  // namespace
}  // namespace qm::mesh
