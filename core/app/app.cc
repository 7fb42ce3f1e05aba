#include "core/app/app.h"

#include "platform/base/log.h"

namespace qm {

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
  return a;
}

App::~App() = default;

Status App::Start() {
  QM_TRY(eng_->Start());
  if (eng_->withConfig([](Config& c) { return c.signedIn(); })) startService();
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
  if (newService) next = newService(*this, opt_.Service);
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
  return qm::RestoreRecovered(dataDir_, foldersCopy(), path, [this] { notify(); });
}

Status App::DeleteRecovered(const std::string& path) {
  return qm::DeleteRecovered(dataDir_, path, [this] { notify(); });
}

void App::Stop() {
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
