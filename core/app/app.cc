/*
 * Opens the App on a data directory, wires the engine to relays, hole punching and the account
 * client, and runs it from Start to Stop. OpenApp builds and connects the parts without starting
 * them; Start brings up the engine, then the control server, then the mesh session if the config
 * is signed in. The session and sign-in state are swapped under mu, while closing a session or
 * finishing a sign-in happens after mu is released. Changes the window shows end in notify().
 * Background work runs in tasks_ under stop_, so shutdown can cancel and join it before the parts
 * it uses are stopped.
 */
#include "core/app/app.h"

#include "core/app/email.h"
#include "core/mesh/relay.h"
#include "core/sync/connhost.h"
#include "core/sync/relay.h"
#include "core/config/home.h"
#include "platform/base/file.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"

namespace qm {

namespace {

const char* const kProvidersFile = "providers.json";

// The mesh layer's session as the App holds it.
class MeshSession final : public ServiceSession {
public:
  explicit MeshSession(std::shared_ptr<mesh::Service> s) : svc(std::move(s)) {}
  void Close() override { svc->Close(); }
  std::pair<bool, std::string> state() override { return svc->Connected(); }
  std::shared_ptr<mesh::Service> svc;
};

// Gives null both when there is no session and when newService supplied one of another kind, so
// callers must check the result.
std::shared_ptr<mesh::Service> meshOf(const std::shared_ptr<ServiceSession>& s) {
  auto m = std::dynamic_pointer_cast<MeshSession>(s);
  return m ? m->svc : nullptr;
}

}  // namespace

// What the account client reaches in the App.
class App::AccountSeat final : public mesh::AccountHost {
public:
  explicit AccountSeat(App& a) : a_(a) {}
  std::shared_ptr<Engine> engine() override { return a_.eng_; }
  // OpenApp has already filled an empty Service from the config, so the default applies when
  // neither the options nor the config name one.
  std::string meshBase() override { return a_.opt_.Service.empty() ? mesh::defaultBase() : a_.opt_.Service; }
  void startService() override { a_.startService(); }
  std::shared_ptr<mesh::Service> currentService() override { return a_.meshService(); }
  // Empties svc_ under the lock, so a session is handed out once. A mesh session is returned still
  // open, and closing it is up to the caller; another kind cannot be returned through this type,
  // so it is closed here and the caller gets null.
  std::shared_ptr<mesh::Service> takeService() override {
    std::shared_ptr<ServiceSession> s;
    {
      std::lock_guard lk(a_.mu);
      s = std::exchange(a_.svc_, nullptr);
    }
    auto m = meshOf(s);
    if (s && !m) s->Close();
    return m;
  }
  void notify() override { a_.notify(); }

private:
  App& a_;
};

Result<std::unique_ptr<App>> OpenApp(const std::string& dataDir, AppOptions options) {
  // The identity comes first because LoadConfig needs its ID. Either failure returns before an App
  // exists.
  auto id = LoadIdentity(dataDir);
  if (!id) return fail(id.error());
  auto idp = std::make_shared<const Identity>(std::move(*id));
  auto cfg = LoadConfig(dataDir, idp->ID);
  if (!cfg) return fail(cfg.error());
  std::unique_ptr<App> a(new App());
  a->dataDir_ = dataDir;
  a->id_ = idp;
  a->cfg_ = std::make_shared<Config>(std::move(*cfg));
  if (options.Service.empty()) options.Service = a->cfg_->Service;
  a->opt_ = options;
  EngineOptions eo = options.Engine;
  eo.DataDir = dataDir;
  eo.Identity = idp;
  eo.Config = a->cfg_;
  // Captures the shared signal and not the App: the engine is shared through enginePtr() and may
  // outlive the App, and its updates must still have something valid to notify.
  eo.OnUpdate = [sig = a->changed_] { sig->notify(); };
  a->eng_ = Engine::NewEngine(std::move(eo));
  a->eng_->startUDP = startDeviceUDP;
  installRelays(*a->eng_);
  a->eng_->startConnector = [](Engine& e) {
    ConnectorExtras x = mesh::relayPaths(e);
    // Hole punching needs the UDP layer; signals reach it only while it runs.
    if (auto udp = std::dynamic_pointer_cast<UdpLayer>(e.udpLayer())) {
      raiseFileLimit();
      auto p = startEnginePuncher(e, *udp->u);
      e.setSignalHandler([p](const std::string& from, const std::string& data) { p->onSignal(from, data); });
      x.punch = [p](const std::string& id, const Context& ctx) { return p->connect(ctx, id); };
      x.offeredWithin = [p](const std::string& id, Duration within) { return p->offeredWithin(id, within); };
      // The handler is removed before the puncher stops, so that new signals are no longer
      // directed to a stopped puncher. The engine is held by reference here, while the lambdas
      // share ownership of the puncher.
      x.onStop = [&e, p] {
        e.setSignalHandler(nullptr);
        p->stop();
      };
    }
    return startEngineConnector(e, std::move(x));
  };
  // The client keeps working through the seat, so the seat is made first. The members are declared
  // in the same order, which destroys the client before the seat.
  a->seat_ = std::make_unique<App::AccountSeat>(*a);
  a->acct_ = std::make_unique<mesh::AccountClient>(*a->seat_);
  // The service's providers as last fetched: shown while it cannot be reached.
  if (auto text = readFile(joinPath(dataDir, kProvidersFile)))
    a->advertised_ = parseProviders(*text);
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the function is
  // itself a member of the App it points to.
  a->providers = [app = a.get()] {
    std::vector<ProviderInfo> out;
    for (const auto& p : app->Providers()) out.push_back({p.ID, p.Name});
    return out;
  };
  return a;
}

App::~App() {
  // Covers an App destroyed without Stop. The tasks use this object's members, so they are
  // cancelled and joined before those go away; a sign-in still waiting for the browser is ended
  // first, or the join could last until its deadline.
  control_.reset();
  stop_.cancel();
  CancelSignIn();
  tasks_.stopAndJoin();
  if (acct_) acct_->stop();
}

Status App::Start() {
  QM_TRY(eng_->Start());
  // Fetched on a task because the request may take up to 30 seconds, and Start should not wait for
  // the network.
  tasks_.spawn("providers", [this] { refreshProviders(); });
  // Syncing goes on without it; the terminal then says the program is not running.
  control_ = std::make_unique<ControlServer>(*this);
  if (auto s = control_->start(); !s) {
    log::warn("{}", s.error().message());
    control_.reset();
  }
  // Two separate conditions: the config being signed in starts the session, and the token loop
  // also needs an account sign-in.
  if (eng_->withConfig([](Config& c) { return c.signedIn(); })) {
    startService();
    if (acct_->AccountSignedIn()) acct_->startTokenLoop();
  }
  return ok();
}

void App::startService() {
  std::shared_ptr<ServiceSession> old, next;
  {
    std::lock_guard lk(mu);
    // The old session is taken out and closed before the next one starts, so the two do not
    // overlap. In between svc_ is empty, and service() answers "Not signed in."
    old = std::move(svc_);
    svc_.reset();
  }
  if (old) old->Close();
  if (newService)
    next = newService(*this, opt_.Service);
  else
    next = std::make_shared<MeshSession>(mesh::Service::start(eng_, opt_.Service));
  {
    std::lock_guard lk(mu);
    svc_ = next;
  }
  notify();
}

Result<std::shared_ptr<ServiceSession>> App::service() {
  std::lock_guard lk(mu);
  if (!svc_) return fail("Not signed in.");
  return svc_;
}

// Copies the list under the engine's lock so that the slow work on the recovery bin can run
// without holding it.
std::vector<Folder> App::foldersCopy() {
  return eng_->withConfig([](Config& c) { return c.Folders; });
}

std::vector<std::string> App::Notices() {
  std::vector<std::string> out;
  std::string cfgCopy = eng_->withConfig([](Config& c) { return c.brokenCopy; });
  if (!cfgCopy.empty())
    out.push_back("The settings file could not be read, so Quillmere started without its folders and account. The "
                  "damaged file is kept as " + cfgCopy + ".");
  for (const auto& d : eng_->damagedFiles()) {
    if (d.Kind == "peers")
      out.push_back("The list of known devices could not be read and was started afresh. The damaged file is kept "
                    "as " + d.Copy + ".");
    else
      out.push_back("The index of the folder " + d.Folder +
                    " could not be read and was rebuilt from the files on this device. The damaged file is kept "
                    "as " + d.Copy + ".");
  }
  return out;
}

std::vector<RecoveredFile> App::Recovered() { return qm::Recovered(dataDir_, foldersCopy()); }

Result<std::string> App::RestoreRecovered(const std::string& path) {
  return qm::RestoreRecovered(dataDir_, foldersCopy(), path, [this] {
    // The epoch moves before the notification, so that a snapshot built in response counts the bin
    // again instead of reusing the old number.
    binEpoch_++;
    notify();
  });
}

Status App::DeleteRecovered(const std::string& path) {
  return qm::DeleteRecovered(dataDir_, path, [this] {
    binEpoch_++;
    notify();
  });
}

std::shared_ptr<mesh::Service> App::meshService() {
  std::lock_guard lk(mu);
  return meshOf(svc_);
}

Status App::accountSignIn(const Context& ctx, const std::string& provider, const std::string& idToken,
                          const std::string& appleCode, bool browser) {
  return acct_->accountSignIn(ctx, provider, idToken, appleCode, browser);
}
Status App::joinMesh(const Context& ctx, const std::string& token, const std::string& provider,
                     const std::string& display) {
  return acct_->joinMesh(ctx, token, provider, display);
}
Result<std::string> App::accountToken(const Context& ctx) { return acct_->accountToken(ctx); }
bool App::AccountSignedIn() { return acct_->AccountSignedIn(); }
void App::SignOut() { acct_->SignOut(); }
Status App::DeleteAccount() { return acct_->DeleteAccount(); }
Status App::RemoveDevice(const std::string& id) { return acct_->RemoveDevice(id); }
Status App::RenameDevice(const std::string& name) { return acct_->RenameDevice(name); }
Result<std::pair<std::string, std::string>> App::SetAccountEmails(bool on) { return acct_->SetAccountEmails(on); }

Status App::SetUpdateMode(const std::string& mode) {
  if (mode != "auto" && mode != "tell" && mode != "off") return fail("unknown update setting");
  // "tell" is the default: stored as nothing, so the key stays out of the file.
  Status saved = eng_->withConfig([&](Config& c) {
    c.Updates = mode == "tell" ? "" : mode;
    return c.save();
  });
  // Signalled even when the save failed, because the setting in memory has changed by then.
  notify();
  return saved;
}

std::vector<Provider> App::Providers() {
  auto table = parseProviders(providerTable);
  std::lock_guard lk(mu);
  return usableProviders(table, advertised_);
}

void App::refreshProviders() {
  std::string base = acct_->accountBase();
  if (base.empty()) return;
  http::Request r;
  r.url = base + "/v1/app/providers";
  r.headers.push_back({"Accept", "application/json"});
  // Derived from stop_, so Stop ends the request early instead of waiting out the 30 seconds. A
  // failure caused by that is not logged.
  auto res = http::call(stop_.withTimeout(std::chrono::seconds(30)), r);
  if (!res) {
    if (!stop_.done()) log::info("sign-in providers: {}", res.error().message());
    return;
  }
  auto j = parseJson(res->body);
  // The tests run left to right, so the body is looked into only once it is known to be a JSON
  // object. A refused answer leaves both the stored file and the list in memory as they were.
  if (res->status != 200 || !j || !j->is_object() || !j->contains("providers") || !(*j)["providers"].is_array()) {
    log::info("sign-in providers: the service answered {}", res->statusText);
    return;
  }
  // The parsed rows are written, not the raw answer, so the file holds what parseProviders
  // accepted and OpenApp reads it back with the same parser.
  std::vector<Provider> rows = parseProviders((*j)["providers"].dump());
  OJson file = OJson::array();
  for (const auto& p : rows) file.push_back(p.toJson());
  if (auto w = writeFileAtomic(joinPath(dataDir_, kProvidersFile), file.dump(2) + "\n"); !w)
    log::warn("sign-in providers: {}", w.error().message());
  bool changed;
  {
    std::lock_guard lk(mu);
    // Compared before the move below empties rows. An unchanged list causes no notification.
    changed = rows != advertised_;
    advertised_ = std::move(rows);
  }
  if (changed) notify();
}

Result<std::string> App::BeginSignIn(const std::string& providerID) {
  std::optional<Provider> p;
  // Rows without a client ID are skipped; if two usable rows share an ID, the later one wins.
  for (auto& row : Providers())
    if (row.ID == providerID && !row.ClientID.empty()) p = row;
  if (!p) return fail(fmt::format("sign-in with {} is not set up in this build", providerID));
  auto f = SignInFlow::StartSignIn(crypto::bytesView(id_->Pub), acct_->accountBase() + "/v1/app/apple/return", *p);
  if (!f) return fail(f.error());
  std::shared_ptr<SignInFlow> flow = *f, old;
  {
    std::lock_guard lk(mu);
    // From here the old flow is no longer the current one, so its task, on waking, leaves the new
    // flow's state alone. It is finished after the lock is released.
    old = std::exchange(flow_, flow);
    signing_ = p->Name;
    signErr_.clear();
  }
  if (old) old->finish({}, fail(errSignInCancelled));
  notify();
  log::info("sign-in: started with {}", p->Name);
  bool started = tasks_.spawn("signin", [this, flow] {
    // One deadline covers both the browser wait and the account sign-in: with the default 10
    // minutes, a user who takes 9 leaves 1 for the service.
    Context ctx = stop_.withTimeout(signInDeadline);
    auto tok = flow->Wait(ctx);
    Status st = tok ? accountSignIn(ctx, flow->provider().ID, *tok, flow->code(), true) : Status(fail(tok.error()));
    {
      std::lock_guard lk(mu);
      // Only the current flow may clear the state or set the error; a replaced one would otherwise
      // wipe out its successor's.
      if (flow_ == flow) {
        flow_.reset();
        signing_.clear();
        if (!st && !st.error().is(errSignInCancelled)) signErr_ = st.error().message();
      }
    }
    if (!st && !st.error().is(errSignInCancelled)) log::info("sign-in with {}: {}", flow->provider().Name,
                                                             st.error().message());
    notify();
    // Comes last so that the outcome is shown without waiting for it.
    flow->waitClosed();
  });
  // The task group took no task, so the cleanup the task would have done happens here. The
  // identity check is the same: another call may have put in its own flow meanwhile.
  if (!started) {
    flow->finish({}, fail(errSignInCancelled));
    flow->waitClosed();
    std::lock_guard lk(mu);
    if (flow_ == flow) {
      flow_.reset();
      signing_.clear();
    }
    return fail("Quillmere is shutting down.");
  }
  return flow->URL();
}

void App::CancelSignIn() {
  std::shared_ptr<SignInFlow> f;
  {
    std::lock_guard lk(mu);
    // flow_ is left set; the flow's task clears it once its wait ends with the cancellation, which
    // is not shown as an error.
    f = flow_;
  }
  if (f) f->finish({}, fail(errSignInCancelled));
}

Status App::AccountEmailCode(const std::string& email) {
  Context ctx = stop_.withTimeout(std::chrono::seconds(30));
  auto r = acct_->accountCall(ctx, "POST", "/v1/app/email/code", Json{{"email", NormaliseEmail(email)}});
  if (!r) return fail(r.error());
  return ok();
}

Status App::AccountEmailSignIn(const std::string& email, const std::string& code, const std::string& password) {
  // This one form goes into the request, the verifier and joinMesh. A verifier derived from the
  // address as typed might not match the one derived at another sign-in.
  std::string addr = NormaliseEmail(email);
  std::string name = eng_->withConfig([](Config& c) { return c.Name; });
  Json body = {{"app", "quillmere"}, {"pub", PubString(id_->Pub)}, {"email", addr}, {"name", name},
               {"platform", platformName()}};
  // Trimmed before the choice below, so a code of nothing but spaces counts as no code and leads
  // to a password sign-in.
  std::string c = trimSpace(code);
  if (c.empty()) {
    auto v = passwordVerifier(addr, password);
    if (!v) return fail(v.error());
    body["verifier"] = *v;
  } else if (!password.empty()) {
    // Checked only when a password is being set, and in code points, not bytes: "ääää" takes 8
    // bytes in UTF-8 but counts as 4 and is refused.
    if (codePoints(password) < 8) return fail("Use a password of at least 8 characters.");
    auto v = passwordVerifier(addr, password);
    if (!v) return fail(v.error());
    body["code"] = c;
    body["new_verifier"] = *v;
  } else {
    body["code"] = c;
  }
  // Made after the verifier is derived, so that slow step does not use up the 60 seconds, which
  // the service call and joinMesh share.
  Context ctx = stop_.withTimeout(std::chrono::seconds(60));
  auto a = acct_->accountCall(ctx, "POST", "/v1/app/email/signin", body);
  if (!a) return fail(a.error());
  return acct_->joinMesh(ctx, a->Token, "email", addr);
}

void App::Stop() {
  // No command runs while the rest stops.
  if (control_) control_->stop();
  CancelSignIn();
  stop_.cancel();
  // Joined before the account client stops, since a sign-in task may be in the middle of a call to
  // it.
  tasks_.stopAndJoin();
  // Stopped before svc_ is taken: the client can start a session through its seat, and one started
  // after the swap would be left open.
  acct_->stop();
  std::shared_ptr<ServiceSession> s;
  {
    std::lock_guard lk(mu);
    s = std::move(svc_);
    svc_.reset();
  }
  if (s) s->Close();
  // Last, because the sessions and tasks stopped above work on the engine.
  eng_->Stop();
}

}  // namespace qm
