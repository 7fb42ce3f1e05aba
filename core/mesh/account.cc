/*
 * Signs this computer in and out of an account and keeps the mesh service supplied with an account
 * token. Sign-in runs from accountSignIn through joinMesh to completeSignIn, which stores the
 * account in the config and starts the service. After that, tokenLoop hands over a token when the
 * service or its generation is new or the last handover has aged. Calls to the account service go
 * through accountCall, and accountToken caches its result under mu_. The config's Account and its
 * Ulvara flag decide whether the token loop and the account calls run.
 */
#include "core/mesh/account.h"

#include <cstdlib>

#include "core/config/home.h"
#include "core/config/tags.h"
#include "core/connect/identity.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"

// Account service base URLs: build settings, empty by default. Without them
// the mesh service's base serves both (the reference service does).
#ifndef QM_ACCOUNT_URL
#define QM_ACCOUNT_URL ""
#endif
#ifndef QM_ACCOUNT_STAGING_URL
#define QM_ACCOUNT_STAGING_URL ""
#endif

namespace qm::mesh {

// Cause attached to answers other than 200, so that callers can tell a refusal from a failed
// connection, which carries ErrorKind::Conn. tokenLoop tests for it with is().
const Error& errServiceRefusal = Error::fixed("the account service refused the call");

namespace {

const char* const kNoService = "No Quillmere service is set up. Start Quillmere with --service.";
const char* const kOffline = "No connection. Try again when you're online.";
const char* const kWording = "Email me about major updates to Quillmere";
constexpr size_t kMaxAnswer = 1 << 20;

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string tokenDisplay(const std::string& idToken) {
  auto a = idToken.find('.');
  // A missing first dot carries over into b, so one test covers both. For "aa.bbb.cc" a is 2 and b
  // is 6, and the 3 characters between them are decoded. The signature part isn't checked, so the
  // result is fit for display and not for deciding who the user is.
  auto b = a == std::string::npos ? a : idToken.find('.', a + 1);
  if (b == std::string::npos) return {};
  auto raw = crypto::base64Decode(idToken.substr(a + 1, b - a - 1), crypto::Base64::RawUrl);
  if (!raw) return {};
  auto j = parseJson(*raw);
  if (!j || !j->is_object()) return {};
  std::string d = str(*j, "email");
  return d.empty() ? str(*j, "preferred_username") : d;
}

AccountClient::AccountClient(AccountHost& host, AccountOptions opt) : host_(host), opt_(std::move(opt)) {}

AccountClient::~AccountClient() { stop(); }

void AccountClient::stop() {
  // Cancelling first wakes tokenLoop from its waitFor; joining alone would wait for a loop that
  // may have no other reason to end.
  stop_.cancel();
  tasks_.stopAndJoin();
}

// The first source that is set wins: the option, the QMP_ACCOUNT variable, the build's URL, then
// the mesh base. A variable set to nothing counts as unset. "staging" anywhere in the mesh address
// selects the staging URL.
std::string AccountClient::accountBase() {
  if (!opt_.accountBase.empty()) return trimBase(opt_.accountBase);
  if (const char* v = std::getenv("QMP_ACCOUNT"); v && *v) return trimBase(v);
  std::string mesh = host_.meshBase();
  std::string built = mesh.find("staging") != std::string::npos ? QM_ACCOUNT_STAGING_URL : QM_ACCOUNT_URL;
  if (!built.empty()) return trimBase(built);
  return trimBase(mesh);
}

std::string AccountClient::pubString() { return PubString(host_.engine()->identity().Pub); }

std::string AccountClient::deviceHandle() {
  auto d = crypto::sha256(crypto::bytesView(host_.engine()->identity().Pub));
  // The 32 hash bytes make 43 characters of unpadded base64url; the first 22 are kept, which is
  // 132 bits of the hash.
  return crypto::base64Encode(crypto::bytesView(d), crypto::Base64::RawUrl).substr(0, 22);
}

Result<accountAnswer> AccountClient::accountCall(const Context& ctx, const std::string& method,
                                                 const std::string& path, const std::optional<Json>& body,
                                                 const std::string& token, accountAnswer* answer) {
  std::string base = accountBase();
  if (base.empty()) return fail(kNoService);
  http::Request r;
  r.method = method;
  r.url = base + path;
  r.headers.push_back({"Content-Type", "application/json"});
  if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
  if (body) {
    r.body = body->dump();
    r.hasBody = true;
  }
  r.maxBody = kMaxAnswer;
  calls_++;
  auto res = http::call(ctx, r);
  if (!res) return fail(Error::withCause(kOffline, res.error(), ErrorKind::Conn));
  accountAnswer a;
  a.raw = res->body;
  if (auto j = parseJson(a.raw); j && j->is_object()) {
    a.Token = str(*j, "token");
    a.Account = str(*j, "account");
    a.Device = str(*j, "device");
    a.Challenge = str(*j, "challenge");
    a.Error = str(*j, "error");
  }
  if (answer) *answer = a;
  if (res->status == 200) return a;
  // tokenLoop compares this message with "signed out", so the service's own text has to pass
  // through unchanged. The status text stands in when the body has no error field.
  return fail(Error::withCause(a.Error.empty() ? res->statusText : a.Error, errServiceRefusal));
}

Status AccountClient::accountSignIn(const Context& ctx, const std::string& provider, const std::string& idToken,
                                    const std::string& appleCode, bool browser) {
  auto e = host_.engine();
  std::string name = e->withConfig([](Config& c) { return c.Name; });
  Json body = {{"app", "quillmere"}, {"pub", pubString()}, {"id_token", idToken}, {"name", name},
               {"platform", platformName()}};
  if (!appleCode.empty()) {
    body["apple_code"] = appleCode;
    if (browser) body["apple_redirect"] = "browser";
  }
  auto a = accountCall(ctx, "POST", "/v1/app/signin", body);
  if (!a) return fail(a.error());
  return joinMesh(ctx, a->Token, provider, tokenDisplay(idToken));
}

Status AccountClient::joinMesh(const Context& ctx, const std::string& token, const std::string& provider,
                               const std::string& display) {
  auto e = host_.engine();
  std::string base = trimBase(host_.meshBase());
  if (base.empty()) return fail(kNoService);
  std::string name = e->withConfig([](Config& c) { return c.Name; });
  Json body = {{"token", token}, {"pub", pubString()}, {"name", name}, {"platform", platformName()}};
  http::Request r;
  r.method = "POST";
  r.url = base + "/v1/join";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = body.dump();
  r.hasBody = true;
  r.maxBody = kMaxAnswer;
  auto res = http::call(ctx, r);
  if (!res)
    return fail(Error::withCause("Could not reach the Quillmere service. Check the internet connection.",
                                 res.error(), ErrorKind::Conn));
  auto j = parseJson(res->body);
  if (res->status != 200) {
    std::string msg = j && j->is_object() ? str(*j, "error") : std::string();
    return fail(Error::withCause(msg.empty() ? res->statusText : msg, errServiceRefusal));
  }
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("the service's answer is not a JSON object", ErrorKind::InvalidInput);
  RegisterResult rr;
  rr.Account = str(*j, "account");
  rr.Device = str(*j, "device");
  if (auto it = j->find("devices"); it != j->end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_object()) rr.Devices.push_back(Device::fromJson(d));
  setAccountToken(token);
  QM_TRY(completeSignIn(rr, provider, display));
  QM_TRY(e->withConfig([](Config& c) -> Status {
    // completeSignIn stores a new Account, so the flag has to be set after it. It also has to be
    // set before startTokenLoop, because tokenLoop quits on its first pass when the flag is off.
    if (c.Account) c.Account->Ulvara = true;
    return c.save();
  }));
  startTokenLoop();
  return ok();
}

Status AccountClient::completeSignIn(const RegisterResult& r, const std::string& provider,
                                     const std::string& display) {
  auto e = host_.engine();
  // Checked before anything is stored here: an answer for another device leaves the config, the
  // device list and the service as they were.
  if (r.Device != e->ID()) return fail("the service registered a different device");
  std::string base = trimBase(host_.meshBase());
  QM_TRY(e->withConfig([&](Config& c) -> Status {
    c.Account = Account{r.Account, provider, display, false};
    c.Removed = false;
    // The address in use, so a later start without --service meets the same service.
    c.Service = base;
    return c.save();
  }));
  e->SetDevices(r.Devices);
  host_.startService();
  log::info("signed in: account {}, device {}", r.Account, r.Device);
  return ok();
}

void AccountClient::setAccountToken(const std::string& token, TimePoint at) {
  std::lock_guard lk(mu_);
  acctToken_ = token;
  acctAt_ = at;
}

// Returns the cached token while it is younger than tokenMaxAge; otherwise asks for a challenge,
// signs it with the device key and trades the signature for a new token. mu_ is free during the
// network calls, so other users of the lock don't wait for them, and two callers at once may each
// fetch a token.
Result<std::string> AccountClient::accountToken(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (!acctToken_.empty() && Clock::now() - acctAt_ < opt_.tokenMaxAge) return acctToken_;
  }
  std::string dev = deviceHandle();
  auto ch = accountCall(ctx, "POST", "/v1/app/token/challenge", Json{{"dev", dev}});
  if (!ch) return fail(ch.error());
  // The tag is part of the signed bytes, which ties the signature to this use of the device key.
  std::string msg(kTokenChallengeTag);
  msg += ch->Challenge;
  auto sig = host_.engine()->identity().Sign(msg);
  std::string s = crypto::base64Encode(crypto::bytesView(sig), crypto::Base64::RawUrl);
  auto t = accountCall(ctx, "POST", "/v1/app/token", Json{{"dev", dev}, {"challenge", ch->Challenge}, {"sig", s}});
  if (!t) return fail(t.error());
  setAccountToken(t->Token);
  return t->Token;
}

bool AccountClient::AccountSignedIn() {
  // An account alone isn't enough: with the flag off, SignOut and DeleteAccount skip the account
  // service and deal with the mesh service alone.
  return host_.engine()->withConfig([](Config& c) { return c.Account && c.Account->Ulvara; });
}

uint64_t AccountClient::tokenHandedGen() {
  std::lock_guard lk(mu_);
  return handedGen_;
}

bool AccountClient::tokenLoopRunning() {
  std::lock_guard lk(mu_);
  return tokenLoop_;
}

void AccountClient::startTokenLoop() {
  {
    // Setting the flag under the lock before spawning keeps two callers from starting two loops. A
    // refused spawn takes the flag back, so that a later call can try again.
    std::lock_guard lk(mu_);
    if (tokenLoop_) return;
    tokenLoop_ = true;
  }
  if (!tasks_.spawn("account-token", [this] { tokenLoop(); })) {
    std::lock_guard lk(mu_);
    tokenLoop_ = false;
  }
}

void AccountClient::tokenLoop() {
  // Holding the pointer keeps the last service object alive, so a new one can't reuse its address
  // and pass for it in the comparison below.
  std::shared_ptr<Service> handed;
  uint64_t handedGen = 0;
  TimePoint handedAt{};
  for (;;) {
    bool go = host_.engine()->withConfig([](Config& c) { return c.Account && c.Account->Ulvara && !c.Removed; });
    if (!go || stop_.done()) break;
    auto svc = host_.currentService();
    if (svc && svc->Connected().first) {
      uint64_t gen = svc->generation();
      // The three remembered values change on a successful handover alone, so after a failure the
      // token is still due and is tried again after tokenPeriod.
      bool due = svc != handed || gen != handedGen || Clock::now() - handedAt >= opt_.tokenMaxAge;
      if (due) {
        Context ctx = stop_.withTimeout(30s);
        auto tok = accountToken(ctx);
        Status r = tok ? Status() : Status(fail(tok.error()));
        if (tok) {
          svcMsg m;
          m.t = "token";
          m.token = *tok;
          auto rep = svc->Request(ctx, m);
          if (rep) {
            handed = svc;
            handedGen = gen;
            handedAt = Clock::now();
            std::lock_guard lk(mu_);
            handedGen_ = gen;
          } else {
            r = fail(rep.error());
          }
        }
        if (!r) {
          // This exact refusal is final: Removed makes the check at the top of the loop fail, so a
          // loop started later ends at once until completeSignIn clears it. Other failures are
          // logged and retried.
          if (r.error().is(errServiceRefusal) && r.error().message() == "signed out") {
            log::info("account: this computer was signed out on the Ulvara account");
            auto sv = host_.engine()->withConfig([](Config& c) {
              c.Removed = true;
              return c.save();
            });
            if (!sv) log::warn("account: saving the settings failed: {}", sv.error().message());
            host_.notify();
            break;
          }
          if (!stop_.done()) log::info("account token: {}", r.error().message());
        }
      }
    }
    if (stop_.waitFor(opt_.tokenPeriod)) break;
  }
  std::lock_guard lk(mu_);
  tokenLoop_ = false;
}

// The remote steps are best effort: their results are dropped, so the local state is cleared even
// when no service answers. The limits are 10 seconds for the token and DELETE together, 8 for the
// remove request and 5 for the wait.
void AccountClient::SignOut() {
  auto e = host_.engine();
  if (AccountSignedIn()) {
    Context ctx = Context::background().withTimeout(10s);
    if (auto t = accountToken(ctx)) (void)accountCall(ctx, "DELETE", "/v1/app/device", std::nullopt, *t);
    setAccountToken("", TimePoint{});
  }
  if (auto svc = host_.takeService()) {
    svcMsg m;
    m.t = "remove";
    m.id = e->ID();
    (void)svc->Request(Context::background().withTimeout(8s), m);
    svc->Close();
    // A "removed" read just before the close must not outlive the sign-out.
    svc->wait(5s);
  }
  auto sv = e->withConfig([](Config& c) {
    c.Account.reset();
    c.Removed = false;
    return c.save();
  });
  if (!sv) log::warn("sign-out: saving the settings failed: {}", sv.error().message());
  e->setHub(nullptr);
  e->SetDevices({});
  host_.notify();
}

// Unlike in SignOut, a failed remote step returns its error before the config and the device list
// are touched. The account service is asked first, then the mesh service.
Status AccountClient::DeleteAccount() {
  auto e = host_.engine();
  auto svc = host_.currentService();
  if (!svc) return fail("Not signed in.");
  if (!svc->Connected().first)
    return fail("Not connected to the Quillmere service. Check the internet connection and try again.");
  if (AccountSignedIn()) {
    Context ctx = Context::background().withTimeout(30s);
    auto t = accountToken(ctx);
    if (!t) return fail(t.error());
    auto r = accountCall(ctx, "DELETE", "/v1/app/me", std::nullopt, *t);
    if (!r) return fail(r.error());
  }
  svcMsg m;
  m.t = "delete_account";
  if (auto r = svc->Request(Context::background().withTimeout(15s), m); !r) return fail(r.error());
  if (auto s = host_.takeService()) {
    s->Close();
    s->wait(5s);
  }
  e->markRemoved();
  auto sv = e->withConfig([](Config& c) {
    c.Account.reset();
    c.Removed = false;
    return c.save();
  });
  // The remote deletion has gone through by now, so a failed save is logged rather than returned.
  if (!sv) log::warn("account deletion: saving the settings failed: {}", sv.error().message());
  e->setHub(nullptr);
  e->SetDevices({});
  setAccountToken("", TimePoint{});
  log::info("account deleted");
  host_.notify();
  return ok();
}

Status AccountClient::RemoveDevice(const std::string& id) {
  // Removing this computer is a sign-out, which also clears the local account. For another device
  // just the request is sent; the local device list isn't changed here.
  if (id == host_.engine()->ID()) {
    SignOut();
    return ok();
  }
  auto svc = host_.currentService();
  if (!svc) return fail("Not signed in.");
  svcMsg m;
  m.t = "remove";
  m.id = id;
  auto r = svc->Request(Context::background().withTimeout(10s), m);
  if (!r) return fail(r.error());
  return ok();
}

Status AccountClient::RenameDevice(const std::string& name) {
  std::string n = trim(name);
  if (n.empty() || n.size() > 64) return fail("Use a name of 1 to 64 characters.");
  auto e = host_.engine();
  // Saved locally before the service is told, and the service's answer is ignored: without a
  // connection the new name still holds on this computer.
  QM_TRY(e->withConfig([&](Config& c) {
    c.Name = n;
    return c.save();
  }));
  if (auto svc = host_.currentService()) {
    svcMsg m;
    m.t = "rename";
    m.name = n;
    (void)svc->Request(Context::background().withTimeout(10s), m);
  }
  e->kickAll();
  host_.notify();
  return ok();
}

// Returns the address and the level. str turns a null or missing level into an empty string, which
// SetAccountEmails reads as no choice made yet.
Result<std::pair<std::string, std::string>> AccountClient::emailsCall(const std::string& method,
                                                                       const std::optional<Json>& body) {
  if (!AccountSignedIn()) return fail("Sign in to your Ulvara account first.");
  Context ctx = Context::background().withTimeout(30s);
  auto t = accountToken(ctx);
  if (!t) return fail(t.error());
  auto a = accountCall(ctx, method, "/v1/app/emails", body, *t);
  if (!a) return fail(a.error());
  std::pair<std::string, std::string> out;
  if (auto j = parseJson(a->raw); j && j->is_object()) {
    out.first = str(*j, "address");
    out.second = str(*j, "level");
  }
  return out;
}

Result<std::pair<std::string, std::string>> AccountClient::SetAccountEmails(bool on) {
  if (on) {
    auto cur = emailsCall("GET");
    // A level already on record is kept and nothing is posted. A failed GET falls through to the
    // POST, whose own result is then what the caller sees.
    if (cur && !cur->second.empty()) return cur;
    return emailsCall("POST", Json{{"level", "major"}, {"wording", kWording}});
  }
  return emailsCall("POST", Json{{"level", nullptr}, {"wording", kWording}});
}

}  // namespace qm::mesh
