// App: the one object through which the desktop application drives the core.
//
// OpenApp loads the identity and config.json and creates the engine; Start
// starts it (and the mesh session when signed in); Stop stops everything.
// Thread safety: all methods may be called from any thread. `mu` guards the
// session and sign-in fields and is never held while calling into the engine.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/app/changed.h"
#include "core/app/control.h"
#include "core/app/safety.h"
#include "core/app/signin.h"
#include "core/app/snapshot.h"
#include "core/config/config.h"
#include "core/app/recovered.h"
#include "core/connect/identity.h"
#include "core/mesh/account.h"
#include "core/sync/engine.h"

namespace qm {

// The running mesh service session as the App sees it.
class ServiceSession {
public:
  virtual ~ServiceSession() = default;
  virtual void Close() = 0;
  // Whether it is connected, and its last error; read under its own lock.
  virtual std::pair<bool, std::string> state() { return {false, ""}; }
};

class App {
public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  Status Start();
  void Stop();
  bool WaitChanged(Duration timeout) { return changed_->WaitChanged(timeout); }
  void notify() { changed_->notify(); }
  void startService();
  Result<std::shared_ptr<ServiceSession>> service();

  // What went wrong with the program's own files at start (a damaged
  // config.json, device cache or folder index kept aside), as sentences for
  // the window and the terminal; empty when all was well.
  std::vector<std::string> Notices();

  // Everything the window shows, built afresh (snapshot.cc). Safe from any
  // thread at any time after OpenApp, also before Start and after Stop.
  qm::Snapshot Snapshot();

  // Folder commands (safety.cc). The texts they return are for the user.
  FolderCheck CheckFolder(const std::string& path);
  // label: the folder's name on every device; empty takes the path's last part.
  [[nodiscard]] Status AddFolder(const std::string& path, const std::string& label = "");
  // mode: "request" keeps files on request; "" decides by device kind and
  // offered size; anything else keeps a full copy.
  [[nodiscard]] Status JoinFolderMode(const std::string& id, const std::string& path, const std::string& mode);
  [[nodiscard]] Status AddSourceFolder(const std::string& path, const std::string& label);
  void RemoveFolder(const std::string& id);
  // Asks every folder to scan; never waits.
  void RescanFolders();

  // The sign-in providers the snapshot lists; OpenApp sets it to
  // Providers(), tests may replace it.
  std::function<std::vector<ProviderInfo>()> providers;
  // Seams of layers not built yet; unset, they answer nothing. Whether the
  // app that offers a "source:" path is there now:
  std::function<bool(const std::string& path)> sourceAvailable;
  // Tests shorten these.
  SizeLimits sizeLimits;
  Duration binReuse = std::chrono::seconds(5);  // longest reuse of the bin count

  // Browser sign-in (signin.h). Both are quick (GUI thread): BeginSignIn
  // starts the loopback listener and a task that waits for the browser, then
  // signs in; the snapshot shows SigningIn meanwhile and SignInError after a
  // failure. A second BeginSignIn or CancelSignIn ends the running one
  // without an error shown.
  Result<std::string> BeginSignIn(const std::string& provider);
  void CancelSignIn();
  // The usable providers: the table's rows with a client ID, then those the
  // service advertises (fetched at Start, kept in providers.json).
  std::vector<Provider> Providers();
  // The provider table (JSON); tests swap it before use.
  std::string providerTable{builtinProviderTable()};
  // How long a browser sign-in may take; tests shorten it.
  Duration signInDeadline = std::chrono::minutes(10);

  // E-mail sign-in. Both block (network; AccountEmailSignIn also derives the
  // password verifier: 64 MiB and about a second): call them off the GUI
  // thread. Errors are sentences for the user, the service's unchanged.
  [[nodiscard]] Status AccountEmailCode(const std::string& email);
  // No code: a password sign-in. A code and a password: sets the password
  // (at least 8 characters). A code alone: a code sign-in.
  [[nodiscard]] Status AccountEmailSignIn(const std::string& email, const std::string& code,
                                          const std::string& password);

  // Recovered files: the recovery bin's listing, restoring and deleting.
  std::vector<RecoveredFile> Recovered();
  Result<std::string> RestoreRecovered(const std::string& path);
  Status DeleteRecovered(const std::string& path);

  const std::string& dataDir() const { return dataDir_; }
  const AppOptions& options() const { return opt_; }
  const Identity& identity() const { return *id_; }
  Engine& engine() { return *eng_; }
  std::shared_ptr<Engine> enginePtr() { return eng_; }

  // Starts a mesh service session on the engine; unset: the mesh layer's.
  std::function<std::shared_ptr<ServiceSession>(App&, const std::string& service)> newService;

  // Account: sign-in, the account token and the account operations; safe on
  // background tasks, each bounded by its deadline.
  [[nodiscard]] Status accountSignIn(const Context& ctx, const std::string& provider, const std::string& idToken,
                                     const std::string& appleCode, bool browser);
  [[nodiscard]] Status joinMesh(const Context& ctx, const std::string& token, const std::string& provider,
                                const std::string& display);
  Result<std::string> accountToken(const Context& ctx);
  bool AccountSignedIn();
  void SignOut();
  [[nodiscard]] Status DeleteAccount();
  [[nodiscard]] Status RemoveDevice(const std::string& id);
  [[nodiscard]] Status RenameDevice(const std::string& name);
  Result<std::pair<std::string, std::string>> SetAccountEmails(bool on);
  // The update mode: "auto", "tell" or "off"; stored and signalled at once,
  // never waiting for a check. The error is the save's.
  [[nodiscard]] Status SetUpdateMode(const std::string& mode);
  mesh::AccountClient& account() { return *acct_; }
  // The running session when it is the mesh layer's own; else none.
  std::shared_ptr<mesh::Service> meshService();

private:
  std::vector<Folder> foldersCopy();
  // Asks the service for its advertised providers and keeps a good answer.
  void refreshProviders();
  // The bin's file count, listed again when a bin changed in this process
  // or the last count is binReuse old.
  int64_t recoveredCount();
  friend Result<std::unique_ptr<App>> OpenApp(const std::string& dataDir, AppOptions options);
  App() = default;
  class AccountSeat;

  std::string dataDir_;
  AppOptions opt_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<Config> cfg_;  // guarded by the engine lock
  std::shared_ptr<Engine> eng_;
  std::shared_ptr<ChangeSignal> changed_ = std::make_shared<ChangeSignal>();

  std::mutex mu;
  std::shared_ptr<ServiceSession> svc_;  // guarded by mu
  std::string signErr_, signing_, acctToken_;  // guarded by mu
  TimePoint acctAt_{};                   // guarded by mu
  bool tokenLoop_ = false;               // guarded by mu
  std::shared_ptr<SignInFlow> flow_;    // guarded by mu: the current browser sign-in
  std::vector<Provider> advertised_;     // guarded by mu: the service's last good answer
  std::unique_ptr<AccountSeat> seat_;
  std::unique_ptr<mesh::AccountClient> acct_;

  std::atomic<uint64_t> binEpoch_{0};  // bin changes made through this App
  struct BinCount {
    bool valid = false;
    uint64_t epoch = 0;
    uint64_t moved = 0;  // trashChanges() when counted
    TimePoint at{};
    int64_t count = 0;
  };
  std::mutex binMu_;  // a leaf: guards bin_ only
  BinCount bin_;      // guarded by binMu_

  // Sign-in completion and the provider fetch; Stop cancels and joins them.
  const Context stop_ = Context::background().withCancel();
  TaskGroup tasks_;
  // The terminal's way in (control.h): from Start to Stop.
  std::unique_ptr<ControlServer> control_;
};

Result<std::unique_ptr<App>> OpenApp(const std::string& dataDir, AppOptions options);

}  // namespace qm
