/*
 * Checks the ID token verifier against a local OpenID Connect provider that mints both good and
 * deliberately wrong tokens. The tests take a set of good claims, change one thing, have the
 * provider sign the result and look at the verified identity or at the text of the refusal. The
 * fixture tests share one provider and leave its state alone; tests that count fetches, rotate
 * keys or change settings make their own. The last test drives the provider's own sign-in flows
 * over HTTP and feeds the tokens they yield to the verifier.
 */
#include "service/idtoken.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/io/tcp.h"
#include "tests/support/oidc_provider.h"

namespace qm::svc {
namespace {

using nlohmann::json;
using test::OidcKey;

std::string b64url(std::string_view s) { return crypto::base64Encode(s, crypto::Base64::RawUrl); }

// Whole seconds since the Unix epoch, the unit of a token's exp and nbf claims.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Token parts, for forging.
std::vector<std::string> parts(const std::string& t) {
  std::vector<std::string> out;
  size_t a = 0;
  // Empty parts are kept: "a.b." gives "a", "b" and "". The loop pushes what stands before each
  // dot, and the line after it pushes the tail, so text without a dot comes back as one part.
  for (size_t b; (b = t.find('.', a)) != std::string::npos; a = b + 1) out.push_back(t.substr(a, b - a));
  out.push_back(t.substr(a));
  return out;
}

const std::string kNonce = "device-nonce-0123456789abcdefghijklmnopqrstu";

// The provider is made once for the suite and shared through op_, so a test here must not rotate
// its keys or change its settings.
class IdTokenTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { op_ = new test::OidcProvider(test::OidcProviderOptions{{"app-1", "app-2"}}); }
  static void TearDownTestSuite() {
    delete op_;
    op_ = nullptr;
  }
  static std::vector<OidcProvider> config(const test::OidcProvider& op) {
    // Two providers accept app-1, with the wrong one listed first, so the verifier has to choose
    // by the token's iss and not by client ID or position. The "other" issuer also serves the case
    // below in which a configured provider can't be reached.
    return {{"other", "http://127.0.0.1:1", {"app-1"}}, {"test", op.issuer(), {"app-1", "app-2"}}};
  }
  static test::OidcProvider* op_;
};
test::OidcProvider* IdTokenTest::op_ = nullptr;

TEST_F(IdTokenTest, AcceptsGoodTokensOfBothKindsAndClaimForms) {
  IdTokenVerifier v(config(*op_));
  struct Case {
    const char* name;
    OidcKey key;
    std::function<void(json&)> edit;
    // The expected emailVerified. A token with an unverified address is still accepted; the flag
    // just has to come out false.
    bool verified;
  };
  // Each edit stays within what must be accepted: aud as a string or as an array with one match,
  // exp as an integer or a fraction, email_verified as a boolean or a string. An exp 30 seconds in
  // the past passes thanks to the allowed clock skew, while the refusal test below uses 3600
  // seconds.
  const std::vector<Case> cases = {
      {"RS256", OidcKey::Rsa, [](json&) {}, true},
      {"ES256", OidcKey::Ec, [](json&) {}, true},
      {"second client ID", OidcKey::Rsa, [](json& c) { c["aud"] = "app-2"; }, true},
      {"aud array holding ours", OidcKey::Ec, [](json& c) { c["aud"] = {"someone-else", "app-1"}; }, true},
      {"expired within the skew", OidcKey::Rsa, [](json& c) { c["exp"] = now() - 30; }, true},
      {"exp as a float", OidcKey::Rsa, [](json& c) { c["exp"] = double(now() + 600) + 0.5; }, true},
      {"email_verified as a string", OidcKey::Ec, [](json& c) { c["email_verified"] = "true"; }, true},
      {"unverified email", OidcKey::Rsa, [](json& c) { c["email_verified"] = false; }, false},
      {"unverified email as a string", OidcKey::Rsa, [](json& c) { c["email_verified"] = "false"; }, false},
  };
  for (const auto& c : cases) {
    json claims = op_->claims(kNonce);
    // A subject of its own for each case shows that the result comes from this token and not from
    // an earlier one. The edit runs last, so it can override what is set here.
    claims["sub"] = std::string("sub-") + c.name;
    claims["email"] = "someone@example.test";
    c.edit(claims);
    auto r = v.verify(op_->mintIdToken(claims, c.key), kNonce);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->provider, "test") << c.name;
    EXPECT_EQ(r->issuer, op_->issuer()) << c.name;
    EXPECT_EQ(r->subject, std::string("sub-") + c.name);
    EXPECT_EQ(r->email, "someone@example.test") << c.name;
    EXPECT_EQ(r->emailVerified, c.verified) << c.name;
  }
}

// An ES256 signature whose r or s is below 2^248 has a leading zero byte in
// the JWS form, which must not reach GnuTLS's DER as a non-minimal integer.
TEST_F(IdTokenTest, Es256WithLeadingZeroInSignature) {
  IdTokenVerifier v(config(*op_));
  json claims = op_->claims(kNonce);
  int found = 0;
  // A given byte is zero in about 1 of 256 signatures, and two positions count, so roughly 1 token
  // in 128 qualifies. That makes about 23 in 3000 tries; the loop stops after two.
  for (int i = 0; i < 3000 && found < 2; i++) {
    // A changing claim gives each token different bytes to sign, and so a new signature.
    claims["jti"] = i;
    std::string t = op_->mintIdToken(claims, OidcKey::Ec);
    auto sig = crypto::base64Decode(parts(t)[2], crypto::Base64::RawUrl);
    ASSERT_TRUE(sig && sig->size() == 64);
    // The 64 bytes are r and then s, 32 bytes each, so indexes 0 and 32 are their leading bytes.
    // Tokens where neither is zero are passed over without being verified.
    if ((*sig)[0] != '\0' && (*sig)[32] != '\0') continue;
    found++;
    auto r = v.verify(t, kNonce);
    EXPECT_TRUE(r) << r.error().message();
  }
  // Without this the test would pass without having checked a single signature of the kind it is
  // about.
  EXPECT_GT(found, 0) << "no signature with a leading zero in 3000 tries";
}

TEST_F(IdTokenTest, RefusesForgedAndWrongTokens) {
  IdTokenVerifier v(config(*op_));
  const json good = op_->claims(kNonce);
  // Edits a copy of the good claims and signs the result, so the edited claim or the named alg is
  // what the verifier has to object to.
  auto mint = [&](std::function<void(json&)> edit, OidcKey key = OidcKey::Rsa, std::string alg = "") {
    json c = good;
    edit(c);
    return op_->mintIdToken(c, key, alg);
  };
  auto flipSig = [&](OidcKey key) {
    auto p = parts(op_->mintIdToken(good, key));
    auto sig = *crypto::base64Decode(p[2], crypto::Base64::RawUrl);
    // One flipped bit in the middle keeps the length and the encoding valid, so the token gets as
    // far as the signature check.
    sig[sig.size() / 2] ^= 0x01;
    return p[0] + "." + p[1] + "." + b64url(sig);
  };
  // Claims changed after signing: another subject under the original signature.
  auto swapClaims = [&](OidcKey key) {
    auto p = parts(op_->mintIdToken(good, key));
    json c = good;
    c["sub"] = "victim";
    return p[0] + "." + b64url(c.dump()) + "." + p[2];
  };
  // Signs the good claims under a header of the test's choice, for cases where alg, kid or crit is
  // wrong but the claims are not.
  auto header = [&](json h, OidcKey key) { return op_->signJws(h, good, key); };
  const std::string rsaKid = op_->kid(OidcKey::Rsa), ecKid = op_->kid(OidcKey::Ec);
  const std::string goodTok = op_->mintIdToken(good, OidcKey::Rsa);
  // Pieces of a good token, to be cut and glued into malformed ones below.
  const auto gp = parts(goodTok);

  struct Case {
    const char* name;
    std::string token;
    const char* error;  // a part of the expected message
  };
  // The cases go from signature and header to issuer, audience, times, nonce, subject and the
  // token's outer form. Some differ by a hair: a 63-byte ES256 signature is one byte short of 64,
  // and a trailing slash alone makes the issuer unknown. An issuer that is configured but
  // unreachable must give "could not be checked" and not "does not accept". The oversize token
  // carries kMaxToken characters in its claims part alone, so its whole length is past the limit.
  const std::vector<Case> cases = {
      {"RS256 signature changed", flipSig(OidcKey::Rsa), "signature is not valid"},
      {"ES256 signature changed", flipSig(OidcKey::Ec), "signature is not valid"},
      {"RS256 claims changed", swapClaims(OidcKey::Rsa), "signature is not valid"},
      {"ES256 claims changed", swapClaims(OidcKey::Ec), "signature is not valid"},
      {"ES256 signature of the wrong length",
       parts(op_->mintIdToken(good, OidcKey::Ec))[0] + "." + gp[1] + "." + b64url(std::string(63, 'x')),
       "signature is not valid"},
      {"alg none", mint([](json&) {}, OidcKey::Rsa, "none"), "in a way this service does not accept"},
      {"alg none, no signature part", b64url(R"({"alg":"none"})") + "." + gp[1] + ".",
       "in a way this service does not accept"},
      {"HS256 keyed with the public key", mint([](json&) {}, OidcKey::Rsa, "HS256"),
       "in a way this service does not accept"},
      {"RS512", mint([](json&) {}, OidcKey::Rsa, "RS512"), "in a way this service does not accept"},
      {"ES256 naming the RSA key", header({{"alg", "ES256"}, {"kid", rsaKid}}, OidcKey::Ec),
       "does not match its key"},
      {"RS256 naming the P-256 key", header({{"alg", "RS256"}, {"kid", ecKid}}, OidcKey::Rsa),
       "does not match its key"},
      {"unknown kid", header({{"alg", "RS256"}, {"kid", "no-such-key"}}, OidcKey::Rsa),
       "does not list"},
      {"no kid", header({{"alg", "RS256"}}, OidcKey::Rsa), "not valid"},
      {"crit header", header({{"alg", "RS256"}, {"kid", rsaKid}, {"crit", {"exp"}}}, OidcKey::Rsa),
       "not valid"},
      {"unknown issuer", mint([](json& c) { c["iss"] = "https://evil.example"; }),
       "provider this service does not accept"},
      {"another configured issuer", mint([](json& c) { c["iss"] = "http://127.0.0.1:1"; }),
       "could not be checked"},
      {"issuer with a trailing slash", mint([&](json& c) { c["iss"] = op_->issuer() + "/"; }),
       "provider this service does not accept"},
      {"no issuer", mint([](json& c) { c.erase("iss"); }), "provider this service does not accept"},
      {"wrong aud", mint([](json& c) { c["aud"] = "app-3"; }), "another application"},
      {"aud array without ours", mint([](json& c) { c["aud"] = {"app-3", "app-4"}; }), "another application"},
      {"aud as a number", mint([](json& c) { c["aud"] = 1; }), "another application"},
      {"no aud", mint([](json& c) { c.erase("aud"); }), "another application"},
      {"expired", mint([](json& c) { c["exp"] = now() - 3600; }), "expired"},
      {"no exp", mint([](json& c) { c.erase("exp"); }), "not valid"},
      {"exp as a string", mint([](json& c) { c["exp"] = std::to_string(now() + 600); }), "not valid"},
      {"not valid before an hour from now", mint([](json& c) { c["nbf"] = now() + 3600; }), "not valid yet"},
      {"wrong nonce", mint([](json& c) { c["nonce"] = "another-device"; }), "another sign-in"},
      {"nonce prefix", mint([](json& c) { c["nonce"] = kNonce.substr(0, 10); }), "another sign-in"},
      {"no nonce", mint([](json& c) { c.erase("nonce"); }), "another sign-in"},
      {"empty sub", mint([](json& c) { c["sub"] = ""; }), "names no account"},
      {"no sub", mint([](json& c) { c.erase("sub"); }), "names no account"},
      {"empty", "", "not valid"},
      {"two parts", gp[0] + "." + gp[1], "not valid"},
      {"four parts", goodTok + "." + gp[2], "not valid"},
      {"truncated signature part", goodTok.substr(0, goodTok.size() - 1), "not valid"},
      {"truncated in the claims", goodTok.substr(0, gp[0].size() + 1 + gp[1].size() / 2), "not valid"},
      {"padded base64", gp[0] + "=." + gp[1] + "." + gp[2], "not valid"},
      {"standard base64 alphabet", gp[0] + "." + gp[1] + "." + "+/" + gp[2].substr(2), "not valid"},
      {"header not JSON", b64url("alg RS256") + "." + gp[1] + "." + gp[2], "not valid"},
      {"claims a JSON array", gp[0] + "." + b64url("[1,2]") + "." + gp[2], "not valid"},
      {"huge", goodTok.substr(0, gp[0].size() + 1) + std::string(IdTokenVerifier::kMaxToken, 'A') + "." + gp[2],
       "too large"},
  };
  for (const auto& c : cases) {
    auto r = v.verify(c.token, kNonce);
    ASSERT_FALSE(r) << c.name << " was accepted";
    // Matching the message, and not just the refusal, shows that the token failed for the intended
    // reason; a broken case could otherwise be refused by some earlier check and still look right.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": \"" << r.error().message() << "\" lacks \"" << c.error << "\"";
  }
  // The same verifier still takes a good token after all that.
  EXPECT_TRUE(v.verify(goodTok, kNonce));
}

TEST(IdTokenKeys, RotationRefetchesAndJunkKidsDoNotHammerTheProvider) {
  test::OidcProvider op;
  IdTokenOptions opt;
  // Short enough for the test to sleep through, yet the steps before that sleep have to finish
  // within it for the fetch counts to hold.
  opt.refetchInterval = std::chrono::milliseconds(400);
  IdTokenVerifier v({{"test", op.issuer(), {op.clientId()}}}, opt);

  // Concurrent first tokens fetch discovery and keys once.
  const std::string oldTok = op.mintIdToken(op.claims(kNonce), OidcKey::Rsa);
  std::vector<std::thread> ts;
  // Atomic because six threads add to it. The threads only count; the expectations run after the
  // join.
  std::atomic<int> good{0};
  for (int i = 0; i < 6; i++)
    ts.emplace_back([&] {
      if (v.verify(oldTok, kNonce)) good++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(op.discoveryFetches(), 1);
  EXPECT_EQ(op.jwksFetches(), 1);

  op.rotateKeys();
  // The new key's kid is not in the cached set, which makes the verifier fetch the keys again.
  // This is expected even though the first load was only moments ago: the count goes from 1 to 2.
  auto r = v.verify(op.mintIdToken(op.claims(kNonce), OidcKey::Ec), kNonce);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(op.jwksFetches(), 2);
  // The refetch brought in both new keys, so the RSA one needs no third fetch.
  EXPECT_TRUE(v.verify(op.mintIdToken(op.claims(kNonce), OidcKey::Rsa), kNonce)) << "both new keys";
  EXPECT_EQ(op.jwksFetches(), 2);

  // The retired key's tokens and made-up kids: no fetch within the interval.
  auto old = v.verify(oldTok, kNonce);
  ASSERT_FALSE(old);
  // The refetched set has replaced the old one: a token that verified earlier is now refused
  // because its key is no longer listed.
  EXPECT_NE(old.error().message().find("does not list"), std::string::npos) << old.error().message();
  for (int i = 0; i < 20; i++) {
    // Each round uses a kid not seen before, so remembering unknown kids one by one would not keep
    // the count at 2; the limit has to hold across kids.
    auto junk = op.signJws(json{{"alg", "RS256"}, {"kid", "junk-" + std::to_string(i)}},
                           op.claims(kNonce), OidcKey::Rsa);
    EXPECT_FALSE(v.verify(junk, kNonce));
  }
  EXPECT_EQ(op.jwksFetches(), 2);
  EXPECT_EQ(op.discoveryFetches(), 1);

  // After the interval an unknown kid may fetch again, once.
  std::this_thread::sleep_for(opt.refetchInterval + std::chrono::milliseconds(100));
  // The first call refetches and starts a new interval, and the second falls inside it, so the
  // count goes from 2 to 3 and not to 4. Both are refused, as the retired key is still not listed.
  EXPECT_FALSE(v.verify(oldTok, kNonce));
  EXPECT_FALSE(v.verify(oldTok, kNonce));
  EXPECT_EQ(op.jwksFetches(), 3);
}

TEST(IdTokenKeys, UnreachableOrOversizeProviderDocumentsFailCleanly) {
  test::OidcProvider op;
  const std::string tok = op.mintIdToken(op.claims(kNonce), OidcKey::Rsa);
  IdTokenOptions tiny;
  tiny.maxDocument = 64;  // the discovery document is larger
  IdTokenVerifier capped({{"test", op.issuer(), {op.clientId()}}}, tiny);
  auto r = capped.verify(tok, kNonce);
  ASSERT_FALSE(r);
  // The whole message is pinned: it names the configured provider and asks for another try,
  // without saying what went wrong underneath.
  EXPECT_EQ(r.error().message(), "The sign-in could not be checked with test. Try again later.");

  // A listener that never answers: the fetch ends at its deadline.
  auto silent = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  const std::string deadIssuer = "http://127.0.0.1:" + std::to_string((*silent)->port());
  IdTokenOptions quick;
  quick.fetchTimeout = std::chrono::milliseconds(300);
  IdTokenVerifier stuck({{"dead", deadIssuer, {op.clientId()}}}, quick);
  json c = op.claims(kNonce);
  // The iss has to name the silent address, or the verifier would refuse the token as coming from
  // an unknown provider before it tried to fetch anything.
  c["iss"] = deadIssuer;
  auto start = std::chrono::steady_clock::now();
  auto r2 = stuck.verify(op.mintIdToken(c, OidcKey::Rsa), kNonce);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("could not be checked with dead"), std::string::npos);
  // Ten times the 300 ms timeout, which leaves room for a slow machine but still catches a fetch
  // that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A multi-tenant provider: one configured issuer with {tenantid}, a token's
// iss naming its own tenant, which its tid must agree with.
TEST(IdTokenKeys, MultiTenantIssuerMatchesTheTokensTenant) {
  test::OidcProvider op(test::OidcProviderOptions{{"app-1"}, "", "tenant-a1"});
  // Makes sure the configured issuer really holds the placeholder; with a plain issuer the checks
  // below would say nothing about tenants.
  ASSERT_NE(op.configuredIssuer().find("{tenantid}"), std::string::npos);
  IdTokenVerifier v({{"ms", op.configuredIssuer(), {"app-1"}}});
  auto r = v.verify(op.mintIdToken(op.claims(kNonce), OidcKey::Rsa), kNonce);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->provider, "ms");
  EXPECT_EQ(r->issuer, op.issuer()) << "accounts are keyed by the tenant's own issuer";
  EXPECT_EQ(op.discoveryFetches(), 1);

  // Same host and port as the provider but another tenant in the path, so it fits the configured
  // template when tid is "tenant-b2".
  const std::string other = "http://127.0.0.1:" + std::to_string(op.port()) + "/tenant-b2/v2.0";
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  // In the first three cases iss and tid disagree or tid is gone. In the last two they agree by
  // plain substitution: putting "x/../tenant-a1", or "{tenantid}" itself, into the template gives
  // exactly the token's iss. Comparing the strings is therefore not enough, and the form of tid
  // must be checked as well.
  const std::vector<Case> cases = {
      {"tid of another tenant", [](json& c) { c["tid"] = "tenant-b2"; }},
      {"iss of another tenant", [&](json& c) { c["iss"] = other; }},
      {"no tid", [](json& c) { c.erase("tid"); }},
      {"tid with a path", [&](json& c) {
         c["tid"] = "x/../tenant-a1";
         c["iss"] = "http://127.0.0.1:" + std::to_string(op.port()) + "/x/../tenant-a1/v2.0";
       }},
      {"the template itself", [&](json& c) {
         c["iss"] = op.configuredIssuer();
         c["tid"] = "{tenantid}";
       }},
  };
  for (const auto& c : cases) {
    json claims = op.claims(kNonce);
    c.edit(claims);
    // The provider's real key signs these, so the signature gives no reason to refuse them.
    auto bad = v.verify(op.mintIdToken(claims, OidcKey::Ec), kNonce);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_NE(bad.error().message().find("provider this service does not accept"), std::string::npos)
        << c.name << ": " << bad.error().message();
  }
  // Another tenant's token whose iss and tid agree is that tenant's sign-in.
  json b = op.claims(kNonce);
  // Changing iss alone is refused above; together with the matching tid the same provider's token
  // is accepted, and the result carries this tenant's issuer.
  b["iss"] = other;
  b["tid"] = "tenant-b2";
  auto rb = v.verify(op.mintIdToken(b, OidcKey::Ec), kNonce);
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(rb->issuer, other);
}

// The test provider's own flows, which sign-in tests rely on: a code flow
// with PKCE and the form-post return, each ending in a token that verifies.
TEST(OidcProviderFixture, CodeFlowWithPkceAndFormPost) {
  test::OidcProvider op;
  op.setSubject("alice-sub");
  op.setEmail("alice@example.test");
  op.setSigningKey(OidcKey::Ec);
  IdTokenVerifier v({{"test", op.issuer(), {op.clientId()}}});
  // httplib doesn't follow redirects unless told to, so the 302 and its Location header come back
  // to the test and nothing has to listen at the redirect address.
  httplib::Client cli("127.0.0.1", op.port());

  // 48 random bytes become 64 base64url characters, within the 43 to 128 that PKCE allows for a
  // verifier.
  const std::string verifier = b64url(crypto::randomBytes(48));
  // The S256 method: the unpadded base64url form of the verifier's SHA-256. The provider gets this
  // first and the verifier itself only at the exchange.
  const std::string challenge = b64url(crypto::bytesView(crypto::sha256(verifier)));
  const std::string redirect = "http://127.0.0.1:9/";
  auto authorize = [&](const std::string& extra) {
    return cli.Get("/authorize?client_id=" + op.clientId() + "&response_type=code&redirect_uri=" +
                   httplib::detail::encode_query_param(redirect) + "&state=st-1&nonce=" + kNonce +
                   "&code_challenge=" + challenge + "&code_challenge_method=S256" + extra);
  };
  auto codeFrom = [&](const std::string& location) {
    EXPECT_EQ(location.rfind(redirect + "?", 0), 0u) << location;
    EXPECT_NE(location.find("state=st-1"), std::string::npos) << location;
    size_t p = location.find("code=");
    if (p == std::string::npos) return std::string();
    // The code runs from behind "code=" to the next "&". If there is none, find gives npos, the
    // length stays huge, and substr stops at the end of the string.
    return location.substr(p + 5, location.find('&', p) - p - 5);
  };
  auto exchange = [&](const std::string& code, const std::string& ver) {
    httplib::Params form{{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect},
                         {"client_id", op.clientId()}, {"code_verifier", ver}};
    return cli.Post("/token", form);
  };

  auto res = authorize("");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 302);
  std::string code = codeFrom(res->get_header_value("Location"));
  EXPECT_EQ(op.lastAuthorizeRequest()["code_challenge"], challenge);
  auto bad = exchange(code, verifier + "x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("code_verifier"), std::string::npos) << bad->body;
  // A code is spent by a failed try, like real providers do it.
  auto spent = exchange(code, verifier);
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 400);

  // The failed exchange used up the first code, so a new one is needed for the exchange that
  // should succeed.
  code = codeFrom(authorize("")->get_header_value("Location"));
  auto tok = exchange(code, verifier);
  ASSERT_TRUE(tok);
  ASSERT_EQ(tok->status, 200) << tok->body;
  auto idToken = json::parse(tok->body).value("id_token", "");
  auto claims = v.verify(idToken, kNonce);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->subject, "alice-sub");
  EXPECT_EQ(claims->email, "alice@example.test");
  // nlohmann's json writes object keys in sorted order, so this dump has the same bytes each time
  // and its encoded form can be searched for in the token. It confirms that the EC key chosen
  // above did the signing.
  EXPECT_NE(idToken.find(b64url(json{{"alg", "ES256"}, {"kid", op.kid(OidcKey::Ec)}, {"typ", "JWT"}}.dump())),
            std::string::npos);

  // Apple style: the answer is a form that posts id_token, code and state.
  auto page = authorize("&response_mode=form_post");
  ASSERT_TRUE(page);
  // 200 and not 302: here the answer travels in a page, not in a redirect.
  ASSERT_EQ(page->status, 200);
  auto form = test::OidcProvider::parseFormPost(page->body);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->action, redirect);
  EXPECT_EQ(form->fields["state"], "st-1");
  EXPECT_FALSE(form->fields["code"].empty());
  EXPECT_TRUE(v.verify(form->fields["id_token"], kNonce));

  // The test can make the provider give another nonce or refuse.
  op.setNonceOverride("not-the-device");
  form = test::OidcProvider::parseFormPost(authorize("&response_mode=form_post")->body);
  ASSERT_TRUE(form);
  // The token is refused for its nonce; apart from the override it is made like the one accepted
  // just before.
  EXPECT_FALSE(v.verify(form->fields["id_token"], kNonce));
  op.setAuthorizeError("access_denied", "The user said no.");
  std::string loc = authorize("")->get_header_value("Location");
  EXPECT_NE(loc.find("error=access_denied"), std::string::npos) << loc;
  // httplib's client hands header values over URL-decoded.
  EXPECT_NE(loc.find("error_description=The user said no."), std::string::npos) << loc;
}

}  // namespace
}  // namespace qm::svc
