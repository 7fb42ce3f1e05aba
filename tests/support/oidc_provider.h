// A test OpenID provider on 127.0.0.1 (a free port), for the service's ID-token
// checks and the program's browser sign-in tests.
//
// It serves discovery ("/.well-known/openid-configuration"), a JWKS
// ("/jwks") holding one RSA key (RS256) and one P-256 key (ES256), both made
// at start, an authorisation endpoint ("/authorize") and a token endpoint
// ("/token"). An authorisation request with response_mode=form_post answers
// an auto-submitting form (id_token, code, state) the way Apple does; any
// other redirects to redirect_uri with code and state. The token endpoint
// trades a code once, checking redirect_uri, client_id and the PKCE S256
// code_verifier, and answers an id_token.
//
// Issued tokens carry the subject, e-mail and signing key the test set; their
// nonce is the authorisation request's unless the test overrides it.
//
// With a tenant set it behaves like a multi-tenant provider (Microsoft's
// "common" endpoint): discovery sits at "/common/v2.0/.well-known/openid-
// configuration" and names the issuer "<base>/{tenantid}/v2.0", while tokens
// say iss "<base>/<tenant>/v2.0" and tid "<tenant>".
// Thread safe; the destructor stops the server and joins its thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qm::test {

enum class OidcKey { Rsa, Ec };

struct OidcProviderOptions {
  std::vector<std::string> clientIds{"test-client"};
  // When set, the token endpoint also requires this client_secret.
  std::string clientSecret;
  // When set, the multi-tenant form described above.
  std::string tenant;
};

class OidcProvider {
public:
  explicit OidcProvider(OidcProviderOptions opt = {});
  ~OidcProvider();
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  // The "iss" of its tokens: "http://127.0.0.1:PORT", or with a tenant
  // "http://127.0.0.1:PORT/<tenant>/v2.0".
  const std::string& issuer() const { return issuer_; }
  // The issuer its discovery document names, what a relying party is set up
  // with: issuer(), or with a tenant "http://127.0.0.1:PORT/{tenantid}/v2.0".
  const std::string& configuredIssuer() const { return configuredIssuer_; }
  uint16_t port() const { return port_; }
  std::string authUrl() const { return base_ + "/authorize"; }
  std::string tokenUrl() const { return base_ + "/token"; }
  std::string jwksUrl() const { return base_ + "/jwks"; }
  const std::string& clientId() const { return opt_.clientIds.front(); }

  // What the next issued tokens say.
  void setSubject(std::string sub);
  void setEmail(std::string email, bool verified = true);
  void setSigningKey(OidcKey key);
  // Replaces the request's nonce in issued tokens; nullopt goes back to it.
  void setNonceOverride(std::optional<std::string> nonce);
  // Keys merged over the claims of issued tokens (after "aud"), for tokens a
  // relying party must refuse: another "aud" or "iss", a past "exp".
  void setClaimsPatch(nlohmann::json patch);
  // The "alg" of issued tokens ("none": unsigned); empty: the key's own.
  void setTokenAlg(std::string alg);
  // The authorisation endpoint answers error + error_description instead.
  void setAuthorizeError(std::string error, std::string description);
  // The token endpoint refuses every code with this error (400).
  void setTokenError(std::string error, std::string description);

  // Claims of a fresh token: iss, aud (the first client ID), sub, email,
  // email_verified, nonce, iat and exp (in an hour); tid with a tenant.
  nlohmann::json claims(const std::string& nonce) const;
  // A JWS over claims. alg is the header's "alg"; empty means the key's own
  // (RS256 or ES256). "none" gives an empty signature, "HS256" an HMAC keyed
  // with the key's JWK text (the key-confusion forgery); any other alg is
  // written into the header over the key's own kind of signature.
  std::string mintIdToken(const nlohmann::json& claims, OidcKey key = OidcKey::Rsa,
                          const std::string& alg = "") const;
  // The same with a header of the caller's (kid and alg as given).
  std::string signJws(const nlohmann::json& header, const nlohmann::json& claims, OidcKey key) const;
  std::string kid(OidcKey key) const;

  // New RSA and P-256 keys with new kids; the JWKS serves only the new ones.
  void rotateKeys();
  int jwksFetches() const { return jwksFetches_.load(); }
  int discoveryFetches() const { return discoveryFetches_.load(); }
  // Query parameters of the last authorisation request.
  std::map<std::string, std::string> lastAuthorizeRequest() const;

  // Reads an auto-submitting form page: its action and hidden fields.
  struct FormPost {
    std::string action;
    std::map<std::string, std::string> fields;
  };
  static std::optional<FormPost> parseFormPost(const std::string& html);

  struct Key;  // a GnuTLS private key and its public JWK

private:
  struct Grant {
    std::string clientId, redirectUri, challenge, method, token;
  };
  nlohmann::json claimsLocked(const std::string& nonce) const;
  std::shared_ptr<const Key> keyLocked(OidcKey k) const;
  static std::string signWith(const Key& k, const nlohmann::json& header, const nlohmann::json& claims);
  static std::string mintWith(const Key& k, const nlohmann::json& claims, const std::string& alg);

  // Constant after construction.
  OidcProviderOptions opt_;
  std::string base_, issuer_, configuredIssuer_;
  uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;

  std::atomic<int> jwksFetches_{0};
  std::atomic<int> discoveryFetches_{0};

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<const Key> rsa_, ec_;
  std::string subject_ = "subject-1";
  std::string email_ = "user@example.test";
  bool emailVerified_ = true;
  OidcKey signing_ = OidcKey::Rsa;
  std::optional<std::string> nonceOverride_;
  nlohmann::json claimsPatch_ = nlohmann::json::object();
  std::string tokenAlg_;
  std::string authError_, authErrorDesc_, tokenError_, tokenErrorDesc_;
  std::map<std::string, Grant> grants_;  // by code
  std::map<std::string, std::string> lastAuthorize_;
};

}  // namespace qm::test
