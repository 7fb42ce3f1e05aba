// The device cache "peers.json" and the status texts.
#include <algorithm>

#include "core/folder/folder.h"
#include "core/sync/engine.h"
#include "platform/base/file.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"

namespace qm {

bool limitPeerState(PeerState& st);

void Engine::loadCache() {
  std::string path = joinPath(opt_.DataDir, "peers.json");
  auto text = readFile(path);
  if (!text) return;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) {
    // Started afresh (the mesh service lists the devices again); the damaged
    // file is kept for the user.
    if (auto copy = setAside(path)) {
      cacheCopy_ = *copy;
      log::warn("the device cache peers.json could not be read; starting with an empty one (the damaged file is "
                "kept as {})",
                *copy);
    } else {
      log::warn("the device cache peers.json could not be read, nor kept aside: {}", copy.error().message());
    }
    return;
  }
  std::lock_guard lk(mu_);
  if (auto it = j->find("devices"); it != j->end() && it->is_array()) {
    for (const auto& dj : *it) {
      Device d = Device::fromJson(dj);
      if (!deviceValid(d)) continue;
      d.Online = false;
      devices_[d.ID] = d;
    }
  }
  if (auto it = j->find("states"); it != j->end() && it->is_object()) {
    for (auto& [id, sj] : it->items()) {
      if (!devices_.count(id) || !sj.is_object()) continue;
      PeerState st = peerStateFromJson(sj);
      if (!limitPeerState(st)) continue;
      auto ps = std::make_shared<peerState>();
      ps->state = std::move(st);
      peers_[id] = ps;
    }
  }
}

std::vector<DamagedFile> Engine::damagedFiles() {
  std::vector<DamagedFile> out;
  if (!cacheCopy_.empty()) out.push_back({"peers", "", cacheCopy_});
  std::lock_guard lk(mu_);
  for (auto& [_, f] : folders_)
    if (!f->damagedCopy().empty()) out.push_back({"index", f->folder().Label, f->damagedCopy()});
  return out;
}

void Engine::scheduleSave() {
  std::lock_guard lk(saveMu_);
  if (saveTimer_.pending()) return;
  std::weak_ptr<Engine> weak = weak_from_this();
  saveTimer_ = Timers::shared().after(timings.cacheSaveDelay, [weak] {
    auto e = weak.lock();
    if (!e) return;
    {
      std::lock_guard lk2(e->saveMu_);
      e->saveTimer_ = TimerHandle();
    }
    // Write on a task of its own: the timer thread must not do disk work.
    e->tasks_.spawn("cache-save", [e] { e->saveCacheNow(); });
  });
}

void Engine::saveCacheNow() {
  OJson out;
  {
    std::lock_guard lk(mu_);
    OJson devs = OJson::array();
    for (auto& [_, d] : devices_) devs.push_back(d.toJson());
    OJson states = OJson::object();
    for (auto& [id, ps] : peers_)
      if (ps->state) states[id] = OJson::parse(encodePeerState(*ps->state));
    out["devices"] = std::move(devs);
    out["states"] = std::move(states);
  }
  // Nothing is lost with an unsaved cache: the mesh service lists the devices
  // again and peers announce their states again; the next change retries.
  if (auto d = makeDirs(opt_.DataDir); !d) {
    log::warn("the device cache could not be saved: {}", d.error().message());
    return;
  }
  if (auto w = writeFileAtomic(joinPath(opt_.DataDir, "peers.json"), out.dump(1)); !w)
    log::warn("the device cache could not be saved: {}", w.error().message());
}

void Engine::setStatus(const std::string& folderID, const std::string& text) {
  {
    std::lock_guard lk(mu_);
    if (text.empty())
      status_.erase(folderID);
    else
      status_[folderID] = text;
  }
  update();
}

std::string Engine::Status(const std::string& folderID) {
  std::lock_guard lk(mu_);
  if (auto it = status_.find(folderID); it != status_.end()) return it->second;
  if (auto it = folders_.find(folderID); it != folders_.end()) {
    auto p = it->second->Problem();
    if (!p.empty()) return p;
  }
  // A linked peer counts as caught up with only once its announced
  // generation has been pulled: until then its files may still be missing
  // here (a folder just joined has none yet).
  std::vector<std::string> having;
  bool linked = false;
  std::string behind;
  for (auto& [id, ps] : peers_) {
    if (!ps->state) continue;
    for (auto& f : ps->state->Folders) {
      if (f.ID != folderID) continue;
      having.push_back(id);
      if (links_.count(id)) {
        linked = true;
        auto s = ps->synced.find(folderID);
        if (behind.empty() && (s == ps->synced.end() ? 0 : s->second) != f.Gen) behind = id;
      }
      break;
    }
  }
  if (having.empty()) return "Not on any other computer yet";
  if (!behind.empty()) return "Syncing with " + deviceNameLocked(behind);
  if (linked) return "Up to date";
  std::sort(having.begin(), having.end());
  return "Waiting to reach " + deviceNameLocked(having.front());
}

}  // namespace qm
