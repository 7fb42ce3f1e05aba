// AccountClient: the device's client of the account service, the mesh
// registration, the account token and its task, and the account operations
// (sign-out, deletion, removing and renaming devices, the e-mail preference).
//
// The application object owns one and reaches it through AccountHost, which
// gives the engine and the mesh session it holds.
//
// Thread safety: every method may be called from any thread. mu_ guards the
// token cache and the token task flag; configuration changes happen under
// the engine's lock; no lock is held while talking to a server.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mesh/service.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/spawn.h"

namespace qm::mesh {

// Set on every account-service refusal; the error's text is the service's
// "error", or the HTTP status line when that is empty.
extern const Error& errServiceRefusal;

// What the account client needs from the application object.
class AccountHost {
public:
  virtual ~AccountHost() = default;
  virtual std::shared_ptr<Engine> engine() = 0;
  // The mesh service base URL in use ("" when none is set up).
  virtual std::string meshBase() = 0;
  // (Re)starts the mesh session from the configuration.
  virtual void startService() = 0;
  virtual std::shared_ptr<Service> currentService() = 0;
  // Takes the session out of the application object (none afterwards).
  virtual std::shared_ptr<Service> takeService() = 0;
  // A change notification that never blocks.
  virtual void notify() = 0;
};

struct accountAnswer {
  std::string Token, Account, Device, Challenge, Error;
  std::string raw;
};

struct RegisterResult {
  std::string Account, Device;
  std::vector<qm::Device> Devices;
};

struct AccountOptions {
  std::string accountBase;     // empty: "QMP_ACCOUNT", then the build setting, then the mesh base
  Duration tokenPeriod = 15s;  // the token task's pause between rounds
  Duration tokenMaxAge = 10min;
};

class AccountClient {
public:
  AccountClient(AccountHost& host, AccountOptions opt = {});
  ~AccountClient();  // stops the token task
  // Ends the token task and waits for it.
  void stop();

  // The account service base URL; "" when none is set up.
  std::string accountBase();

  // One call of the account service (JSON body when given, bearer token when
  // not empty). A refusal is an error that is(errServiceRefusal); *answer (if
  // given) receives the answer in every case the service answered.
  Result<accountAnswer> accountCall(const Context& ctx, const std::string& method, const std::string& path,
                                    const std::optional<Json>& body = std::nullopt,
                                    const std::string& token = {}, accountAnswer* answer = nullptr);

  Status accountSignIn(const Context& ctx, const std::string& provider, const std::string& idToken,
                       const std::string& appleCode, bool browser);
  Status joinMesh(const Context& ctx, const std::string& token, const std::string& provider,
                  const std::string& display);
  Status completeSignIn(const RegisterResult& r, const std::string& provider, const std::string& display);

  Result<std::string> accountToken(const Context& ctx);
  void setAccountToken(const std::string& token, TimePoint at = Clock::now());
  void startTokenLoop();
  bool tokenLoopRunning();
  bool AccountSignedIn();

  void SignOut();
  Status DeleteAccount();
  Status RemoveDevice(const std::string& id);
  Status RenameDevice(const std::string& name);
  // (address, level); absent or null keys read as "".
  Result<std::pair<std::string, std::string>> emailsCall(const std::string& method,
                                                          const std::optional<Json>& body = std::nullopt);
  Result<std::pair<std::string, std::string>> SetAccountEmails(bool on);

  // This device's handle at the account service: 22 characters of the
  // unpadded base64url SHA-256 of the public key.
  std::string deviceHandle();
  // Calls made to the account service so far (tests see reuse).
  int callsMade() const { return calls_.load(); }
  // The session generation the token task last handed a token to (0: none).
  uint64_t tokenHandedGen();

private:
  void tokenLoop();
  std::string pubString();

  AccountHost& host_;
  const AccountOptions opt_;
  const Context stop_ = Context::background().withCancel();
  TaskGroup tasks_;
  std::atomic<int> calls_{0};

  std::mutex mu_;
  std::string acctToken_;  // guarded by mu_
  TimePoint acctAt_{};     // guarded by mu_
  bool tokenLoop_ = false; // guarded by mu_
  uint64_t handedGen_ = 0; // guarded by mu_
};

// The display name of an ID token: its "email" claim, else "preferred_username".
std::string tokenDisplay(const std::string& idToken);

}  // namespace qm::mesh
