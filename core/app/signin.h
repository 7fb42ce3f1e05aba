// Browser sign-in: the provider table and one sign-in in progress.
//
// StartSignIn listens on a loopback port and builds the authorisation URL the
// window opens. The browser comes back to that port: with a code, which is
// traded for an ID token at the provider's token endpoint with the PKCE
// verifier; or, for a relay provider (Apple), with the ID token itself, sent
// on by the account service's return page. The ID token's nonce is the
// device nonce, binding the sign-in to this device's key.
//
// Thread safety: a SignInFlow is shared by the loopback server's handlers,
// the task that waits on it and the App; they meet only in finish(), which
// counts once, and in the fields under mu_.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/mesh/account.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/spawn.h"
#include "platform/base/sync.h"
#include "platform/http/loopback.h"

namespace qm {

// One row of the provider table (fixed JSON keys).
struct Provider {
  std::string ID;
  std::string Name;
  std::string AuthURL;
  std::string TokenURL;  // empty for a relay provider
  std::string ClientID;
  std::string ClientSecret;  // left out of JSON when empty
  std::vector<std::string> Scopes;
  std::string Loopback = "127.0.0.1";  // "127.0.0.1" or "localhost"
  bool Relay = false;                   // left out of JSON when false

  OJson toJson() const;
  static Provider fromJson(const Json& j);
  bool operator==(const Provider&) const = default;
};

// The provider table this program was built with (JSON array text).
std::string_view builtinProviderTable();
// Every row of a table; text that is not a JSON array gives none.
std::vector<Provider> parseProviders(std::string_view json);

// Why an advertised row cannot be used, or "" when it can: it must have a
// new ID (not the table's, not "email", not seen before in `taken`), a client
// ID, a known loopback host, https endpoints (http only to this machine's
// loopback) and no relay.
std::string advertisedFault(const Provider& p, const std::vector<std::string>& taken);

// The usable providers: table rows with a client ID, in table order, then
// the advertised rows that pass advertisedFault.
std::vector<Provider> usableProviders(const std::vector<Provider>& table, const std::vector<Provider>& advertised);

// n random bytes as unpadded base64url.
std::string randToken(size_t n);
// Unpadded base64url SHA-256 of the 32-byte device public key (43 characters).
std::string DeviceNonce(std::string_view pub);
using mesh::tokenDisplay;

extern const Error& errSignInCancelled;  // "sign-in cancelled"

class SignInFlow : public std::enable_shared_from_this<SignInFlow> {
public:
  // Listens on the loopback (see the file comment) and builds URL.
  // appleReturn: the account service's return page, for relay providers.
  static Result<std::shared_ptr<SignInFlow>> StartSignIn(std::string_view pub, const std::string& appleReturn,
                                                         const Provider& provider);
  ~SignInFlow();
  SignInFlow(const SignInFlow&) = delete;
  SignInFlow& operator=(const SignInFlow&) = delete;

  const Provider& provider() const { return provider_; }
  const std::string& URL() const { return url_; }
  const std::string& redirect() const { return redirect_; }
  int port() const { return port_; }
  // Relay providers: the authorisation code returned beside the ID token.
  std::string code();

  // Waits for the outcome; when ctx ends first, finishes with its error.
  Result<std::string> Wait(const Context& ctx);
  // Only the first call counts: stores the outcome (err, or else the ID
  // token), wakes Wait and closes the loopback server 500 ms later, so the
  // last page still reaches the browser.
  void finish(std::string token, Status err);
  bool finished() const { return done_.fired(); }
  // Returns once the loopback server is closed (after finish's delay, or at
  // once when there was no finish) and no handler runs any more. The last
  // owner calls it before letting go: a handler holds the flow while it runs.
  void waitClosed();

  // The loopback handler.
  http::LoopbackAnswer handle(const http::LoopbackRequest& r);
  // Trades a code for the ID token at the provider's token endpoint.
  Result<std::string> exchange(const Context& ctx, const std::string& code);
  // The answer page (title and message escaped).
  static http::LoopbackAnswer page(std::string_view title, std::string_view message);

private:
  SignInFlow() = default;

  // Constant after StartSignIn.
  Provider provider_;
  std::string url_, state_, verifier_, redirect_;
  int port_ = 0;
  std::shared_ptr<http::LoopbackServer> srv_;

  Done done_;
  std::mutex mu_;
  bool finishing_ = false;  // guarded by mu_
  std::string code_;        // guarded by mu_
  std::string token_;       // guarded by mu_
  Status err_;              // guarded by mu_

  const Context stop_ = Context::background().withCancel();  // cuts the closing delay short
  TaskGroup closer_;
};

}  // namespace qm
