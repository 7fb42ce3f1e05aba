// The account calls and /v1/join of quillmere-service, on SQLite and on
// PostgreSQL: sign-in by e-mail code, password and ID token, the token
// challenge, bearer calls, their refusals, and hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/tags.h"
#include "tests/service/harness.h"
#include "tests/support/oidc_provider.h"

namespace qm::test::svc {
namespace {

// Gives the suite its own name for the instantiation at the end, which runs each TEST_P here once
// per storage backend.
class ApiTest : public ServiceTest {};

// A fresh account token through the challenge, as the program's token task does.
Answer tokenByChallenge(const Endpoint& ep, const Device& d) {
  auto c = post(ep, "/v1/app/token/challenge", {{"dev", d.dev}});
  // A refused challenge is handed back as it came, so callers can check for "signed out" or 503
  // without knowing which of the two steps failed.
  if (c.status != 200) return c;
  std::string ch = c.body.value("challenge", "");
  // The signature covers the tag followed by the challenge text, made with the device's own key.
  return post(ep, "/v1/app/token",
              {{"dev", d.dev}, {"challenge", ch}, {"sig", d.sign(std::string(kTokenChallengeTag) + ch)}});
}

// Follows one device from e-mail sign-in through join to a token by challenge, then varies one
// part at a time: a reused challenge, another signer, a missing tag, another device.
TEST_P(ApiTest, EmailSignInJoinAndTokenChallenge) {
  startService();
  Device d = Device::make();
  std::string email = freshEmail(), account, token;
  token = signIn(d, email, &account);
  ASSERT_FALSE(token.empty());

  // Join answers with the account and its device list. The new account holds just this device, so
  // the first entry must be the one sent here.
  auto j = post(ep, "/v1/join", {{"token", token}, {"pub", d.pub}, {"name", "Work laptop"}, {"platform", "linux"}});
  ASSERT_EQ(j.status, 200) << j.raw;
  EXPECT_EQ(j.body["account"], account);
  EXPECT_EQ(j.body["device"], d.id);
  ASSERT_EQ(j.body["devices"].size(), 1u);
  auto dev = j.body["devices"][0];
  EXPECT_EQ(dev["id"], d.id);
  EXPECT_EQ(dev["pub"], d.pub);
  EXPECT_EQ(dev["name"], "Work laptop");
  EXPECT_EQ(dev["platform"], "linux");
  EXPECT_GT(dev.value("created", int64_t(0)), 0);
  EXPECT_GT(dev.value("last_seen", int64_t(0)), 0);

  // The challenge: a good signature gives a token that joins; the same
  // challenge does not work twice; a signature by another key is refused.
  auto c = post(ep, "/v1/app/token/challenge", {{"dev", d.dev}});
  ASSERT_EQ(c.status, 200) << c.raw;
  std::string ch = c.body["challenge"];
  // Kept as a value so that the very same request can be sent twice. The first spends the
  // challenge and the repeat gets 401.
  Json good{{"dev", d.dev}, {"challenge", ch}, {"sig", d.sign(std::string(kTokenChallengeTag) + ch)}};
  auto t = post(ep, "/v1/app/token", good);
  ASSERT_EQ(t.status, 200) << t.raw;
  EXPECT_EQ(post(ep, "/v1/app/token", good).status, 401);
  // Joining again with the same key is accepted, so a renewed token works for a device already on
  // the list.
  auto j2 = post(ep, "/v1/join", {{"token", t.body["token"]}, {"pub", d.pub}, {"name", "laptop"}});
  EXPECT_EQ(j2.status, 200) << j2.raw;

  Device other = Device::make();
  auto c2 = post(ep, "/v1/app/token/challenge", {{"dev", d.dev}});
  std::string ch2 = c2.body["challenge"];
  // The signed bytes are right and the challenge is fresh. Only the key is wrong.
  auto forged = post(ep, "/v1/app/token",
                     {{"dev", d.dev}, {"challenge", ch2}, {"sig", other.sign(std::string(kTokenChallengeTag) + ch2)}});
  EXPECT_EQ(forged.status, 401);
  EXPECT_FALSE(forged.error().empty());
  // Without the tag the signature is over other bytes.
  auto c3 = post(ep, "/v1/app/token/challenge", {{"dev", d.dev}});
  std::string ch3 = c3.body["challenge"];
  EXPECT_EQ(post(ep, "/v1/app/token", {{"dev", d.dev}, {"challenge", ch3}, {"sig", d.sign(ch3)}}).status, 401);

  // A token joins only for the device it was given to.
  auto wrong = post(ep, "/v1/join", {{"token", token}, {"pub", other.pub}, {"name", "x"}});
  EXPECT_EQ(wrong.status, 403);
  // An unknown handle has no challenge.
  EXPECT_EQ(post(ep, "/v1/app/token/challenge", {{"dev", other.dev}}).status, 404);
}

// Goes through the three ways a code ends: used once, spent by wrong tries, and too old.
TEST_P(ApiTest, CodesAreSingleUseAndFiveTriesAtMost) {
  startService();
  Device d = Device::make();
  std::string email = freshEmail();
  auto signinWith = [&](const std::string& code) {
    return post(ep, "/v1/app/email/signin",
                {{"pub", d.pub}, {"email", email}, {"name", "n"}, {"platform", "linux"}, {"code", code}});
  };
  ASSERT_EQ(post(ep, "/v1/app/email/code", {{"email", email}}).status, 200);
  std::string code;
  // The request may be answered before the mail shows up, so the code is polled for. The lambda
  // stores each attempt in code and stops at the first one that is not empty.
  ASSERT_TRUE(waitFor([&] { return !(code = svc->lastCode(email)).empty(); }, 5s));

  // Used once, then gone.
  EXPECT_EQ(signinWith(" " + code + " ").status, 200);  // surrounding spaces do not matter
  auto again = signinWith(code);
  EXPECT_EQ(again.status, 401);
  EXPECT_FALSE(again.error().empty());

  // Five wrong tries spend a code: the right one is refused on the sixth.
  auto mails = [&] {
    // Counts the code mails seen so far. Waiting for the count to grow matters from the second
    // request on, because lastCode() could still return the previous code.
    std::string out = svc->output();
    size_t n = 0;
    for (size_t at = out.find("Your sign-in code is"); at != std::string::npos;
         at = out.find("Your sign-in code is", at + 1))
      ++n;
    return n;
  };
  size_t before = mails();
  ASSERT_EQ(post(ep, "/v1/app/email/code", {{"email", email}}).status, 200);
  ASSERT_TRUE(waitFor([&] { return mails() > before; }, 5s));
  std::string code2 = svc->lastCode(email);
  // A fixed wrong code could by chance be the right one, so 000001 stands in when the real code is
  // 000000.
  std::string wrong2 = code2 == "000000" ? "000001" : "000000";
  std::string wrongText;
  for (int i = 0; i < 5; ++i) {
    auto w = signinWith(wrong2);
    EXPECT_EQ(w.status, 401) << i;
    // Kept to show below that a spent code is refused with another text than a wrong one.
    wrongText = w.error();
  }
  auto sixth = signinWith(code2);
  EXPECT_EQ(sixth.status, 401);
  EXPECT_EQ(sixth.error(), again.error());  // spent, like a used one
  EXPECT_NE(sixth.error(), wrongText);

  // A code past its life is refused.
  startService({"--code_ttl_seconds=1"});
  ASSERT_EQ(post(ep, "/v1/app/email/code", {{"email", email}}).status, 200);
  ASSERT_TRUE(waitFor([&] { return mails() > before + 1; }, 5s));
  std::string code3 = svc->lastCode(email);
  // Sleeps past the one-second life, so the right code must now fail.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(signinWith(code3).status, 401);
}

// Mixes two limits, 2 per address and 3 per client, so that each refusal can come from only one of
// them.
TEST_P(ApiTest, CodeRequestsAreRateLimitedPerAddressAndPerClient) {
  // The proxy in front is trusted, so X-Forwarded-For names each client.
  startService({"--codes_per_address_hour=2", "--codes_per_ip_hour=3", "--trusted_proxies=127.0.0.1"});
  auto ask = [&](const std::string& email, const std::string& ip) {
    // The header lists two hops and the last one counts as the client. The first is the same in
    // every call, so counting by it would put ip1 and ip2 together and refuse requests expected to
    // pass.
    return request(ep, "POST", "/v1/app/email/code", Json{{"email", email}}.dump(), "", "application/json",
                   {{"X-Forwarded-For", "198.51.100.7, " + ip}})
        .status;
  };
  // The remainder is taken first, so the last part lies between 1 and 200: a random byte of 255
  // gives 1 + 55 = 56.
  std::string ip1 = "203.0.113." + std::to_string(1 + crypto::randomBytes(1)[0] % 200);
  // Two random bytes become four hex digits, one IPv6 group, so the client limit is tried with
  // both address families.
  std::string ip2 = "2001:db8::" + crypto::hexEncode(crypto::randomBytes(2));
  std::string a = freshEmail(), b = freshEmail(), c = freshEmail();
  EXPECT_EQ(ask(a, ip1), 200);
  EXPECT_EQ(ask(a, ip2), 200);
  EXPECT_EQ(ask(a, ip2), 429);  // third for the address, from any client
  // With a counted once above, b and c bring ip1 to its limit of 3, and the next request from it
  // must fail even for a new address.
  EXPECT_EQ(ask(b, ip1), 200);
  EXPECT_EQ(ask(c, ip1), 200);
  EXPECT_EQ(ask(freshEmail(), ip1), 429);  // fourth from the client
  EXPECT_EQ(ask(freshEmail(), ip2), 200);  // another client is not held back

  // An untrusted peer's X-Forwarded-For is ignored: the socket address counts.
  startService({"--codes_per_ip_hour=1000", "--codes_per_address_hour=1"});
  std::string e = freshEmail();
  EXPECT_EQ(ask(e, ip1), 200);
  EXPECT_EQ(ask(e, ip2), 429);
}

// Sets a password verifier during a sign-in by code, then signs in with the verifier alone.
TEST_P(ApiTest, PasswordVerifiers) {
  startService();
  Device d = Device::make();
  std::string email = freshEmail();
  // 32 random bytes become 43 characters of unpadded URL-safe base64.
  std::string verifier = crypto::base64Encode(crypto::randomBytes(32), crypto::Base64::RawUrl);
  ASSERT_EQ(post(ep, "/v1/app/email/code", {{"email", email}}).status, 200);
  std::string code;
  ASSERT_TRUE(waitFor([&] { return !(code = svc->lastCode(email)).empty(); }, 5s));
  Json base{{"app", "quillmere"}, {"pub", d.pub}, {"email", email}, {"name", "n"}, {"platform", "linux"}};
  Json set = base;
  // The code proves the address, and new_verifier in the same request stores the password for
  // later sign-ins.
  set["code"] = code;
  set["new_verifier"] = verifier;
  auto first = post(ep, "/v1/app/email/signin", set);
  ASSERT_EQ(first.status, 200) << first.raw;

  // The wrong verifier and the unknown address expect the same 401, so the status does not tell
  // whether an account exists.
  struct Case {
    const char* what;
    std::string email, verifier;
    int status;
  } cases[] = {
      {"the stored verifier", email, verifier, 200},
      {"an address in other case and spaces", "  " + email.substr(0, 1) + email.substr(1), verifier, 200},
      {"another verifier", email, crypto::base64Encode(crypto::randomBytes(32), crypto::Base64::RawUrl), 401},
      {"an address without an account", freshEmail(), verifier, 401},
  };
  // Index 2 is the first character of the address behind the two added spaces. Raising its case
  // makes one entry test both trimming and case folding.
  cases[1].email[2] = static_cast<char>(std::toupper(cases[1].email[2]));
  for (const auto& c : cases) {
    Json b = base;
    b["email"] = c.email;
    b["verifier"] = c.verifier;
    auto a = post(ep, "/v1/app/email/signin", b);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    // Success must lead to the account made by the code sign-in, not to a new one.
    if (c.status == 200) EXPECT_EQ(a.body["account"], first.body["account"]) << c.what;
  }
}

TEST_P(ApiTest, PasswordGuessesAreLimitedPerAddress) {
  // Two guesses an hour. The sign-in by code below must not use one up, or the second wrong guess
  // would already get 429.
  startService({"--passwords_per_address_hour=2"});
  Device d = Device::make();
  std::string email = freshEmail();
  std::string verifier = crypto::base64Encode(crypto::randomBytes(32), crypto::Base64::RawUrl);
  ASSERT_EQ(post(ep, "/v1/app/email/code", {{"email", email}}).status, 200);
  std::string code;
  ASSERT_TRUE(waitFor([&] { return !(code = svc->lastCode(email)).empty(); }, 5s));
  Json base{{"app", "quillmere"}, {"pub", d.pub}, {"email", email}, {"name", "n"}, {"platform", "linux"}};
  Json set = base;
  set["code"] = code;
  set["new_verifier"] = verifier;
  ASSERT_EQ(post(ep, "/v1/app/email/signin", set).status, 200);
  auto with = [&](const std::string& v) {
    Json b = base;
    b["verifier"] = v;
    return post(ep, "/v1/app/email/signin", b);
  };
  std::string wrong = crypto::base64Encode(crypto::randomBytes(32), crypto::Base64::RawUrl);
  EXPECT_EQ(with(wrong).status, 401);
  EXPECT_EQ(with(wrong).status, 401);
  // Even the right verifier is refused here, so a correct guess past the limit cannot be told from
  // a wrong one.
  auto third = with(verifier);  // right, but past the limit
  EXPECT_EQ(third.status, 429);
  EXPECT_FALSE(third.error().empty());
}

// Two devices share one account. First the settings call is checked with both tokens, then one
// device leaves, and then the whole account goes.
TEST_P(ApiTest, BearerCallsAndTombstones) {
  startService();
  Device a = Device::make(), b = Device::make();
  std::string email = freshEmail(), ta, tb;
  // The second enrolment uses the same address, so b joins a's account and its answer lists two
  // devices.
  auto ja = enrol(a, email, &ta);
  auto jb = enrol(b, email, &tb);
  std::string account = ja["account"];
  ASSERT_EQ(jb["account"], account);
  ASSERT_EQ(jb["devices"].size(), 2u);

  auto g = request(ep, "GET", "/v1/app/emails", "", ta);
  ASSERT_EQ(g.status, 200) << g.raw;
  EXPECT_EQ(g.body["address"], email);
  // Null means that no choice has been made yet. Sending null later returns the setting to that
  // state.
  EXPECT_TRUE(g.body["level"].is_null());
  auto p = post(ep, "/v1/app/emails", {{"level", "major"}, {"wording", "Email me about major updates to Quillmere"}}, ta);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body["level"], "major");
  // Set with a's token and read with b's, which shows that the level belongs to the account and
  // not to the device.
  EXPECT_EQ(request(ep, "GET", "/v1/app/emails", "", tb).body["level"], "major");
  EXPECT_EQ(post(ep, "/v1/app/emails", {{"level", "minor"}}, ta).status, 400);
  EXPECT_TRUE(post(ep, "/v1/app/emails", {{"level", nullptr}, {"wording", "w"}}, ta).body["level"].is_null());
  EXPECT_EQ(request(ep, "GET", "/v1/app/emails", "", "not-a-token").status, 401);
  EXPECT_EQ(request(ep, "GET", "/v1/app/emails").status, 401);

  // b signs itself out: its token call says "signed out", the mesh refuses it.
  EXPECT_EQ(request(ep, "DELETE", "/v1/app/device", "", tb).status, 200);
  auto tok = tokenByChallenge(ep, b);
  EXPECT_EQ(tok.status, 403);
  EXPECT_EQ(tok.error(), "signed out");
  int status = 0;
  // A refused upgrade gives no client, and the HTTP status comes back through the last argument.
  EXPECT_FALSE(WsClient::connect(ep, "/v1/connect?account=" + account + "&device=" + b.id, &status));
  EXPECT_EQ(status, 403);
  // The token issued before the sign-out has not expired but dies with the device, so join says
  // 401.
  EXPECT_EQ(post(ep, "/v1/join", {{"token", tb}, {"pub", b.pub}, {"name", "b"}}).status, 401);
  // Signing b out must leave a untouched.
  EXPECT_EQ(tokenByChallenge(ep, a).status, 200);

  // The account goes: a is signed out too, and a new sign-in makes a new account.
  EXPECT_EQ(request(ep, "DELETE", "/v1/app/me", "", ta).status, 200);
  auto gone = tokenByChallenge(ep, a);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.error(), "signed out");
  EXPECT_FALSE(WsClient::connect(ep, "/v1/connect?account=" + account + "&device=" + a.id, &status));
  EXPECT_EQ(status, 403);
  // The same key and address enrol again after the deletion. The new account lists only a, and the
  // challenge works once more, so the earlier sign-out does not hold the key back.
  auto again = enrol(a, email);
  EXPECT_NE(again["account"], account);
  EXPECT_EQ(again["devices"].size(), 1u);
  EXPECT_EQ(tokenByChallenge(ep, a).status, 200);
}

TEST_P(ApiTest, TokensExpire) {
  // The first call has to land within the one-second life. The 1500ms sleep then carries the token
  // past it for both the bearer call and join.
  startService({"--token_ttl_seconds=1"});
  Device d = Device::make();
  std::string token = signIn(d, freshEmail());
  EXPECT_EQ(request(ep, "GET", "/v1/app/emails", "", token).status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(request(ep, "GET", "/v1/app/emails", "", token).status, 401);
  EXPECT_EQ(post(ep, "/v1/join", {{"token", token}, {"pub", d.pub}, {"name", "n"}}).status, 401);
}

// Sends malformed or oversized requests, each with its expected status, and then checks that the
// same process still serves good ones.
TEST_P(ApiTest, HostileInputIsRefusedAndTheServiceCarriesOn) {
  startService();
  Device d = Device::make();
  std::string email = freshEmail(), token;
  enrol(d, email, &token);
  // One byte over the longest name that is accepted at the end of this test.
  std::string name65(65, 'x');
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The second escape stops at the @, which is
  // not a hex digit.
  std::string badUtf8 = "{\"email\":\"a\xff\xfe@example.test\"}";
  // One request and the status it must get. The oversized body is 70 * 1024 = 71680 bytes, above
  // the limit of 65536, and expects 413 where broken JSON expects 400.
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
  } cases[] = {
      {"not JSON", "POST", "/v1/app/email/code", "{email:", 400},
      {"not an object", "POST", "/v1/app/email/code", "[\"a@b.c\"]", 400},
      {"a number for a text", "POST", "/v1/app/email/code", R"({"email": 5})", 400},
      {"invalid UTF-8", "POST", "/v1/app/email/code", badUtf8, 400},
      {"not an address", "POST", "/v1/app/email/code", R"({"email": "nobody"})", 400},
      {"a short key", "POST", "/v1/join", Json{{"token", token}, {"pub", "abc"}, {"name", "n"}}.dump(), 400},
      {"a 65-byte name", "POST", "/v1/join", Json{{"token", token}, {"pub", d.pub}, {"name", name65}}.dump(), 400},
      {"an empty name", "POST", "/v1/join", Json{{"token", token}, {"pub", d.pub}, {"name", ""}}.dump(), 400},
      {"a list for a name", "POST", "/v1/join", Json{{"token", token}, {"pub", d.pub}, {"name", {1}}}.dump(), 400},
      {"both password and code", "POST", "/v1/app/email/signin",
       Json{{"pub", d.pub}, {"email", email}, {"name", "n"}, {"code", "1"}, {"verifier", "v"}}.dump(), 400},
      {"a body over 64 KiB", "POST", "/v1/app/email/code", std::string(70 * 1024, ' '), 413},
      {"an unknown path", "GET", "/v1/nothing", "", 404},
      {"the wrong method", "GET", "/v1/join", "", 405},
      {"a session address without upgrade", "GET", "/v1/connect?account=a&device=b", "", 400},
      {"ID-token sign-in with no provider set up", "POST", "/v1/app/signin",
       Json{{"pub", d.pub}, {"id_token", "x.y.z"}, {"name", "n"}}.dump(), 400},
  };
  for (const auto& c : cases) {
    auto a = request(ep, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    // The status alone is not enough: every refusal in the table must also carry an error text.
    EXPECT_FALSE(a.error().empty()) << c.what << ": " << a.raw;
  }
  // A 64-byte name of multi-byte characters fits.
  std::string name64;
  // 16 characters of 4 bytes each make exactly 64 bytes.
  for (int i = 0; i < 16; ++i) name64 += "\xf0\x9f\x98\x80";
  EXPECT_EQ(post(ep, "/v1/join", {{"token", token}, {"pub", d.pub}, {"name", name64}}).status, 200);
  EXPECT_EQ(request(ep, "GET", "/v1/app/emails", "", token).status, 200);
}

// The page takes a posted form and redirects the browser to a loopback port named at the start of
// state, before the dot.
TEST_P(ApiTest, AppleReturnPageSendsTheBrowserHome) {
  startService();
  auto form = [&](const std::string& body) {
    return request(ep, "POST", "/v1/app/apple/return", body, "", "application/x-www-form-urlencoded");
  };
  // The port is 49152. The code is decoded from the form and encoded again for the address, so
  // c%2Fd comes out unchanged, while the user field is not passed on.
  auto a = form("state=49152.Zm9v_bar&code=c%2Fd&id_token=aaa.bbb.ccc&user=%7B%7D");
  ASSERT_EQ(a.status, 303) << a.raw;
  EXPECT_EQ(a.location, "http://127.0.0.1:49152/?state=49152.Zm9v_bar&id_token=aaa.bbb.ccc&code=c%2Fd");
  // The error path has no token. In a form a plus sign stands for a space, which the redirect
  // writes as %20.
  auto e = form("error=user_cancelled_authorize&error_description=The+user+cancelled&state=8080.x");
  ASSERT_EQ(e.status, 303);
  EXPECT_EQ(e.location,
            "http://127.0.0.1:8080/?state=8080.x&error=user_cancelled_authorize&error_description=The%20user%20cancelled");
  // Each state here lacks a usable port or the text after the dot: not a number, empty, 70000
  // above 65535, zero, six digits, no dot, no state at all, a letter among the digits, and nothing
  // after the dot.
  for (const char* bad : {"state=abc.x&id_token=t", "state=.x&id_token=t", "state=70000.x&id_token=t",
                          "state=0.x&id_token=t", "state=123456.x", "state=8080&id_token=t", "id_token=t",
                          "state=80a0.x", "state=8080."}) {
    auto r = form(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_FALSE(r.error().empty()) << bad;
  }
}

// Puts a token, a mail setting, two devices and a rename in place, then restarts the process and
// looks for each of them.
TEST_P(ApiTest, RestartLosesNothing) {
  startService();
  Device a = Device::make(), b = Device::make();
  std::string email = freshEmail(), ta;
  auto ja = enrol(a, email, &ta);
  enrol(b, email);
  std::string account = ja["account"];
  ASSERT_EQ(post(ep, "/v1/app/emails", {{"level", "major"}, {"wording", "w"}}, ta).status, 200);
  {
    auto ws = session(a, account);
    ASSERT_TRUE(ws);
    ws->sendJson({{"t", "rename"}, {"rid", "1"}, {"name", "Renamed"}});
    // The reply is awaited before the stop, so the rename has been confirmed when the service goes
    // down.
    auto r = ws->nextOfType("reply");
    EXPECT_EQ(r.value("ok", false), true) << r;
  }

  svc->stop();
  svc->start();
  // Read again because the restarted process may listen on another port.
  ep = svc->endpoint();
  // The token from before the restart must still be accepted, so tokens cannot live in memory
  // alone.
  auto g = request(ep, "GET", "/v1/app/emails", "", ta);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body["level"], "major");
  EXPECT_EQ(tokenByChallenge(ep, b).status, 200);
  Json ready;
  auto ws = session(a, account, &ready);
  ASSERT_TRUE(ws);
  ASSERT_EQ(ready["devices"].size(), 2u);
  // The list order is not relied on, so a is looked up by its id.
  for (const auto& d : ready["devices"])
    if (d["id"] == a.id) {
      EXPECT_EQ(d["name"], "Renamed");
    }
}

TEST_P(ApiTest, StorageTroubleIsNeverARefusal) {
  // A 403 at /v1/connect or "signed out" would make the program give up for
  // good: trouble on the service's side must say "try again" (503).
  startService();
  Device d = Device::make();
  std::string account;
  auto j = enrol(d, freshEmail());
  account = j["account"];
  // Opened while storage still works, so that a request inside a running session can be tried
  // during the trouble as well.
  auto ws = session(d, account);
  ASSERT_TRUE(ws);
  // With the table renamed, queries on devices fail while the service and the database keep
  // running. An empty result from sql() means success.
  ASSERT_EQ(sql("ALTER TABLE devices RENAME TO devices_away"), "");

  int status = 0;
  EXPECT_FALSE(WsClient::connect(ep, "/v1/connect?account=" + account + "&device=" + d.id, &status));
  EXPECT_EQ(status, 503);
  auto ch = post(ep, "/v1/app/token/challenge", {{"dev", d.dev}});
  EXPECT_EQ(ch.status, 503);
  EXPECT_FALSE(ch.error().empty());
  EXPECT_NE(ch.error(), "signed out");
  // The open session must answer with a failed reply that carries a text, and must not claim that
  // the rename worked.
  ws->sendJson({{"t", "rename"}, {"rid", "1"}, {"name", "Elsewhere"}});
  auto r = ws->nextOfType("reply");
  EXPECT_FALSE(r.value("ok", false));
  EXPECT_FALSE(r.value("err", "").empty());

  // Once the table is back, the same process must recover without a restart, for new challenges
  // and for new sessions.
  ASSERT_EQ(sql("ALTER TABLE devices_away RENAME TO devices"), "");
  EXPECT_EQ(post(ep, "/v1/app/token/challenge", {{"dev", d.dev}}).status, 200);
  EXPECT_TRUE(session(d, account));
}

// Repeats sign-in, sessions and a relay over TLS, with a certificate from a CA made for this test.
TEST_P(ApiTest, HttpsAndWssWithATestCa) {
  std::string dir = box.sub("ca");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(makeTestCa(dir)) << "openssl could not make a test CA";
  startService({"--tls_cert=" + dir + "/cert.pem", "--tls_key=" + dir + "/key.pem"});
  // Copied before setTls(), so it still speaks plain HTTP to the port that now expects TLS. The
  // last check uses it.
  Endpoint plain = ep;
  // Gives the client side the CA to verify against. The endpoint is then fetched again so that
  // later calls use TLS.
  svc->setTls(dir + "/ca.pem");
  ep = svc->endpoint();

  Device a = Device::make(), b = Device::make();
  std::string email = freshEmail();
  std::string account = enrol(a, email)["account"];
  ASSERT_FALSE(account.empty());
  enrol(b, email);
  auto wa = session(a, account);
  auto wb = session(b, account);
  ASSERT_TRUE(wa && wb);
  // One request leads to two messages: a gets a reply and b an invitation, each with the room id
  // and a token to enter with.
  wa->sendJson({{"t", "relay"}, {"rid", "1"}, {"to", b.id}});
  auto made = wa->nextOfType("reply");
  auto invite = wb->nextOfType("relay");
  ASSERT_EQ(made.value("ok", false), true) << made;
  auto ra = WsClient::connect(ep, "/v1/relay?room=" + made.value("id", "") + "&t=" + made.value("token", ""));
  auto rb = WsClient::connect(ep, "/v1/relay?room=" + invite.value("id", "") + "&t=" + invite.value("token", ""));
  ASSERT_TRUE(ra && rb);
  // Both ends must see "ready" first, which tells them that the room is complete and data can
  // flow.
  for (auto* r : {ra.get(), rb.get()}) {
    auto m = r->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "ready");
  }
  std::string bytes = crypto::randomBytes(100000);
  ASSERT_TRUE(ra->send(bytes, true));
  auto got = rb->next();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->data == bytes);

  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(request(plain, "GET", "/v1/app/emails").status, 0);
}

TEST_P(ApiTest, IdTokenSignIn) {
  OidcProvider idp;
  // The provider list is passed as a JSON array in a single argument and names the issuer and the
  // client ids accepted from it.
  Json providers = Json::array({{{"id", "test"}, {"issuer", idp.issuer()}, {"client_ids", {idp.clientId()}}}});
  startService({"--providers=" + providers.dump()});
  Device a = Device::make(), b = Device::make();
  // A random subject leads to an account that earlier runs have not used.
  idp.setSubject("subject-" + crypto::hexEncode(crypto::randomBytes(4)));
  // The nonce is a separate argument, so that a token can be minted for one device and presented
  // by another.
  auto signin = [&](const Device& d, const std::string& nonce, OidcKey key) {
    return post(ep, "/v1/app/signin",
                {{"app", "quillmere"}, {"pub", d.pub}, {"id_token", idp.mintIdToken(idp.claims(nonce), key)},
                 {"name", "n"}, {"platform", "linux"}});
  };
  // The two sign-ins use an RSA and an EC signature, so both kinds of provider key are checked on
  // the way to the same account.
  auto ra = signin(a, a.nonce, OidcKey::Rsa);
  ASSERT_EQ(ra.status, 200) << ra.raw;
  auto rb = signin(b, b.nonce, OidcKey::Ec);
  ASSERT_EQ(rb.status, 200) << rb.raw;
  EXPECT_EQ(ra.body["account"], rb.body["account"]);  // one (issuer, subject), one account
  // The nonce binds the token to the key that signs in with it.
  auto stolen = signin(b, a.nonce, OidcKey::Rsa);
  EXPECT_EQ(stolen.status, 401);
  EXPECT_FALSE(stolen.error().empty());
  // Another subject with the same e-mail is another account.
  idp.setSubject("other-" + crypto::hexEncode(crypto::randomBytes(4)));
  // The same device now signs in to a second account, and the join below shows that its key may
  // move there.
  auto rc = signin(a, a.nonce, OidcKey::Rsa);
  ASSERT_EQ(rc.status, 200);
  EXPECT_NE(rc.body["account"], ra.body["account"]);
  auto j = post(ep, "/v1/join", {{"token", rc.body["token"]}, {"pub", a.pub}, {"name", "n"}});
  EXPECT_EQ(j.status, 200) << j.raw;
}

// Settings: a JSON file, overridden by QMS_ variables, overridden by arguments.
TEST(ServiceConfig, FileEnvironmentAndArguments) {
  Sandbox box;
  ServiceProcess help(box.sub("help"), {"--help"});
  // With --help the process prints its text and does not go on to serve, so start() reports false.
  EXPECT_FALSE(help.start());
  for (const char* key : {"--listen", "--database", "--tls_cert", "--providers", "QMS_TRUSTED_PROXIES"})
    EXPECT_NE(help.output().find(key), std::string::npos) << key;

  ServiceProcess unknown(box.sub("unknown"), {"--no_such_setting=1"});
  EXPECT_FALSE(unknown.start());
  EXPECT_NE(unknown.errors().find("unknown setting"), std::string::npos) << unknown.errors();

  // The file allows 1 code per address, the environment 2, the argument 3.
  std::string file = box.sub("settings.json");
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before a service reads it.
  std::ofstream(file) << R"({"codes_per_address_hour": 1, "codes_per_ip_hour": 100})";
  int runs = 0;
  // Measures the setting in force by counting the code requests that pass for one new address. The
  // client limit of 100 stays out of the way, and the loop stops at 5 even if nothing is refused.
  auto codesAllowed = [&](std::vector<std::string> args, std::vector<std::string> env) {
    args.push_back("--config=" + file);
    // Each run gets its own directory, such as run1 and run2, so counts from one run do not reach
    // the next.
    ServiceProcess p(box.sub("run" + std::to_string(++runs)), args, env);
    EXPECT_TRUE(p.start()) << p.errors();
    std::string email = freshEmail();
    int n = 0;
    while (n < 5 && post(p.endpoint(), "/v1/app/email/code", {{"email", email}}).status == 200) ++n;
    return n;
  };
  // The same file is present in all three runs. Adding the variable raises the result from 1 to 2,
  // and adding the argument on top raises it to 3.
  EXPECT_EQ(codesAllowed({}, {}), 1);
  EXPECT_EQ(codesAllowed({}, {"QMS_CODES_PER_ADDRESS_HOUR=2"}), 2);
  EXPECT_EQ(codesAllowed({"--codes_per_address_hour=3"}, {"QMS_CODES_PER_ADDRESS_HOUR=2"}), 3);
}

// Both backends must give the same answers, since the tests contain no branch on the parameter.
INSTANTIATE_TEST_SUITE_P(Storage, ApiTest, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace qm::test::svc
