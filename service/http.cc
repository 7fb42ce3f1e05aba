/*
 * Answers the HTTP API and decides which WebSocket connections are let in. route picks a handler
 * by path and method; a handler checks its input, runs its storage work on the pool, and gives
 * back either JSON or a Refusal, which route turns into the HTTP answer. Signing in by provider,
 * password or mailed code ends in signInDevice, which enrols the device and issues a token;
 * further tokens come from a challenge the device signs. A device has to join with its token
 * before admit lets it connect. Tokens, codes and challenges reach the database only as hashes.
 */
#include "service/http.h"

#include <charconv>
#include <map>
#include <optional>

#include "core/config/tags.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "service/providers.h"
#include "platform/http/http.h"

namespace qm::svc {
namespace {

const char* const kUnavailable = "The service cannot reach its storage. Try again later.";
constexpr int kMaxCodeTries = 5;
constexpr int64_t kChallengeMs = 5 * 60 * 1000;
constexpr int64_t kHourMs = 3600 * 1000;

// A refusal carried out of a handler: status and the sentence for the user.
struct Refusal {
  int status;
  std::string text;
};
template <class T>
using Checked = std::expected<T, Refusal>;
std::unexpected<Refusal> refuse(int status, std::string text) { return std::unexpected(Refusal{status, std::move(text)}); }

HttpAnswer jsonAnswer(const Json& j) { return HttpAnswer{200, j.dump()}; }


std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Form or query fields; the first value of a key counts.
std::map<std::string, std::string> formFields(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    // "a=1&&b&a=2" yields a = "1" and b = "": the empty piece is skipped, a missing '=' means an
    // empty value, and emplace does not replace the a already stored.
    auto amp = s.find('&');
    auto part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = qm::http::formDecode(part.substr(0, eq));
    std::string v = eq == std::string_view::npos ? std::string() : qm::http::formDecode(part.substr(eq + 1));
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// The JSON body as an object.
Checked<Json> bodyObject(const HttpRequest& req) {
  auto j = parseJson(req.body);
  if (!j || !j->is_object()) return refuse(400, "The request is not a valid JSON object.");
  return *j;
}

// A string field; missing is empty unless required, any other type refused.
Checked<std::string> field(const Json& body, const char* key, bool required) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) return refuse(400, std::string("The request lacks \"") + key + "\".");
    return std::string();
  }
  if (!it->is_string()) return refuse(400, std::string("\"") + key + "\" must be a text.");
  std::string v = it->get<std::string>();
  // An empty text counts as missing when the field is required, so callers can use the value
  // without testing for it.
  if (required && v.empty()) return refuse(400, std::string("The request lacks \"") + key + "\".");
  return v;
}

// Returns the 32 raw bytes of the key, not the text that was sent. deviceIdOf, deviceHandleOf and
// deviceNonceOf are all fed these bytes, and 32 is the size of an Ed25519 public key.
Checked<std::string> pubKey(const Json& body) {
  auto pub = field(body, "pub", true);
  if (!pub) return std::unexpected(pub.error());
  auto raw = crypto::base64Decode(*pub, crypto::Base64::RawUrl);
  if (!raw || raw->size() != 32) return refuse(400, "\"pub\" is not a device key.");
  return *raw;
}

Checked<std::string> nameField(const Json& body) {
  auto name = field(body, "name", true);
  if (!name) return name;
  if (!validName(*name)) return refuse(400, "Use a name of 1 to 64 characters.");
  return name;
}

Checked<std::string> platformField(const Json& body) {
  auto p = field(body, "platform", false);
  if (p && p->size() > 64) return refuse(400, "\"platform\" is too long.");
  return p;
}

// Trim and lower-case; the program normalises the same way before sending.
std::string normaliseEmail(std::string e) {
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.pop_back();
  size_t i = 0;
  while (i < e.size() && std::isspace(static_cast<unsigned char>(e[i]))) ++i;
  e.erase(0, i);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

bool plausibleEmail(const std::string& e) {
  auto at = e.find('@');
  if (e.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= e.size()) return false;
  if (e.find('@', at + 1) != std::string::npos) return false;
  for (unsigned char c : e)
    if (c <= ' ' || c == 0x7f) return false;
  return e.find('.', at) != std::string::npos;
}

std::string randomToken(size_t n) { return crypto::base64Encode(crypto::randomBytes(n), crypto::Base64::RawUrl); }

// Enrols the device on the account and hands out an account token for it.
Task<Checked<Json>> signInDevice(Service& s, std::string account, std::string pubRaw, std::string name,
                                std::string platform) {
  DeviceRow d;
  d.id = deviceIdOf(pubRaw);
  d.account = account;
  d.pub = crypto::base64Encode(pubRaw, crypto::Base64::RawUrl);
  d.dev = deviceHandleOf(pubRaw);
  d.name = name;
  d.platform = platform;
  std::string token = randomToken(32);
  int64_t ttl = s.cfg.tokenTtlSeconds * 1000;
  // Runs on a pool thread. The device goes in before the token that names it, and if enrolling
  // fails no token is stored. The database gets only the hash; the device learns the token itself
  // from the answer below.
  auto enrol = [&s, d, token, ttl]() -> Status {
    int64_t now = nowMs();
    QM_TRY(s.db->enroll(d, now));
    QM_TRY(s.db->putToken(secretHash(token), d.account, d.id, now + ttl));
    return ok();
  };
  auto r = co_await onPool(*s.pool, enrol);
  if (!r) {
    log::warn("sign-in: {}", r.error().message());
    co_return refuse(503, kUnavailable);
  }
  co_return Json{{"token", token}, {"account", account}, {"device", d.id}};
}

// Sign-in with an OpenID provider's ID token. The checks on the body come first, then the token is
// verified on the pool, then the account is found or made from issuer and subject, and
// signInDevice finishes.
Task<Checked<Json>> signIn(Service& s, const HttpRequest& req) {
  auto body = bodyObject(req);
  if (!body) co_return std::unexpected(body.error());
  auto pub = pubKey(*body);
  if (!pub) co_return std::unexpected(pub.error());
  auto idToken = field(*body, "id_token", true);
  if (!idToken) co_return std::unexpected(idToken.error());
  auto name = nameField(*body);
  if (!name) co_return std::unexpected(name.error());
  auto platform = platformField(*body);
  if (!platform) co_return std::unexpected(platform.error());
  for (const char* k : {"app", "apple_code", "apple_redirect"})
    if (auto f = field(*body, k, false); !f) co_return std::unexpected(f.error());
  if (!s.ids) co_return refuse(400, "Sign-in with that provider is not set up on this service.");
  // The nonce comes from the device key in this same request, so verify is asked for an ID token
  // that was issued for this key. A token obtained for another device's key carries another nonce.
  std::string nonce = deviceNonceOf(*pub);
  auto verify = [&s, tok = *idToken, nonce] { return s.ids->verify(tok, nonce); };
  auto claims = co_await onPool(*s.pool, verify);
  if (!claims) co_return refuse(401, claims.error().message());
  auto c = *claims;
  auto findOrMake = [&s, c] { return s.db->account(c.issuer, c.subject, c.email, nowMs()); };
  auto account = co_await onPool(*s.pool, findOrMake);
  if (!account) co_return refuse(503, kUnavailable);
  co_return co_await signInDevice(s, *account, *pub, *name, *platform);
}

// Mails a six-digit code and answers with an empty object; emailSignIn takes the code later. The
// answer does not say whether the address has an account, since none is looked up.
Task<Checked<Json>> emailCode(Service& s, const HttpRequest& req, const std::string& ip) {
  auto body = bodyObject(req);
  if (!body) co_return std::unexpected(body.error());
  auto email = field(*body, "email", true);
  if (!email) co_return std::unexpected(email.error());
  std::string addr = normaliseEmail(*email);
  if (!plausibleEmail(addr)) co_return refuse(400, "That is not an e-mail address.");

  char digits[7];
  uint32_t n = 0;
  crypto::randomBytes(&n, sizeof n);
  // Padded to six digits, so the code has a fixed length: n = 4000042 leaves 42 and becomes
  // "000042". The seventh char holds the terminating zero.
  std::snprintf(digits, sizeof digits, "%06u", n % 1000000);
  std::string code = digits;
  const Config& cfg = s.cfg;
  enum class Out { Sent, Limited, Storage, Mail };
  auto mail = [&s, &cfg, addr, ip, code]() -> Out {
    int64_t now = nowMs();
    // The client address is counted first, and a client over its limit returns before the
    // mailbox's counter is touched. So it cannot use up the codes of somebody else's address once
    // it is blocked.
    auto byIp = s.db->rateHit("code-ip:" + ip, now, kHourMs, cfg.codesPerIpHour);
    if (!byIp) return Out::Storage;
    if (!*byIp) return Out::Limited;
    auto byAddr = s.db->rateHit("code-addr:" + addr, now, kHourMs, cfg.codesPerAddressHour);
    if (!byAddr) return Out::Storage;
    if (!*byAddr) return Out::Limited;
    // Address and code are hashed together, so a code works only with the address it was sent to;
    // emailSignIn must build the same text. It is stored before the mail goes out, so the code can
    // be used as soon as it arrives.
    if (!s.db->putCode(addr, secretHash(addr + "\n" + code), now + cfg.codeTtlSeconds * 1000)) return Out::Storage;
    auto sent = s.mailer->send(addr, "Your Quillmere sign-in code",
                               "Your sign-in code is " + code + "\n\nIt is valid for 15 minutes. If you did not ask "
                               "for it, you can ignore this message.\n");
    if (!sent) {
      log::warn("mail to {}: {}", addr, sent.error().message());
      return Out::Mail;
    }
    return Out::Sent;
  };
  auto out = co_await onPool(*s.pool, mail);
  switch (out) {
    case Out::Sent:
      co_return Json::object();
    case Out::Limited:
      co_return refuse(429, "Too many codes were asked for. Wait an hour and try again.");
    case Out::Storage:
      co_return refuse(503, kUnavailable);
    case Out::Mail:
      break;
  }
  co_return refuse(503, "The code could not be sent. Try again later.");
}

// Two ways in: "verifier" is compared with the stored hash of an existing account, while "code"
// proves the mailbox and may create the account. The whole body is checked before either path
// starts.
Task<Checked<Json>> emailSignIn(Service& s, const HttpRequest& req, const std::string& ip) {
  auto body = bodyObject(req);
  if (!body) co_return std::unexpected(body.error());
  auto pub = pubKey(*body);
  if (!pub) co_return std::unexpected(pub.error());
  auto email = field(*body, "email", true);
  if (!email) co_return std::unexpected(email.error());
  auto name = nameField(*body);
  if (!name) co_return std::unexpected(name.error());
  auto platform = platformField(*body);
  if (!platform) co_return std::unexpected(platform.error());
  auto verifier = field(*body, "verifier", false);
  auto code = field(*body, "code", false);
  auto newVerifier = field(*body, "new_verifier", false);
  if (!verifier) co_return std::unexpected(verifier.error());
  if (!code) co_return std::unexpected(code.error());
  if (!newVerifier) co_return std::unexpected(newVerifier.error());
  if (auto f = field(*body, "app", false); !f) co_return std::unexpected(f.error());
  std::string addr = normaliseEmail(*email);
  if (!plausibleEmail(addr)) co_return refuse(400, "That is not an e-mail address.");
  if (verifier->empty() == code->empty()) co_return refuse(400, "Send either a password or a code.");
  auto isVerifier = [](const std::string& v) {
    auto raw = crypto::base64Decode(v, crypto::Base64::RawUrl);
    return raw && raw->size() == 32;
  };
  // Checked before the code is looked at, so a malformed value does not cost the user a try or the
  // code itself.
  if (!newVerifier->empty() && !isVerifier(*newVerifier)) co_return refuse(400, "\"new_verifier\" is not valid.");

  std::string account;
  if (!verifier->empty()) {
    // Each guess costs one request here, so guesses are counted like codes.
    struct Found {
      bool limited = false;
      std::optional<std::string> account;
    };
    const Config& cfg = s.cfg;
    // Storage trouble comes back as an error and becomes a 503. Everything about the sign-in
    // itself comes back in Found: over the limit, no match (account empty), or the matching
    // account.
    auto check = [&s, &cfg, addr, ip, v = *verifier]() -> Result<Found> {
      int64_t now = nowMs();
      auto byIp = s.db->rateHit("pw-ip:" + ip, now, kHourMs, cfg.passwordsPerIpHour);
      if (!byIp) return fail(byIp.error());
      auto byAddr = s.db->rateHit("pw-addr:" + addr, now, kHourMs, cfg.passwordsPerAddressHour);
      if (!byAddr) return fail(byAddr.error());
      // Both counters have been asked by now, so an attempt is put to the client's and the
      // address's counter even when one of them is already over its limit.
      if (!*byIp || !*byAddr) return Found{true, {}};
      auto acct = s.db->findAccount("email", addr);
      if (!acct) return fail(acct.error());
      if (!*acct) return Found{};
      auto stored = s.db->verifier(**acct);
      if (!stored) return fail(stored.error());
      // An account without a password and a wrong password end like an unknown address above, in
      // the same 401, so the answer does not tell which addresses have accounts. The constant-time
      // comparison keeps its duration from showing how much of the hash matched.
      if (!*stored || !crypto::constantTimeEqual(**stored, secretHash(v))) return Found{};
      return Found{false, *acct};
    };
    auto found = co_await onPool(*s.pool, check);
    if (!found) co_return refuse(503, kUnavailable);
    if (found->limited) co_return refuse(429, "Too many sign-in attempts. Wait an hour and try again.");
    if (!found->account) co_return refuse(401, "Wrong e-mail address or password.");
    account = *found->account;
  } else {
    // Blanks picked up when pasting are cut at both ends, since the hash has to match character
    // for character: " 012345 " is checked as "012345".
    std::string c = *code;
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.pop_back();
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.front()))) c.erase(0, 1);
    auto checkCode = [&s, addr, c] {
      return s.db->checkCode(addr, secretHash(addr + "\n" + c), nowMs(), kMaxCodeTries);
    };
    auto checked = co_await onPool(*s.pool, checkCode);
    if (!checked) co_return refuse(503, kUnavailable);
    if (*checked == CodeCheck::Wrong) co_return refuse(401, "That code is not right. Check the e-mail and try again.");
    if (*checked == CodeCheck::Gone) co_return refuse(401, "That code has expired or was used. Ask for a new one.");
    // Reached only after the code was accepted. The account is found or made with the address as
    // its subject, and this is where a password is first set or replaced; a verifier alone cannot
    // change it.
    auto make = [&s, addr, nv = *newVerifier]() -> Result<std::string> {
      auto acct = s.db->account("email", addr, addr, nowMs());
      if (!acct) return acct;
      if (!nv.empty()) QM_TRY(s.db->setVerifier(*acct, secretHash(nv)));
      return acct;
    };
    auto made = co_await onPool(*s.pool, make);
    if (!made) co_return refuse(503, kUnavailable);
    account = *made;
  }
  co_return co_await signInDevice(s, account, *pub, *name, *platform);
}

// First half of getting a new token without signing in again: the device names its handle,
// receives random text, signs it and sends it to token with the signature.
Task<Checked<Json>> tokenChallenge(Service& s, const HttpRequest& req) {
  auto body = bodyObject(req);
  if (!body) co_return std::unexpected(body.error());
  auto dev = field(*body, "dev", true);
  if (!dev) co_return std::unexpected(dev.error());
  std::string challenge = randomToken(32);
  enum class Out { Ok, Unknown, SignedOut, Storage };
  auto issue = [&s, dev = *dev, challenge]() -> Out {
    auto d = s.db->deviceByHandle(dev);
    if (!d) return Out::Storage;
    if (!*d) return Out::Unknown;
    if ((*d)->removed || (*d)->accountDeleted) return Out::SignedOut;
    // Stored as a hash, tied to this handle and given an end time five minutes on (5 * 60 * 1000 =
    // 300000 ms). token has to present the same handle.
    if (!s.db->putChallenge(secretHash(challenge), dev, nowMs() + kChallengeMs)) return Out::Storage;
    return Out::Ok;
  };
  auto out = co_await onPool(*s.pool, issue);
  switch (out) {
    case Out::Ok:
      co_return Json{{"challenge", challenge}};
    case Out::Unknown:
      co_return refuse(404, "This device is not signed in to an account.");
    case Out::SignedOut:
      co_return refuse(403, "signed out");
    case Out::Storage:
      break;
  }
  co_return refuse(503, kUnavailable);
}

Task<Checked<Json>> token(Service& s, const HttpRequest& req) {
  auto body = bodyObject(req);
  if (!body) co_return std::unexpected(body.error());
  auto dev = field(*body, "dev", true);
  if (!dev) co_return std::unexpected(dev.error());
  auto challenge = field(*body, "challenge", true);
  if (!challenge) co_return std::unexpected(challenge.error());
  auto sig = field(*body, "sig", true);
  if (!sig) co_return std::unexpected(sig.error());
  std::string token = randomToken(32);
  int64_t ttl = s.cfg.tokenTtlSeconds * 1000;
  // Three results: an error is storage trouble (503), a Refusal is the device's own problem, and
  // an empty optional means that the token is stored and may be handed out.
  auto issue = [&s, dev = *dev, ch = *challenge, sig = *sig, token,
                                       ttl]() -> Result<std::optional<Refusal>> {
    auto d = s.db->deviceByHandle(dev);
    if (!d) return fail(d.error());
    if (!*d) return Refusal{404, "This device is not signed in to an account."};
    if ((*d)->removed || (*d)->accountDeleted) return Refusal{403, "signed out"};
    // Taken before the signature is checked and not put back when that fails, so a failed
    // signature means asking for a new challenge.
    auto taken = s.db->takeChallenge(secretHash(ch), dev, nowMs());
    if (!taken) return fail(taken.error());
    if (!*taken) return Refusal{401, "The challenge expired. Try again."};
    auto pub = crypto::base64Decode((*d)->pub, crypto::Base64::RawUrl);
    auto rawSig = crypto::base64Decode(sig, crypto::Base64::RawUrl);
    // What is signed is the tag followed by the challenge text exactly as it was sent, not its
    // decoded bytes. The tag keeps a signature made for another purpose from being accepted here.
    if (!pub || !rawSig || !crypto::ed25519Verify(*pub, std::string(kTokenChallengeTag) + ch, *rawSig))
      return Refusal{401, "The signature does not match this device."};
    QM_TRY(s.db->putToken(secretHash(token), (*d)->account, (*d)->id, nowMs() + ttl));
    return std::optional<Refusal>();
  };
  auto out = co_await onPool(*s.pool, issue);
  if (!out) co_return refuse(503, kUnavailable);
  if (*out) co_return std::unexpected(**out);
  co_return Json{{"token", token}};
}

// The bearer token's live (account, device), or the refusal.
Task<Checked<DeviceRow>> bearer(Service& s, const HttpRequest& req) {
  std::string auth = req.authorization;
  if (!auth.starts_with("Bearer ") || auth.size() == 7) co_return refuse(401, "Sign in again.");
  std::string h = secretHash(auth.substr(7));
  auto lookup = [&s, h]() -> Result<std::optional<DeviceRow>> {
    auto t = s.db->token(h, nowMs());
    if (!t) return fail(t.error());
    if (!*t) return std::optional<DeviceRow>();
    // The token gives only the (account, device) pair; the row is read afresh so that a device
    // removed after the token was issued is noticed below, before the token runs out.
    return s.db->device((*t)->first, (*t)->second);
  };
  auto out = co_await onPool(*s.pool, lookup);
  if (!out) co_return refuse(503, kUnavailable);
  if (!*out) co_return refuse(401, "Sign in again.");
  if ((*out)->removed || (*out)->accountDeleted) co_return refuse(403, "signed out");
  co_return **out;
}

Json emailsJson(const std::pair<std::string, std::optional<std::string>>& e) {
  Json j;
  j["address"] = e.first.empty() ? Json(nullptr) : Json(e.first);
  j["level"] = e.second ? Json(*e.second) : Json(nullptr);
  return j;
}

// Serves the calls that need a bearer token. route has already matched the method to the path, so
// the branches for device and me take DELETE for granted.
Task<Checked<Json>> bearerCall(Service& s, const HttpRequest& req, const std::string& path) {
  auto who = co_await bearer(s, req);
  if (!who) co_return std::unexpected(who.error());
  std::string account = who->account, device = who->id;
  if (path == "/v1/app/device") {
    auto removal = [&s, account, device] { return s.db->removeDevice(account, device); };
    auto r = co_await onPool(*s.pool, removal);
    if (!r) co_return refuse(503, kUnavailable);
    // Cut off only after the removal is stored: a device that reconnects at once then finds its
    // row removed and admit refuses it.
    s.hub.kick(account, device);
    co_await refreshDevices(s, account);
    co_return Json::object();
  }
  if (path == "/v1/app/me") {
    auto erasure = [&s, account] { return s.db->deleteAccount(account); };
    auto r = co_await onPool(*s.pool, erasure);
    if (!r) co_return refuse(503, kUnavailable);
    // The caller's own session stays: the program asks it to delete the
    // account next and expects an answer.
    s.hub.kickAccount(account, device);
    co_return Json::object();
  }
  // /v1/app/emails
  if (req.method == "POST") {
    auto body = bodyObject(req);
    if (!body) co_return std::unexpected(body.error());
    // Must be present, but null is a valid value and means no level. field cannot be used here, as
    // it treats null and missing alike.
    auto lv = body->find("level");
    if (lv == body->end()) co_return refuse(400, "The request lacks \"level\".");
    std::optional<std::string> level;
    if (!lv->is_null()) {
      if (!lv->is_string() || lv->get<std::string>() != "major")
        co_return refuse(400, "\"level\" must be \"major\" or null.");
      level = "major";
    }
    auto wording = field(*body, "wording", false);
    if (!wording) co_return std::unexpected(wording.error());
    if (wording->size() > 1024) co_return refuse(400, "\"wording\" is too long.");
    auto store = [&s, account, level, w = *wording]()
                                          -> Result<std::pair<std::string, std::optional<std::string>>> {
      QM_TRY(s.db->setEmailLevel(account, level, w));
      return s.db->emails(account);
    };
    auto r = co_await onPool(*s.pool, store);
    if (!r) co_return refuse(503, kUnavailable);
    co_return emailsJson(*r);
  }
  auto read = [&s, account] { return s.db->emails(account); };
  auto r = co_await onPool(*s.pool, read);
  if (!r) co_return refuse(503, kUnavailable);
  co_return emailsJson(*r);
}

Task<Checked<Json>> joinMesh(Service& s, const HttpRequest& req, const std::string& ip) {
  auto body = bodyObject(req);
  if (!body) co_return std::unexpected(body.error());
  auto tok = field(*body, "token", true);
  if (!tok) co_return std::unexpected(tok.error());
  auto pub = pubKey(*body);
  if (!pub) co_return std::unexpected(pub.error());
  auto name = nameField(*body);
  if (!name) co_return std::unexpected(name.error());
  auto platform = platformField(*body);
  if (!platform) co_return std::unexpected(platform.error());
  std::string h = secretHash(*tok);
  std::string id = deviceIdOf(*pub);
  struct Joined {
    std::optional<Refusal> refusal;
    std::vector<DeviceRow> rows;
  };
  auto joining = [&s, h, id, n = *name, p = *platform]() -> Result<Joined> {
    auto t = s.db->token(h, nowMs());
    if (!t) return fail(t.error());
    if (!*t) return Joined{Refusal{401, "Sign in again."}, {}};
    auto [account, device] = **t;
    // The token must belong to the key in the body: id was worked out from "pub", so one device's
    // token cannot join another.
    if (device != id) return Joined{Refusal{403, "That sign-in belongs to another device."}, {}};
    auto d = s.db->device(account, device);
    if (!d) return fail(d.error());
    if (!*d || (*d)->removed || (*d)->accountDeleted) return Joined{Refusal{403, "signed out"}, {}};
    // Sets what admit asks for as joined, so this call has to come before /v1/connect. The rows
    // are read afterwards and so include this change.
    QM_TRY(s.db->join(account, device, n, p, nowMs()));
    auto rows = s.db->devices(account);
    if (!rows) return fail(rows.error());
    return Joined{std::nullopt, std::move(*rows)};
  };
  auto out = co_await onPool(*s.pool, joining);
  if (!out) co_return refuse(503, kUnavailable);
  if (out->refusal) co_return std::unexpected(*out->refusal);
  auto rows = std::move(out->rows);
  std::string account = rows.empty() ? std::string() : rows.front().account;
  s.hub.update(account, rows);
  nlohmann::ordered_json answer;
  answer["account"] = account;
  answer["device"] = id;
  answer["devices"] = s.hub.view(account, rows, ip);
  co_return Json::parse(answer.dump());
}

// The return page: the browser comes back from the provider's form post and
// goes on to the program's loopback listener, whose port leads the state.
HttpAnswer appleReturn(const HttpRequest& req) {
  std::string_view target = req.target;
  std::string fieldsText;
  if (req.method == "POST") {
    fieldsText = req.body;
  } else {
    auto q = target.find('?');
    if (q != std::string_view::npos) fieldsText = std::string(target.substr(q + 1));
  }
  auto f = formFields(fieldsText);
  const std::string state = f.count("state") ? f["state"] : "";
  auto dot = state.find('.');
  unsigned port = 0;
  // For "49152.abc" the dot is at 5 and text follows it, so the first five characters are tried as
  // a port. Six digits or an empty tail are refused here, and std::from_chars later stops at the
  // dot by its end pointer.
  bool okPort = dot != std::string::npos && dot >= 1 && dot <= 5 && dot + 1 < state.size();
  if (okPort) {
    for (size_t i = 0; i < dot; ++i)
      if (!std::isdigit(static_cast<unsigned char>(state[i]))) okPort = false;
  }
  if (okPort) {
    std::from_chars(state.data(), state.data() + dot, port);
    // The range check catches numbers such as 65536 and 99999 that five digits allow; a leading
    // zero is refused, which rules out a second spelling of the same port.
    okPort = port >= 1 && port <= 65535 && state[0] != '0';
  }
  if (!okPort) return errorAnswer(400, "This sign-in cannot go back to Quillmere: its state is not valid.");
  // The host is fixed and only the checked port comes from the request, so the redirect cannot
  // lead to another machine. The state is passed on whole, port included.
  std::string loc = "http://127.0.0.1:" + std::to_string(port) + "/?state=" + urlEncode(state);
  if (f.count("error")) {
    loc += "&error=" + urlEncode(f["error"]);
    if (f.count("error_description")) loc += "&error_description=" + urlEncode(f["error_description"]);
  } else {
    if (f.count("id_token")) loc += "&id_token=" + urlEncode(f["id_token"]);
    if (f.count("code")) loc += "&code=" + urlEncode(f["code"]);
  }
  HttpAnswer a{303, ""};
  a.contentType = "text/plain; charset=utf-8";
  a.location = loc;
  return a;
}

}  // namespace

HttpAnswer errorAnswer(int status, const std::string& text) { return HttpAnswer{status, Json{{"error", text}}.dump()}; }

// req and ip are taken by value so that they live in this coroutine's frame; the handlers hold
// references to them across their co_awaits.
Task<HttpAnswer> route(Service& s, HttpRequest req, std::string ip) {
  std::string path = req.target.substr(0, req.target.find('?'));
  const std::string& m = req.method;
  auto answer = [](Checked<Json> r) {
    if (!r) return errorAnswer(r.error().status, r.error().text);
    return jsonAnswer(*r);
  };
  auto wrongMethod = [] { return errorAnswer(405, "That method is not allowed here."); };
  try {
    if (path == "/v1/app/apple/return") {
      if (m != "POST" && m != "GET") co_return wrongMethod();
      co_return appleReturn(req);
    }
    if (path == "/v1/app/providers") {
      if (m != "GET") co_return wrongMethod();
      HttpAnswer a = co_await providersAnswer(s);
      co_return a;
    }
    // Each awaited result lands in a local first: g++ 12 destroys the value of a
    // co_await inside ?: or a call's arguments before it is used.
    enum class Call { None, SignIn, EmailCode, EmailSignIn, TokenChallenge, Token, Bearer, Join };
    // The path is matched first and the handler started after, so that a known path with the wrong
    // method gives 405 and an unknown one falls through to the 404 at the end.
    Call call = Call::None;
    bool allowed = false;
    if (path == "/v1/app/signin") call = Call::SignIn, allowed = m == "POST";
    else if (path == "/v1/app/email/code") call = Call::EmailCode, allowed = m == "POST";
    else if (path == "/v1/app/email/signin") call = Call::EmailSignIn, allowed = m == "POST";
    else if (path == "/v1/app/token/challenge") call = Call::TokenChallenge, allowed = m == "POST";
    else if (path == "/v1/app/token") call = Call::Token, allowed = m == "POST";
    else if (path == "/v1/app/device" || path == "/v1/app/me") call = Call::Bearer, allowed = m == "DELETE";
    else if (path == "/v1/app/emails") call = Call::Bearer, allowed = m == "GET" || m == "POST";
    else if (path == "/v1/join") call = Call::Join, allowed = m == "POST";
    if (call != Call::None && !allowed) co_return wrongMethod();
    Checked<Json> r = Json();
    switch (call) {
      case Call::None: break;
      case Call::SignIn: r = co_await signIn(s, req); break;
      case Call::EmailCode: r = co_await emailCode(s, req, ip); break;
      case Call::EmailSignIn: r = co_await emailSignIn(s, req, ip); break;
      case Call::TokenChallenge: r = co_await tokenChallenge(s, req); break;
      case Call::Token: r = co_await token(s, req); break;
      case Call::Bearer: r = co_await bearerCall(s, req, path); break;
      case Call::Join: r = co_await joinMesh(s, req, ip); break;
    }
    if (call != Call::None) {
      HttpAnswer a = answer(std::move(r));
      co_return a;
    }
    if (path == "/v1/connect" || path == "/v1/relay")
      co_return errorAnswer(400, "This address takes WebSocket connections only.");
  } catch (const std::exception& e) {
    // Bad input must never take the service down; the cause goes to the log.
    log::warn("{} {}: {}", m, path, e.what());
    co_return errorAnswer(500, "Something went wrong in the service.");
  }
  co_return errorAnswer(404, "There is nothing at this address.");
}

// Decides whether a WebSocket connection may open. The caller gets an Admission with either
// refusal filled in or what the connection needs: the device row, a side in a relay room, or the
// address of the instance to pass it to.
Task<Admission> admit(Service& s, const std::string& target) {
  Admission a;
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  auto f = formFields(q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
  if (path == "/v1/connect") {
    std::string account = f["account"], device = f["device"];
    if (account.empty() || device.empty()) {
      a.refusal = errorAnswer(400, "The connection lacks \"account\" or \"device\".");
      co_return a;
    }
    auto lookup = [&s, account, device] { return s.db->device(account, device); };
    auto d = co_await onPool(*s.pool, lookup);
    if (!d) {
      // Never 403 for our own trouble: the program takes 403 as final.
      log::warn("connect: {}", d.error().message());
      a.refusal = errorAnswer(503, kUnavailable);
    } else if (!*d || (*d)->removed || (*d)->accountDeleted || !(*d)->joined) {
      a.refusal = errorAnswer(403, "This device is not on the account.");
    } else {
      a.dev = **d;
    }
    co_return a;
  }
  if (path == "/v1/relay") {
    a.kind = Admission::Relay;
    a.room = f["room"];
    auto dot = a.room.find('.');
    // The part before the dot names the owning instance: on instance a1, room "b7.xyz" is owned by
    // b7 and goes to its address, while "a1.xyz" or a name without a dot is looked up here.
    // Without a cluster every room is local.
    if (s.cluster && dot != std::string::npos && a.room.substr(0, dot) != s.instance) {
      // A room lives where it was made; its joiners here are passed on.
      std::string owner = a.room.substr(0, dot);
      auto locate = [&s, owner] { return s.db->instanceAddress(owner); };
      auto addr = co_await onPool(*s.pool, locate);
      if (!addr)
        a.refusal = errorAnswer(503, kUnavailable);
      else if (!*addr)
        a.refusal = errorAnswer(404, "That relay room does not exist.");
      else {
        a.kind = Admission::Proxy;
        a.proxyAddress = **addr;
      }
      co_return a;
    }
    // -1 and -2 are refusals; otherwise the value is the side this connection takes in the room.
    int side = s.rooms.admit(a.room, f["t"]);
    if (side == -1)
      a.refusal = errorAnswer(404, "That relay room does not exist.");
    else if (side == -2)
      a.refusal = errorAnswer(403, "That relay room is full.");
    a.side = side;
    co_return a;
  }
  a.refusal = errorAnswer(404, "There is nothing at this address.");
  co_return a;
}

}  // namespace qm::svc
