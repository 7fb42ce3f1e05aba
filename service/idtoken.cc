/*
 * Checks an OpenID Connect sign-in token and turns it into the claims the service relies on. The
 * token is split and decoded first, and its still unproven issuer claim only selects a configured
 * provider. That provider supplies the public key named by the token's kid, from a cache filled
 * over HTTP through the discovery document and the key set it points to. Audience, times and nonce
 * are judged only after the signature has been verified. Each provider has two mutexes, one to
 * serialise fetches and one for the cached data, so network waits never block readers of the
 * cache.
 */
#include "service/idtoken.h"

#include <curl/curl.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"

namespace qm::svc {

namespace {

using SteadyClock = std::chrono::steady_clock;

const char* const kBadToken = "The sign-in token is not valid.";
const char* const kBadSignature = "The sign-in token's signature is not valid.";

// --- fetching ----------------------------------------------------------------

struct Body {
  std::string data;
  size_t cap;
  bool over = false;
};

// libcurl takes any return value other than the length offered as a write error and stops. The
// over flag lets httpGet tell this case from a real transfer failure. With a cap of 10 and 8 bytes
// held, 2 more are accepted and 3 more are refused.
size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  if (b->data.size() + len > b->cap) {
    b->over = true;
    return 0;  // aborts the transfer
  }
  b->data.append(p, len);
  return len;
}

Result<std::string> httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t cap) {
  static std::once_flag once;
  // curl_global_init must run before other use of libcurl, and call_once keeps concurrent first
  // requests from racing to do it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("cannot start an HTTP request");
  Body body{{}, cap};
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = curl_easy_perform(h.get());
  // Tested before rc, which would only report a generic write error for an oversized answer.
  if (body.over) return fail(fmt::format("{}: the answer is larger than {} bytes", url, cap));
  if (rc != CURLE_OK) return fail(fmt::format("{}: {}", url, err[0] ? err : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, since libcurl does so only on request, so a 3xx answer ends here
  // as a failure too.
  if (status != 200) return fail(fmt::format("{}: HTTP status {}", url, status));
  return std::move(body.data);
}

// --- keys --------------------------------------------------------------------

struct Jwk {
  std::string kty;  // "RSA" or "EC" (P-256)
  std::string alg;  // from the JWK; may be empty
  std::string n, e, x, y;
};

std::optional<std::string> b64urlField(const Json& j, const char* key) {
  auto s = jget<std::string>(j, key);
  if (s.empty()) return std::nullopt;
  auto d = crypto::base64Decode(s, crypto::Base64::RawUrl);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Drops leading zero bytes from a big-endian number but keeps the last byte, so 00 00 05 becomes
// 05 and a lone 00 stays. The result is a view into the caller's bytes.
std::string_view stripZeros(std::string_view v) {
  while (v.size() > 1 && v.front() == '\0') v.remove_prefix(1);
  return v;
}

// Keys we can use, by kid; others (encryption keys, other curves) are skipped.
Result<std::map<std::string, Jwk>> parseJwks(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object() || !doc->contains("keys") || !(*doc)["keys"].is_array())
    return fail("the key set is not a JSON object with \"keys\"");
  std::map<std::string, Jwk> out;
  for (const auto& k : (*doc)["keys"]) {
    auto kid = jget<std::string>(k, "kid");
    auto use = jget<std::string>(k, "use");
    // A key without a kid could never be looked up. A missing use is accepted, because the field
    // is optional in a JWK.
    if (kid.empty() || (!use.empty() && use != "sig")) continue;
    Jwk key;
    key.kty = jget<std::string>(k, "kty");
    key.alg = jget<std::string>(k, "alg");
    if (key.kty == "RSA") {
      auto n = b64urlField(k, "n"), e = b64urlField(k, "e");
      if (!n || !e) continue;
      // Leading zeros must not inflate the size: a modulus sent as 257 bytes with one leading 00
      // counts as 256 bytes, or 2048 bits, and passes. The size is counted in whole bytes, so 255
      // bytes give 2040 and the key is skipped.
      size_t bits = stripZeros(*n).size() * 8;
      if (bits < 2048 || bits > 8192 || stripZeros(*e).size() > 8) continue;
      key.n = std::move(*n);
      key.e = std::move(*e);
    } else if (key.kty == "EC") {
      auto x = b64urlField(k, "x"), y = b64urlField(k, "y");
      if (jget<std::string>(k, "crv") != "P-256" || !x || !y || x->size() != 32 || y->size() != 32)
        continue;
      key.x = std::move(*x);
      key.y = std::move(*y);
    } else {
      continue;
    }
    // emplace leaves an existing entry alone, so the first usable key wins when a kid appears
    // twice.
    out.emplace(kid, std::move(key));
  }
  return out;
}

// Wraps the bytes without copying them, so s must outlive the datum. The const_cast is there only
// because the GnuTLS struct has no const pointer.
gnutls_datum_t datum(std::string_view s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size())};
}

// Whether sig is key's RS256/ES256 signature over input.
bool signatureValid(const Jwk& key, std::string_view input, std::string_view sig) {
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) < 0) return false;
  // Frees the key handle on each return path below.
  std::unique_ptr<gnutls_pubkey_st, void (*)(gnutls_pubkey_t)> guard(pk, gnutls_pubkey_deinit);
  gnutls_datum_t data = datum(input);
  if (key.kty == "RSA") {
    gnutls_datum_t n = datum(key.n), e = datum(key.e);
    if (gnutls_pubkey_import_rsa_raw(pk, &n, &e) < 0) return false;
    gnutls_datum_t s = datum(sig);
    return gnutls_pubkey_verify_data2(pk, GNUTLS_SIGN_RSA_SHA256, 0, &data, &s) >= 0;
  }
  // A JWS carries ES256 as r||s; GnuTLS wants the DER sequence.
  if (sig.size() != 64) return false;
  gnutls_datum_t x = datum(key.x), y = datum(key.y);
  if (gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_SECP256R1, &x, &y) < 0) return false;
  // DER integers carry no surplus leading zeros, so each 32-byte half is trimmed before encoding.
  // The original 64 bytes stay in sig, which these views point into.
  gnutls_datum_t r = datum(stripZeros(sig.substr(0, 32))), s = datum(stripZeros(sig.substr(32)));
  gnutls_datum_t der{};
  if (gnutls_encode_rs_value(&der, &r, &s) < 0) return false;
  int rc = gnutls_pubkey_verify_data2(pk, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &der);
  // GnuTLS allocated the DER bytes, so they are released with its own function, once the
  // verification no longer needs them.
  gnutls_free(der.data);
  return rc >= 0;
}

// --- token parts ---------------------------------------------------------------

struct Jws {
  // signingInput is a view into the token text and is valid only as long as that text. The
  // signature is decoded, and so is owned here.
  Json header, claims;
  std::string_view signingInput;
  std::string signature;
};

Result<Json> decodeJsonPart(std::string_view part) {
  auto raw = crypto::base64Decode(part, crypto::Base64::RawUrl);
  if (!raw) return fail(kBadToken);
  auto j = parseJson(*raw);
  if (!j || !j->is_object()) return fail(kBadToken);
  return std::move(*j);
}

Result<Jws> splitJws(std::string_view token) {
  size_t a = token.find('.');
  // Exactly two dots are required. For "aa.bb.cc", a is 2 and b is 5: the header is "aa", the
  // claims are "bb" and the signature part is "cc". If no first dot exists, b becomes npos as well
  // and the next check refuses the token.
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return fail(kBadToken);
  Jws out;
  auto h = decodeJsonPart(token.substr(0, a));
  if (!h) return std::unexpected(h.error());
  auto c = decodeJsonPart(token.substr(a + 1, b - a - 1));
  if (!c) return std::unexpected(c.error());
  auto sig = crypto::base64Decode(token.substr(b + 1), crypto::Base64::RawUrl);
  if (!sig) return fail(kBadToken);
  out.header = std::move(*h);
  out.claims = std::move(*c);
  // The signature covers the encoded text up to the second dot, so the original characters are
  // kept; JSON written out again from the parsed parts could differ.
  out.signingInput = token.substr(0, b);
  out.signature = std::move(*sig);
  return out;
}

// A NumericDate claim (seconds since 1970), which may be written as a float.
std::optional<int64_t> numericDate(const Json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // The bounds keep the cast to int64_t defined and leave room for adding the skew later. Written
  // as a negation, the test also refuses NaN. A fraction is cut off: 1700000000.9 becomes
  // 1700000000.
  if (!(v > -1e15 && v < 1e15)) return std::nullopt;
  return int64_t(v);
}

constexpr std::string_view kTenant = "{tenantid}";

// Fills the first {tenantid} in the issuer; an issuer without the placeholder comes back
// unchanged.
std::string replaceTenant(const std::string& issuer, std::string_view tenant) {
  std::string out = issuer;
  if (size_t p = out.find(kTenant); p != std::string::npos) out.replace(p, kTenant.size(), tenant);
  return out;
}

// Whether a token with this iss and tid comes from the configured issuer.
bool issuerMatches(const std::string& configured, const std::string& iss, const std::string& tid) {
  // Without the placeholder the issuer must match exactly. With it, the token's own tid is filled
  // in and the result compared: for "{tenantid}/v2", a tid of "ab-1" requires the iss "ab-1/v2".
  // Limiting tid to letters, digits and hyphens keeps it from adding path segments or other URL
  // syntax to the expected issuer.
  if (iss.empty()) return false;
  if (configured.find(kTenant) == std::string::npos) return iss == configured;
  if (tid.empty() || tid.size() > 64) return false;
  for (unsigned char c : tid)
    if (!std::isalnum(c) && c != '-') return false;
  return iss == replaceTenant(configured, tid);
}

// The aud claim may be one string or an array, and a single known client ID in the array is
// enough. Entries that are not strings are passed over.
bool audienceMatches(const Json& aud, const std::vector<std::string>& clientIds) {
  auto known = [&](const Json& v) {
    if (!v.is_string()) return false;
    for (const auto& id : clientIds)
      if (v.get_ref<const std::string&>() == id) return true;
    return false;
  };
  if (aud.is_string()) return known(aud);
  if (aud.is_array())
    for (const auto& v : aud)
      if (known(v)) return true;
  return false;
}

}  // namespace

// --- a provider's cached keys -----------------------------------------------------

struct IdTokenVerifier::Provider {
  OidcProvider cfg;

  // Serialises fetches, so a burst of tokens with one new kid fetches once.
  std::mutex fetchMu;

  std::mutex mu;
  // Guarded by mu.
  std::string jwksUri;
  std::map<std::string, Jwk> keys;
  std::optional<SteadyClock::time_point> fetchedAt;   // last successful JWKS fetch
  std::optional<SteadyClock::time_point> lastRefetch; // last refetch for an unknown kid

  explicit Provider(OidcProvider c) : cfg(std::move(c)) {}

  // Loads the key set and replaces the cached one as a whole, but only after everything has
  // succeeded, so a failure leaves the old keys in place. The caller holds fetchMu and must not
  // hold mu, which is taken here only for short copies and never during a request.
  Status fetch(const IdTokenOptions& opt) {
    std::string uri;
    {
      std::lock_guard lock(mu);
      uri = jwksUri;
    }
    if (uri.empty()) {
      // Discovery needs a concrete address, so "common" stands in for the tenant. Trailing slashes
      // are dropped only for building the URL; the comparison below uses the issuer exactly as
      // configured, placeholder included.
      std::string base = replaceTenant(cfg.issuer, "common");
      while (!base.empty() && base.back() == '/') base.pop_back();
      auto doc = httpGet(base + "/.well-known/openid-configuration", opt.fetchTimeout, opt.maxDocument);
      if (!doc) return std::unexpected(doc.error());
      auto j = parseJson(*doc);
      if (!j) return fail("the discovery document is not JSON");
      if (jget<std::string>(*j, "issuer") != cfg.issuer)
        return fail(fmt::format("the discovery document names the issuer \"{}\"",
                                jget<std::string>(*j, "issuer")));
      uri = jget<std::string>(*j, "jwks_uri");
      if (uri.empty()) return fail("the discovery document has no jwks_uri");
    }
    auto body = httpGet(uri, opt.fetchTimeout, opt.maxDocument);
    if (!body) return std::unexpected(body.error());
    auto parsed = parseJwks(*body);
    if (!parsed) return std::unexpected(parsed.error());
    std::lock_guard lock(mu);
    // Remembered only once a key set has been parsed, so until then each attempt repeats
    // discovery, and afterwards discovery is skipped.
    jwksUri = uri;
    keys = std::move(*parsed);
    fetchedAt = SteadyClock::now();
    return ok();
  }

  // The key named kid, fetching the key set when it is missing, stale or
  // lacks kid (rate-limited).
  Result<Jwk> key(const std::string& kid, const IdTokenOptions& opt) {
    // Load means no key set has been fetched yet, Refresh that it is too old, Refetch that it is
    // fresh but lacks kid, and Refused that such a refetch happened too recently. None means the
    // key can be used as it is.
    enum class Need { None, Load, Refresh, Refetch, Refused };
    // Takes mu itself, so it must not be called with mu held. It returns a copy of the key, which
    // stays valid if another thread replaces the map.
    auto decide = [&]() -> std::pair<Need, std::optional<Jwk>> {
      std::lock_guard lock(mu);
      auto now = SteadyClock::now();
      if (!fetchedAt) return {Need::Load, std::nullopt};
      auto it = keys.find(kid);
      std::optional<Jwk> found;
      if (it != keys.end()) found = it->second;
      // Age is tested before the lookup result is used, so a known key also triggers a refresh. It
      // is passed along as a fallback in case the provider cannot be reached.
      if (now - *fetchedAt >= opt.maxKeyAge) return {Need::Refresh, found};
      if (found) return {Need::None, found};
      // The limit applies to the provider, not to each kid, so tokens with ever-changing invented
      // kids cannot cause a fetch each.
      if (lastRefetch && now - *lastRefetch < opt.refetchInterval) return {Need::Refused, std::nullopt};
      return {Need::Refetch, std::nullopt};
    };

    auto [need, found] = decide();
    if (need == Need::None) return *found;
    if (need != Need::Refused) {
      // Lock order is fetchMu first, then mu. Callers whose key is cached and fresh have returned
      // already and never wait for a fetch.
      std::lock_guard f(fetchMu);
      // Another caller may have fetched while we waited.
      std::tie(need, found) = decide();
      if (need == Need::None) return *found;
      if (need != Need::Refused) {
        if (need == Need::Refetch) {
          std::lock_guard lock(mu);
          lastRefetch = SteadyClock::now();  // failures count too
        }
        auto st = fetch(opt);
        if (!st) {
          log::warn("sign-in provider {}: cannot fetch its keys: {}", cfg.id, st.error().message());
          if (need == Need::Refresh) {
            // Keep the old keys, and do not try again on every token.
            std::lock_guard lock(mu);
            // Backdates the fetch so that the keys turn stale again after refetchInterval. With a
            // maximum age of 60 minutes and an interval of 5, the time is set 55 minutes back and
            // the next refresh is due in 5.
            fetchedAt = SteadyClock::now() - opt.maxKeyAge + opt.refetchInterval;
          }
          if (need == Need::Refresh && found) return *found;
          if (need == Need::Load || need == Need::Refresh)
            return fail(fmt::format("The sign-in could not be checked with {}. Try again later.", cfg.id));
        }
        // Looks again in whatever is cached now. A failed refetch also gets here, with the old
        // keys still in place, and ends in the error below unless kid is among them.
        std::tie(need, found) = decide();
        if (found) return *found;
      }
    }
    return fail("The sign-in token is signed with a key its provider does not list.");
  }
};

IdTokenVerifier::IdTokenVerifier(std::vector<OidcProvider> providers, IdTokenOptions opt) : opt_(opt) {
  // Each Provider holds mutexes and so cannot be moved, which is why the vector stores pointers.
  for (auto& p : providers) providers_.push_back(std::make_unique<Provider>(std::move(p)));
}

// Defined here, where Provider is a complete type, as unique_ptr needs that to delete it.
IdTokenVerifier::~IdTokenVerifier() = default;

Result<IdClaims> IdTokenVerifier::verify(std::string_view idToken, std::string_view nonce) {
  // Checked before any decoding, so the size of the input bounds the work done on it.
  if (idToken.size() > kMaxToken) return fail("The sign-in token is too large.");
  auto jws = splitJws(idToken);
  if (!jws) return std::unexpected(jws.error());
  const Json& h = jws->header;
  const Json& c = jws->claims;

  // Fields we do not understand may change what the signature means.
  if (h.contains("crit")) return fail(kBadToken);
  const auto alg = jget<std::string>(h, "alg");
  // Only these two are accepted, so "none" and the HMAC algorithms, which would treat a public key
  // as a shared secret, stop here.
  if (alg != "RS256" && alg != "ES256")
    return fail("The sign-in token is signed in a way this service does not accept.");
  const auto kid = jget<std::string>(h, "kid");
  if (kid.empty()) return fail(kBadToken);

  const auto iss = jget<std::string>(c, "iss");
  const auto tid = jget<std::string>(c, "tid");
  // The claims are still unproven at this point. They only choose whose keys to try, and a false
  // issuer fails at the signature. The first configured provider that matches is used.
  Provider* p = nullptr;
  for (auto& cand : providers_)
    if (issuerMatches(cand->cfg.issuer, iss, tid)) {
      p = cand.get();
      break;
    }
  if (!p) return fail("The sign-in token comes from a provider this service does not accept.");

  auto key = p->key(kid, opt_);
  if (!key) return std::unexpected(key.error());
  // The header's algorithm must fit the type of the key and, where the key set names an algorithm,
  // equal it. This also means signatureValid can go by the key type alone.
  const bool kindMatches = alg == "RS256" ? key->kty == "RSA" : key->kty == "EC";
  if (!kindMatches || (!key->alg.empty() && key->alg != alg))
    return fail("The sign-in token's algorithm does not match its key.");
  if (!signatureValid(*key, jws->signingInput, jws->signature)) return fail(kBadSignature);

  // The signature holds: now the claims.
  if (!c.contains("aud") || !audienceMatches(c["aud"], p->cfg.clientIds))
    return fail("The sign-in token was issued to another application.");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t skew = opt_.skew.count();
  auto exp = numericDate(c, "exp");
  if (!exp) return fail(kBadToken);
  // The skew allows for clocks that differ. With exp at 1000 and a skew of 60, the token is
  // accepted up to 1059 and refused from 1060 on. A token without exp was refused above, while nbf
  // is optional: at 1000 it would be accepted from 940.
  if (*exp + skew <= now) return fail("The sign-in token has expired. Sign in again.");
  if (auto nbf = numericDate(c, "nbf"); nbf && *nbf - skew > now)
    return fail("The sign-in token is not valid yet. Check this computer's clock.");
  // Ties the token to the sign-in that asked for it. An empty nonce is refused outright, so a
  // token without one cannot match an empty expected value.
  auto tokNonce = jget<std::string>(c, "nonce");
  if (tokNonce.empty() || !crypto::constantTimeEqual(tokNonce, nonce))
    return fail("The sign-in token was made for another sign-in. Start again.");
  IdClaims out;
  out.subject = jget<std::string>(c, "sub");
  if (out.subject.empty()) return fail("The sign-in token names no account.");
  // The provider is the configured ID, while the issuer is the token's own, with the real tenant
  // in place of any placeholder.
  out.provider = p->cfg.id;
  out.issuer = iss;
  // The address may be empty, and emailVerified must be consulted before relying on it. Only a
  // boolean true or the exact string "true" sets that flag; other values clear it.
  out.email = jget<std::string>(c, "email");
  // Some providers write the flag as a string.
  if (auto it = c.find("email_verified"); it != c.end())
    out.emailVerified = it->is_boolean() ? it->get<bool>() : (it->is_string() && *it == "true");
  return out;
}

}  // namespace qm::svc
