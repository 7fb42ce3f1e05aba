// Fuzz target for the device cache "peers.json": the input is the file's
// text, loaded by a new engine (Engine::NewEngine reads the cache and starts
// nothing) from a scratch data folder.
//
// Whatever the file says, the engine must keep only devices whose ID matches
// their key, none of them online, and peer states only for those devices and
// within the bounds on a received state. The cache the engine then saves must
// load back into the same devices and states.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/sync/engine.h"
#include "fuzz/support.h"
#include "platform/base/file.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "peers_fuzz: %s\n", what);
  std::abort();
}

struct Loaded {
  std::map<std::string, std::string> devices;  // ID -> device JSON
  std::map<std::string, std::string> states;   // ID -> encoded state
  bool operator==(const Loaded&) const = default;
};

// The IDs the file keeps states under, when it parses at all.
std::set<std::string> stateKeys(std::string_view text) {
  std::set<std::string> out;
  auto j = parseJson(text);
  if (!j || !j->is_object()) return out;
  if (auto it = j->find("states"); it != j->end() && it->is_object())
    for (const auto& [id, v] : it->items()) out.insert(id);
  return out;
}

Loaded load(std::shared_ptr<Engine>& e, const std::set<std::string>& keys) {
  EngineOptions o;
  o.DataDir = scratchDir("peers-fuzz");
  e = Engine::NewEngine(o);
  Loaded out;
  for (const auto& d : e->Devices()) {
    if (!deviceValid(d)) broken("a device whose ID does not match its key was kept");
    if (d.Online) broken("a cached device is online");
    if (out.devices.count(d.ID)) broken("a device was kept twice");
    out.devices[d.ID] = d.toJson().dump();
  }
  for (const auto& id : keys) {
    auto v = e->peerView(id);
    if (!v || !v->state) continue;
    if (!out.devices.count(id)) broken("a state was kept for an unknown device");
    PeerState again = *v->state;
    if (!limitPeerState(again) || !(again == *v->state)) broken("a kept state breaks the bounds");
    out.states[id] = encodePeerState(*v->state);
  }
  return out;
}

void check(std::string_view text) {
  std::string path = scratchDir("peers-fuzz") + "/peers.json";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) broken("cannot write the cache file");
  }
  auto keys = stateKeys(text);
  std::shared_ptr<Engine> e;
  Loaded first = load(e, keys);
  e->saveCacheNow();
  e.reset();
  Loaded second = load(e, keys);
  if (!(first == second)) broken("the saved cache loads back different");
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  qm::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
