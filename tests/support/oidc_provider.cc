/*
 * Runs an in-process HTTP server that plays an OpenID provider. The /authorize handler builds the
 * claims, signs the ID token at once and stores it in a Grant under a random code; /token looks
 * the grant up, checks it and hands over the stored token. Settings that shape tokens therefore
 * act at the authorisation request, not at the exchange. Server threads and the test's thread
 * share settings, keys and grants under mu_, and the methods ending in Locked expect the caller to
 * hold it.
 */
#include "tests/support/oidc_provider.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/http/http.h"

namespace qm::test {

using nlohmann::json;

namespace {

// JWS segments, JWK numbers and the PKCE hash share this one encoding, so /token can compare its
// result with the challenge as plain strings.
std::string b64url(std::string_view data) { return crypto::base64Encode(data, crypto::Base64::RawUrl); }

// Copies the bytes; the datum stays the caller's to free with gnutls_free.
std::string datumString(const gnutls_datum_t& d) {
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Big-endian unsigned integer in exactly n bytes (JWK EC coordinates, JWS r||s).
std::string fixedWidth(std::string v, size_t n) {
  while (v.size() > n && v.front() == '\0') v.erase(v.begin());
  // The loop has already cut a 33-byte value with a leading zero to 32, so a value still too long
  // here does not fit the field.
  if (v.size() > n) throw std::runtime_error("integer too wide");
  // A 31-byte value gets one zero byte in front. Without the padding a reader could not split r||s
  // at byte 32.
  return std::string(n - v.size(), '\0') + v;
}

// Quotes are escaped too because the results go into double-quoted attributes, where parseFormPost
// takes the next quote as the end of the value.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Reverses htmlEscape in a single pass. Since i moves past each entity, "&amp;lt;" becomes "&lt;"
// and is not decoded a second time to "<".
std::string htmlUnescape(std::string_view s) {
  static const std::pair<std::string_view, char> kEnt[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (auto& [ent, c] : kEnt) {
      if (s.substr(i, ent.size()) == ent) {
        out += c;
        i += ent.size();
        hit = true;
        break;
      }
    }
    // An ampersand that starts none of the five entities is kept as it stands.
    if (!hit) out += s[i++];
  }
  return out;
}


// application/x-www-form-urlencoded body; the first value of a key counts.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // With no '&' left the pair above took the whole rest, and the empty body ends the loop.
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string k = qm::http::formDecode(pair.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : qm::http::formDecode(pair.substr(eq + 1));
    // emplace leaves an existing key alone, which is what makes the first value win.
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

std::string formEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: byte 0xC3 must give indexes 12 and 3, hence "%C3", and isalnum is
  // undefined for negative values. A space becomes "%20", not "+".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void jsonError(httplib::Response& res, int status, const std::string& error, const std::string& desc) {
  res.status = status;
  res.set_content(json{{"error", error}, {"error_description", desc}}.dump(), "application/json");
}

}  // namespace

// Owns one GnuTLS key handle, so it cannot be copied. The provider holds it as a shared pointer to
// const, which lets a signer finish with a key that rotateKeys has just replaced.
struct OidcProvider::Key {
  OidcKey kind;
  std::string kid;
  json jwk;
  gnutls_privkey_t priv = nullptr;

  // kid is set before generate() runs because the JWK includes it; 12 random bytes give 16
  // characters.
  explicit Key(OidcKey k) : kind(k), kid(b64url(crypto::randomBytes(12))) {
    check(gnutls_privkey_init(&priv), "privkey init");
    // The destructor does not run when a constructor throws, so the handle has to be released
    // here.
    try {
      generate();
    } catch (...) {
      gnutls_privkey_deinit(priv);
      throw;
    }
  }

  void generate() {
    gnutls_datum_t a{}, b{};
    if (kind == OidcKey::Rsa) {
      check(gnutls_privkey_generate(priv, GNUTLS_PK_RSA, 2048, 0), "generate RSA key");
      // Only the modulus and public exponent are asked for. The NO_LZ flag leaves out the zero
      // byte put before a number whose top bit is set, which a JWK "n" must not carry.
      check(gnutls_privkey_export_rsa_raw2(priv, &a, &b, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, GNUTLS_EXPORT_FLAG_NO_LZ),
            "export RSA key");
      jwk = {{"kty", "RSA"}, {"use", "sig"}, {"alg", "RS256"}, {"kid", kid},
             {"n", b64url(datumString(a))}, {"e", b64url(datumString(b))}};
    } else {
      check(gnutls_privkey_generate(priv, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            "generate P-256 key");
      gnutls_ecc_curve_t curve;
      // The null argument skips the private value. Without leading zeros a coordinate can be
      // shorter than 32 bytes, so fixedWidth pads it back below.
      check(gnutls_privkey_export_ecc_raw2(priv, &curve, &a, &b, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ),
            "export P-256 key");
      jwk = {{"kty", "EC"}, {"use", "sig"}, {"alg", "ES256"}, {"kid", kid}, {"crv", "P-256"},
             {"x", b64url(fixedWidth(datumString(a), 32))},
             {"y", b64url(fixedWidth(datumString(b), 32))}};
    }
    gnutls_free(a.data);
    gnutls_free(b.data);
  }
  ~Key() { gnutls_privkey_deinit(priv); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The JWS signature over input, in the key's own algorithm.
  std::string sign(const std::string& input) const {
    // gnutls_datum_t has no const form, hence the cast; signing only reads the data.
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(input.data())),
                        unsigned(input.size())};
    gnutls_datum_t sig{};
    // Both algorithms hash with SHA-256 inside GnuTLS, so the input is the plain signing text, not
    // a digest.
    auto algo = kind == OidcKey::Rsa ? GNUTLS_SIGN_RSA_SHA256 : GNUTLS_SIGN_ECDSA_SHA256;
    check(gnutls_privkey_sign_data2(priv, algo, 0, &data, &sig), "sign");
    std::string out;
    if (kind == OidcKey::Rsa) {
      out = datumString(sig);
    } else {
      // GnuTLS gives DER; JWS wants r||s, 32 bytes each.
      gnutls_datum_t r{}, s{};
      int rc = gnutls_decode_rs_value(&sig, &r, &s);
      // DER integers vary in length, so each is brought to 32 bytes and the signature is 64 bytes
      // long.
      if (rc >= 0) out = fixedWidth(datumString(r), 32) + fixedWidth(datumString(s), 32);
      gnutls_free(r.data);
      gnutls_free(s.data);
      check(rc, "decode ECDSA signature");
    }
    gnutls_free(sig.data);
    return out;
  }
};

OidcProvider::OidcProvider(OidcProviderOptions opt) : opt_(std::move(opt)) {
  // clientId() and claimsLocked() take the front of this list, which must therefore not be empty.
  if (opt_.clientIds.empty()) throw std::invalid_argument("OidcProvider needs a client ID");
  rsa_ = std::make_shared<Key>(OidcKey::Rsa);
  ec_ = std::make_shared<Key>(OidcKey::Ec);
  srv_ = std::make_unique<httplib::Server>();
  auto& s = *srv_;
  s.set_keep_alive_timeout(1);

  // Only one of the two paths is registered, so a request for the other form finds no handler.
  const char* discovery = opt_.tenant.empty() ? "/.well-known/openid-configuration"
                                              : "/common/v2.0/.well-known/openid-configuration";
  s.Get(discovery, [this](const httplib::Request&, httplib::Response& res) {
    // No lock is needed: the counter is atomic, and the issuer and base address are filled in
    // before the listening thread starts.
    discoveryFetches_++;
    json doc = {{"issuer", configuredIssuer_},
                {"authorization_endpoint", authUrl()},
                {"token_endpoint", tokenUrl()},
                {"jwks_uri", jwksUrl()},
                {"response_types_supported", {"code", "code id_token"}},
                {"subject_types_supported", {"public"}},
                {"id_token_signing_alg_values_supported", {"RS256", "ES256"}},
                {"code_challenge_methods_supported", {"S256"}}};
    res.set_content(doc.dump(), "application/json");
  });

  s.Get("/jwks", [this](const httplib::Request&, httplib::Response& res) {
    jwksFetches_++;
    // rotateKeys swaps both keys under the same lock, so a key set never mixes old and new.
    std::lock_guard lock(mu_);
    res.set_content(json{{"keys", {rsa_->jwk, ec_->jwk}}}.dump(), "application/json");
  });

  s.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> q;
    for (auto& [k, v] : req.params) q.emplace(k, v);  // first value of each key
    auto get = [&](const char* k) {
      auto it = q.find(k);
      return it == q.end() ? std::string() : it->second;
    };
    std::lock_guard lock(mu_);
    // Recorded before the checks, so a test can also inspect a request that is refused.
    lastAuthorize_ = q;
    const std::string redirect = get("redirect_uri"), state = get("state");
    bool known = false;
    for (auto& id : opt_.clientIds) known = known || id == get("client_id");
    if (!known || redirect.empty()) {
      // A real provider shows its own error page and never redirects here.
      res.status = 400;
      res.set_content("unknown client or no redirect_uri", "text/plain");
      return;
    }
    const bool formPost = get("response_mode") == "form_post";
    // state goes back with an error as well as with a code; a request without one gets it back
    // empty.
    std::map<std::string, std::string> out{{"state", state}};
    if (!authError_.empty()) {
      out["error"] = authError_;
      out["error_description"] = authErrorDesc_;
    } else {
      std::string code = b64url(crypto::randomBytes(24));
      // Order matters: the defaults come first, then the requesting client as "aud", then the
      // patch, so the patch can replace any claim. By merge-patch rules a null removes its key, so
      // {"exp": null} yields a token without "exp".
      json c = claimsLocked(nonceOverride_.value_or(get("nonce")));
      c["aud"] = get("client_id");
      c.merge_patch(claimsPatch_);
      Grant g{get("client_id"), redirect, get("code_challenge"), get("code_challenge_method"),
              mintWith(*keyLocked(signing_), c, tokenAlg_)};
      out["code"] = code;
      // The token is copied out before the grant is moved into the map.
      if (formPost) out["id_token"] = g.token;
      grants_[code] = std::move(g);
    }
    if (formPost) {
      std::string page = "<!DOCTYPE html><html><body onload=\"document.forms[0].submit()\">"
                         "<form method=\"post\" action=\"" + htmlEscape(redirect) + "\">";
      for (auto& [k, v] : out)
        page += "<input type=\"hidden\" name=\"" + htmlEscape(k) + "\" value=\"" + htmlEscape(v) + "\">";
      page += "</form></body></html>";
      res.set_content(page, "text/html; charset=utf-8");
      return;
    }
    // A redirect address that already has a query, such as "/cb?x=1", is continued with "&".
    std::string url = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
    bool first = true;
    for (auto& [k, v] : out) {
      url += (first ? "" : "&") + formEncode(k) + "=" + formEncode(v);
      first = false;
    }
    res.set_redirect(url, 302);
  });

  s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto f = parseForm(req.body);
    auto get = [&](const char* k) {
      auto it = f.find(k);
      return it == f.end() ? std::string() : it->second;
    };
    std::lock_guard lock(mu_);
    // This answer comes before the code is looked up, so the grant survives and can still be
    // redeemed once the error is cleared.
    if (!tokenError_.empty()) return jsonError(res, 400, tokenError_, tokenErrorDesc_);
    if (get("grant_type") != "authorization_code")
      return jsonError(res, 400, "unsupported_grant_type", "grant_type must be authorization_code");
    auto it = grants_.find(get("code"));
    if (it == grants_.end()) return jsonError(res, 400, "invalid_grant", "unknown or used code");
    // Moved out first because erase destroys the map entry that the iterator points to.
    Grant g = std::move(it->second);
    grants_.erase(it);  // a code is good for one try, right or wrong
    if (g.clientId != get("client_id")) return jsonError(res, 400, "invalid_grant", "client_id differs");
    if (g.redirectUri != get("redirect_uri"))
      return jsonError(res, 400, "invalid_grant", "redirect_uri differs");
    if (!opt_.clientSecret.empty() && get("client_secret") != opt_.clientSecret)
      return jsonError(res, 401, "invalid_client", "wrong client_secret");
    // /authorize issues a code even without a usable challenge; the refusal comes only here.
    if (g.method != "S256" || g.challenge.empty())
      return jsonError(res, 400, "invalid_request", "the authorisation request had no S256 challenge");
    // PKCE: the base64url form of the verifier's SHA-256 must equal the challenge sent earlier.
    auto d = crypto::sha256(get("code_verifier"));
    if (b64url(crypto::bytesView(d)) != g.challenge)
      return jsonError(res, 400, "invalid_grant", "code_verifier does not match the challenge");
    json ans = {{"id_token", g.token}, {"access_token", b64url(crypto::randomBytes(16))},
                {"token_type", "Bearer"}, {"expires_in", 3600}};
    res.set_content(ans.dump(), "application/json");
  });

  // Binding is separate from listening because the addresses below need the port. A failure here
  // throws before there is a thread to join.
  int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("OidcProvider: cannot listen on 127.0.0.1");
  port_ = uint16_t(port);
  base_ = "http://127.0.0.1:" + std::to_string(port_);
  // With tenant "t1" tokens name ".../t1/v2.0", while discovery keeps the literal text
  // "{tenantid}" for the relying party to fill in.
  issuer_ = opt_.tenant.empty() ? base_ : base_ + "/" + opt_.tenant + "/v2.0";
  configuredIssuer_ = opt_.tenant.empty() ? base_ : base_ + "/{tenantid}/v2.0";
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // stop() before the loop runs would be lost and the join would hang.
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind return, which lets the join finish before the members the
// handlers use are destroyed.
OidcProvider::~OidcProvider() {
  srv_->stop();
  thread_.join();
}

void OidcProvider::setSubject(std::string sub) {
  std::lock_guard lock(mu_);
  subject_ = std::move(sub);
}

void OidcProvider::setEmail(std::string email, bool verified) {
  std::lock_guard lock(mu_);
  email_ = std::move(email);
  emailVerified_ = verified;
}

void OidcProvider::setSigningKey(OidcKey key) {
  std::lock_guard lock(mu_);
  signing_ = key;
}

void OidcProvider::setNonceOverride(std::optional<std::string> nonce) {
  std::lock_guard lock(mu_);
  nonceOverride_ = std::move(nonce);
}

// Replaces the earlier patch rather than adding to it; an empty object turns patching off.
void OidcProvider::setClaimsPatch(json patch) {
  std::lock_guard lock(mu_);
  claimsPatch_ = std::move(patch);
}

void OidcProvider::setTokenAlg(std::string alg) {
  std::lock_guard lock(mu_);
  tokenAlg_ = std::move(alg);
}

// An empty error brings back normal answers, whatever the description says.
void OidcProvider::setAuthorizeError(std::string error, std::string description) {
  std::lock_guard lock(mu_);
  authError_ = std::move(error);
  authErrorDesc_ = std::move(description);
}

void OidcProvider::setTokenError(std::string error, std::string description) {
  std::lock_guard lock(mu_);
  tokenError_ = std::move(error);
  tokenErrorDesc_ = std::move(description);
}

// mu_ is not recursive, so /authorize, which already holds it, calls claimsLocked directly. The
// claims patch is not applied here.
json OidcProvider::claims(const std::string& nonce) const {
  std::lock_guard lock(mu_);
  return claimsLocked(nonce);
}

// The clock is read once, so "exp" is exactly 3600 seconds after "iat".
json OidcProvider::claimsLocked(const std::string& nonce) const {
  int64_t now = unixNow();
  json c{{"iss", issuer_},  {"aud", opt_.clientIds.front()},
         {"sub", subject_}, {"email", email_},
         {"email_verified", emailVerified_},
         {"nonce", nonce},  {"iat", now},
         {"exp", now + 3600}};
  if (!opt_.tenant.empty()) c["tid"] = opt_.tenant;
  return c;
}

std::shared_ptr<const OidcProvider::Key> OidcProvider::keyLocked(OidcKey k) const {
  return k == OidcKey::Rsa ? rsa_ : ec_;
}

std::string OidcProvider::kid(OidcKey key) const {
  std::lock_guard lock(mu_);
  return keyLocked(key)->kid;
}

// The signature covers the encoded text exactly as it is sent. A header without "alg" gets the
// key's own signature; "none" leaves the last segment empty, so the token ends in a dot.
std::string OidcProvider::signWith(const Key& k, const json& header, const json& claims) {
  const std::string alg = header.value("alg", "");
  std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  std::string sig;
  if (alg == "HS256") {
    sig = crypto::bytesString(crypto::hmacSha256(k.jwk.dump(), input));
  } else if (alg != "none") {
    sig = k.sign(input);
  }
  return input + "." + b64url(sig);
}

// "kid" names k even when alg is overridden, so a verifier still finds the key.
std::string OidcProvider::mintWith(const Key& k, const json& claims, const std::string& alg) {
  std::string a = !alg.empty() ? alg : k.kind == OidcKey::Rsa ? "RS256" : "ES256";
  return signWith(k, json{{"alg", a}, {"kid", k.kid}, {"typ", "JWT"}}, claims);
}

// The lock covers only fetching the key. Signing runs outside it, and the shared pointer keeps the
// key alive if rotateKeys runs meanwhile.
std::string OidcProvider::signJws(const json& header, const json& claims, OidcKey key) const {
  std::shared_ptr<const Key> k;
  {
    std::lock_guard lock(mu_);
    k = keyLocked(key);
  }
  return signWith(*k, header, claims);
}

// Takes claims and alg as given: setClaimsPatch and setTokenAlg have no effect here.
std::string OidcProvider::mintIdToken(const json& claims, OidcKey key, const std::string& alg) const {
  std::shared_ptr<const Key> k;
  {
    std::lock_guard lock(mu_);
    k = keyLocked(key);
  }
  return mintWith(*k, claims, alg);
}

// Both keys are made before the lock is taken, so requests are not held up and a failure leaves
// the old pair in place. Tokens in grants already issued keep the old signature and kid.
void OidcProvider::rotateKeys() {
  auto rsa = std::make_shared<Key>(OidcKey::Rsa);
  auto ec = std::make_shared<Key>(OidcKey::Ec);
  std::lock_guard lock(mu_);
  rsa_ = std::move(rsa);
  ec_ = std::move(ec);
}

std::map<std::string, std::string> OidcProvider::lastAuthorizeRequest() const {
  std::lock_guard lock(mu_);
  return lastAuthorize_;
}

// Reads pages shaped like those /authorize writes, not HTML in general: attributes need a space
// before them and double quotes. Without a form or its action the result is nullopt.
std::optional<OidcProvider::FormPost> OidcProvider::parseFormPost(const std::string& html) {
  auto attr = [](std::string_view tag, std::string_view name) -> std::optional<std::string> {
    std::string key = " " + std::string(name) + "=\"";
    size_t p = tag.find(key);
    if (p == std::string_view::npos) return std::nullopt;
    p += key.size();
    size_t e = tag.find('"', p);
    if (e == std::string_view::npos) return std::nullopt;
    // Unescaping comes after the closing quote is found, since a quote inside the value is still
    // "&quot;" until then.
    return htmlUnescape(tag.substr(p, e - p));
  };
  FormPost out;
  size_t f = html.find("<form ");
  if (f == std::string::npos) return std::nullopt;
  // htmlEscape writes '>' in the address as "&gt;", so the first one found closes the tag.
  size_t fe = html.find('>', f);
  auto action = attr(std::string_view(html).substr(f, fe - f), "action");
  if (!action) return std::nullopt;
  out.action = *action;
  for (size_t p = html.find("<input ", fe); p != std::string::npos; p = html.find("<input ", p + 1)) {
    size_t e = html.find('>', p);
    std::string_view tag = std::string_view(html).substr(p, e - p);
    auto name = attr(tag, "name");
    auto value = attr(tag, "value");
    // An input without a name is skipped, one without a value counts as empty, and the first of
    // two equal names is kept.
    if (name) out.fields.emplace(*name, value.value_or(""));
  }
  return out;
}

}  // namespace qm::test
