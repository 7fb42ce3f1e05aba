// Verifying OpenID Connect ID tokens from the configured sign-in providers.
//
// A token is a compact JWS signed RS256 or ES256 with a key named by its
// "kid" from the provider's JWKS. The provider is the one whose issuer equals
// the token's "iss"; its discovery document ("<issuer>/.well-known/openid-
// configuration") names the JWKS. Both are fetched over HTTP(S) with a
// deadline and a size cap and cached; an unknown kid refetches the JWKS, at
// most once per refetch interval per provider, so tokens with made-up kids
// cannot make us hammer the provider. Keys older than maxKeyAge are refetched
// before use (the old ones stay in use when that fails).
//
// A multi-tenant provider (Microsoft's "common" endpoint) is set up with the
// issuer its discovery document names, "https://login.microsoftonline.com/
// {tenantid}/v2.0": a token matches it when its iss is that text with
// {tenantid} replaced by the token's "tid", and discovery is read with
// "common" in place of {tenantid}. IdClaims.issuer is the token's own iss, so
// accounts of different tenants stay apart.
//
// Checks: alg RS256 on an RSA key or ES256 on a P-256 key (nothing else, so
// no "none", no HMAC and no key confusion); the signature; iss; aud equal to,
// or as an array containing, one of the provider's client IDs; exp not past
// (with skew); nbf, when present, not ahead; nonce equal to the expected one;
// sub not empty. Errors are sentences for the user.
//
// Thread safe. verify() blocks on the network when it must fetch: call it on
// the blocking pool. No lock is held while fetching.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qm::svc {

struct OidcProvider {
  std::string id;
  std::string issuer;
  std::vector<std::string> clientIds;
};

struct IdClaims {
  std::string provider, issuer, subject, email;
  bool emailVerified = false;
};

struct IdTokenOptions {
  std::chrono::milliseconds fetchTimeout{10'000};
  size_t maxDocument = 1 << 20;  // discovery and JWKS bodies
  std::chrono::milliseconds refetchInterval{60'000};
  std::chrono::seconds maxKeyAge{std::chrono::hours(6)};
  std::chrono::seconds skew{120};
};

class IdTokenVerifier {
public:
  explicit IdTokenVerifier(std::vector<OidcProvider> providers, IdTokenOptions opt = {});
  ~IdTokenVerifier();
  IdTokenVerifier(const IdTokenVerifier&) = delete;
  IdTokenVerifier& operator=(const IdTokenVerifier&) = delete;

  // Blocking (may fetch discovery/JWKS): call it on the blocking pool. Thread-safe.
  // The provider is found by the token's "iss". nonce: the expected "nonce" claim.
  Result<IdClaims> verify(std::string_view idToken, std::string_view nonce);

  // Tokens longer than this are refused before any parsing.
  static constexpr size_t kMaxToken = 16 * 1024;

  struct Provider;

private:
  IdTokenOptions opt_;
  std::vector<std::unique_ptr<Provider>> providers_;
};

}  // namespace qm::svc
