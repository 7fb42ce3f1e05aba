#include "core/app/app.h"

#include "platform/base/log.h"

namespace qm {

namespace {

// The mesh layer's session as the App holds it.
class MeshSession final : public ServiceSession {
public:
  explicit MeshSession(std::shared_ptr<mesh::Service> s) : svc(std::move(s)) {}
  void Close() override { svc->Close(); }
  std::pair<bool, std::string> state() override { return svc->Connected(); }
  std::shared_ptr<mesh::Service> svc;
};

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
  std::string meshBase() override { return a_.opt_.Service.empty() ? mesh::defaultBase() : a_.opt_.Service; }
  void startService() override { a_.startService(); }
  std::shared_ptr<mesh::Service> currentService() override { return a_.meshService(); }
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
  eo.OnUpdate = [sig = a->changed_] { sig->notify(); };
  a->eng_ = Engine::NewEngine(std::move(eo));
  a->seat_ = std::make_unique<App::AccountSeat>(*a);
  a->acct_ = std::make_unique<mesh::AccountClient>(*a->seat_);
  return a;
}

App::~App() {
  if (acct_) acct_->stop();
}

Status App::Start() {
  QM_TRY(eng_->Start());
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

void App::Stop() {
  acct_->stop();
  std::shared_ptr<ServiceSession> s;
  {
    std::lock_guard lk(mu);
    s = std::move(svc_);
    svc_.reset();
  }
  if (s) s->Close();
  eng_->Stop();
}

}  // namespace qm
