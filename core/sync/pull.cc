// Pull scheduling: which folders to fetch from which peer, and when.
#include "core/sync/engine.h"

namespace qm {

void Engine::evalAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    for (auto& [id, _] : peers) ids.push_back(id);
  }
  for (auto& id : ids) evalPeer(id);
}

void Engine::evalPeer(const std::string& peer) {
  if (evalHook) evalHook(peer);
}

}  // namespace qm
