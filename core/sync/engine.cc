/*
 * Runs the engine's life cycle and keeps its tables of devices, peers, links and folders.
 * NewEngine fills the device table from the cache, Start brings up folders, then LAN, UDP and the
 * connector, and Stop takes them down in an order that lets running pulls finish before anything
 * is saved. Methods that change state mostly follow one pattern: edit the tables under mu_, copy
 * out what must be closed or called, release the lock, then act and call update. The device list
 * decides whom the engine trusts, serves and accepts signals from.
 */
#include "core/sync/engine.h"

#include <algorithm>
#include <cctype>
#include <locale.h>
#include <wctype.h>

#include <climits>
#include <filesystem>
#include <unistd.h>

#include "core/config/home.h"
#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/trash.h"
#include "platform/base/file.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"

namespace qm {

namespace {

constexpr int kDefaultUDPPort = 47782;

// Public STUN servers; a setting (EngineOptions::STUNServers) overrides them.
const std::vector<std::string> kDefaultSTUN = {
    "stun.cloudflare.com:3478",
    "stun.l.google.com:19302",
    "stun1.l.google.com:19302",
};

// Works byte by byte. The cast is needed because std::tolower is undefined for negative values,
// which a signed char gives for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool deviceValid(const Device& d) {
  if (d.ID.empty() || d.Pub.empty()) return false;
  auto pub = ParsePub(d.Pub);
  if (!pub) return false;
  // Deriving the ID again ties it to the key: an entry that pairs a known ID with another key
  // fails here and never enters the device table.
  return DeviceIDFromPub(*pub) == d.ID;
}

// The ID, name and key are written even when empty, the other fields only when set. Online goes
// into the cache too, but loadCache clears it, since a stored value says nothing about now.
OJson Device::toJson() const {
  OJson j;
  j["id"] = ID;
  j["name"] = Name;
  j["pub"] = Pub;
  putIfNonEmpty(j, "platform", Platform);
  putIfNonZero(j, "created", Created);
  putIfNonZero(j, "last_seen", LastSeen);
  putIfTrue(j, "online", Online);
  putIfTrue(j, "same_network", SameNetwork);
  return j;
}

// An integer key; a float or a number beyond int64 reads as zero (converting
// a huge float would be undefined behaviour).
static int64_t jint64(const Json& j, const char* key) {
  auto it = j.is_object() ? j.find(key) : j.end();
  if (it == j.end()) return 0;
  // Unsigned is tested first because is_number_integer is also true for unsigned numbers, and
  // reading a large one as int64 would wrap: 9223372036854775808 gives 0 here, not a negative
  // time.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Only reads the fields; callers must run deviceValid before they rely on the ID or key.
Device Device::fromJson(const Json& j) {
  Device d;
  d.ID = jget<std::string>(j, "id");
  d.Name = jget<std::string>(j, "name");
  d.Pub = jget<std::string>(j, "pub");
  d.Platform = jget<std::string>(j, "platform");
  d.Created = jint64(j, "created");
  d.LastSeen = jint64(j, "last_seen");
  d.Online = jget<bool>(j, "online");
  d.SameNetwork = jget<bool>(j, "same_network");
  return d;
}

// A port of 0 means "use the default", while a negative one is kept and makes Start skip that
// layer: UDPPort 0 becomes 47782, -1 stays -1. An empty STUN list counts as unset, so it cannot be
// used to turn STUN off.
Engine::Engine(EngineOptions opt) : opt_(std::move(opt)) {
  if (opt_.LANPort == 0) opt_.LANPort = kDefaultLANPort;
  if (opt_.BeaconPort == 0) opt_.BeaconPort = kDefaultBeaconPort;
  if (opt_.UDPPort == 0) opt_.UDPPort = kDefaultUDPPort;
  if (!opt_.STUNServers || opt_.STUNServers->empty()) opt_.STUNServers = kDefaultSTUN;
  id_ = opt_.Identity;
  cfg_ = opt_.Config;
  onUpdate_ = opt_.OnUpdate;
}

std::shared_ptr<Engine> Engine::NewEngine(EngineOptions opt) {
  // The constructor is private, so make_shared cannot reach it. The engine must be owned by a
  // shared_ptr before startFolder, trustFunc or scheduleSave call weak_from_this.
  std::shared_ptr<Engine> e(new Engine(std::move(opt)));
  e->loadCache();
  return e;
}

// Covers an engine dropped without Stop: tasks such as the trash pruner hold a bare this, so they
// must end before the members go. Saving folders and the cache is left to Stop.
Engine::~Engine() {
  stopCh_.fire();
  tasks_.stopAndJoin();
}

TrustFunc Engine::trustFunc() {
  // A weak pointer, so a layer holding the callback does not keep the engine alive; once the
  // engine is gone, every key is refused.
  std::weak_ptr<Engine> weak = weak_from_this();
  return [weak](const std::string& id, const crypto::Ed25519Pub& pub) {
    auto e = weak.lock();
    return e && e->trust(id, PubString(pub));
  };
}

void Engine::update() {
  if (!onUpdate_) return;
  // exchange returns the old value: true means a queued task has not begun yet and will cover this
  // change too.
  if (updateQueued_->exchange(true)) return;
  if (!tasks_.spawn("update", [queued = updateQueued_, fn = onUpdate_] {
        // Cleared before fn runs, so a change made while fn is reading state queues another run.
        // Clearing it afterwards would lose that change. If the task cannot be spawned, the flag
        // is reset below, or later updates would be dropped for good.
        queued->store(false);
        fn();
      }))
    updateQueued_->store(false);
}

qm::Status Engine::Start() {
  std::vector<Folder> fs;
  {
    std::lock_guard lk(mu_);
    // Copied because startFolder takes mu_ itself, and a std::mutex must not be locked twice by
    // one thread.
    fs = cfg_->Folders;
  }
  for (const auto& f : fs) startFolder(f);
  if (opt_.LANPort > 0) {
    LanOptions lo;
    lo.LANPort = opt_.LANPort;
    lo.BeaconPort = opt_.BeaconPort;
    lo.LANHost = opt_.LANHost;
    lo.AnyPorts = opt_.AnyPorts;
    lo.NoLANBeacons = opt_.NoLANBeacons;
    lo.ForceRelayOnly = opt_.ForceRelayOnly;
    lo.beaconTargets = beaconTargets;
    auto l = startLAN(*this, lo);
    // A LAN failure ends Start with an error, whereas a UDP failure below is only logged and the
    // engine goes on without direct connections.
    if (!l) return fail(l.error());
    lan_ = std::move(*l);
  }
  if (startUDP && opt_.UDPPort > 0) {
    auto u = startUDP(*this);
    if (!u)
      log::info("direct connections unavailable: {}", u.error().message());
    else
      udp_ = *u;
  }
  // Started after LAN and UDP, because the connector asks the engine for both when it dials.
  if (startConnector) conn_ = startConnector(*this);
  tasks_.spawn("trash-pruner", [this] { pruneLoop(); });
  return ok();
}

void Engine::pruneLoop() {
  for (;;) {
    pruneTrash(opt_.DataDir);
    // Waits on the stop signal instead of sleeping, so Stop and the destructor need not sit out a
    // whole period when they join this task.
    if (stopCh_.waitFor(timings.prunePeriod)) return;
  }
}

void Engine::Stop() {
  std::vector<LinkInfoPtr> ls;
  std::vector<std::shared_ptr<FolderState>> fs;
  std::vector<std::shared_ptr<peerState>> ps;
  {
    std::lock_guard lk(mu_);
    // Makes a second call return at once; udpLayer also checks the flag and gives out no layer
    // from here on.
    if (stopped_) return;
    stopped_ = true;
    stopCh_.fire();
    for (auto& [_, f] : folders_) fs.push_back(f);
    for (auto& [_, li] : links_) ls.push_back(li);
    for (auto& [_, p] : peers_) ps.push_back(p);
  }
  // Links first: pulls and serving end with them. Then every task is joined
  // (a pull commits what it fully received, before the indexes are saved),
  // and only then do the folders stop; none of it runs under mu.
  for (auto& li : ls) li->link->Close();
  // The connector goes before the layers it dials through.
  if (conn_) conn_->stop();
  if (lan_) lan_->close();
  if (udp_) udp_->close();
  std::shared_ptr<Hub> hub;
  {
    std::lock_guard lk(mu_);
    hub = hub_;
    // Back under mu_, which guards the peer records; a retry left armed could start work during
    // the shutdown.
    for (auto& p : ps) p->retry.cancel();
  }
  if (hub) hub->Close();
  {
    std::lock_guard lk(saveMu_);
    saveTimer_.cancel();
  }
  tasks_.stopAndJoin();
  for (auto& f : fs) {
    f->stop();
    f->save();
  }
  // Called directly, since the save timer is cancelled and the tasks are joined by now; it also
  // covers a save that was still waiting on the timer.
  saveCacheNow();
}

std::string Engine::ID() const { return id_->ID; }

bool Engine::isStopped() {
  std::lock_guard lk(mu_);
  return stopped_;
}

std::string Engine::accountTag() {
  std::lock_guard lk(mu_);
  // The qm:: is needed: inside the class the plain name finds this member, not the free function.
  return qm::accountTag(cfg_->Account ? cfg_->Account->ID : "");
}

bool Engine::knowsDevice(const std::string& id) {
  std::lock_guard lk(mu_);
  return devices_.count(id) > 0;
}

bool Engine::hasDirectLink(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = links_.find(id);
  // Only a rank above 2 counts as direct; a link of rank 2 or lower gives false, just as having no
  // link does.
  return it != links_.end() && it->second->link->Path().rank() > 2;
}

// Refuses everyone once this device is removed, and refuses its own ID even though the list may
// contain it. The key is compared as text, so pub must be encoded the way the list has it;
// trustFunc uses PubString for that.
bool Engine::trust(const std::string& deviceID, const std::string& pub) {
  std::lock_guard lk(mu_);
  if (cfg_->Removed) return false;
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return false;
  if (deviceID == id_->ID) return false;
  return it->second.Pub == pub;
}

// Replaces the whole list: a device missing from it loses its link and its peer record. The old
// list stays in devices_ until the end of the locked block, because links and online states are
// compared against it.
void Engine::SetDevices(const std::vector<Device>& list) {
  std::vector<LinkInfoPtr> toClose;
  std::vector<std::string> toReset;
  {
    std::lock_guard lk(mu_);
    std::map<std::string, Device> next;
    // Invalid entries are dropped silently, and of two entries with one ID the later wins.
    for (const auto& d : list)
      if (deviceValid(d)) next[d.ID] = d;
    for (auto& [id, li] : links_) {
      auto n = next.find(id);
      auto o = devices_.find(id);
      // A changed key closes the link as well: it was made with the old key, which trust no longer
      // accepts.
      if (n == next.end() || o == devices_.end() || n->second.Pub != o->second.Pub)
        toClose.push_back(li);
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (!next.count(it->first)) {
        // Cancelled before the record is erased, so no retry stays armed for a device that has
        // left.
        it->second->retry.cancel();
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [id, d] : next) {
      auto o = devices_.find(id);
      bool wasOnline = o != devices_.end() && o->second.Online;
      bool wasSame = o != devices_.end() && o->second.SameNetwork;
      // Back-off is reset only on a change for the better: offline to online, or an online device
      // newly on the same network. A device that was already online there keeps its back-off, so
      // repeated lists do not cause constant redialling.
      if ((d.Online && !wasOnline) || (d.Online && d.SameNetwork && !wasSame)) toReset.push_back(id);
    }
    devices_ = std::move(next);
  }
  if (conn_)
    for (auto& id : toReset) conn_->resetBackoff(id);
  for (auto& li : toClose) {
    log::info("closing link to {}: no longer on the account", li->link->Peer());
    li->link->Close();
  }
  scheduleSave();
  pokeConnector();
  update();
}

std::vector<Device> Engine::Devices() {
  std::vector<Device> out;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, d] : devices_) out.push_back(d);
  }
  // The copy comes out of the map in ID order and the sort is stable, so "PC" and "pc" stay in ID
  // order and the list does not jump between calls.
  std::stable_sort(out.begin(), out.end(),
                   [](const Device& a, const Device& b) { return lower(a.Name) < lower(b.Name); });
  return out;
}

std::string Engine::deviceName(const std::string& deviceID) {
  std::lock_guard lk(mu_);
  return deviceNameLocked(deviceID);
}

// The caller must hold mu_. The listed name comes first, then the one the peer last announced,
// then a fixed text, so the result is never empty.
std::string Engine::deviceNameLocked(const std::string& deviceID) {
  auto it = devices_.find(deviceID);
  if (it != devices_.end() && !it->second.Name.empty()) return it->second.Name;
  auto p = peers_.find(deviceID);
  if (p != peers_.end() && p->second->state && !p->second->state->Name.empty())
    return p->second->state->Name;
  return "another device";
}

void Engine::startFolder(const Folder& f) {
  std::weak_ptr<Engine> weak = weak_from_this();
  FolderRecord rec{f.ID, f.Label, f.Path, f.Rel, f.OnRequest};
  // The change callback holds the engine weakly: the engine owns the folder, and a strong pointer
  // back would keep both alive forever.
  auto fs = newFolderState(opt_.DataDir, id_->ID,
                           [weak] {
                             if (auto e = weak.lock()) {
                               e->kickAll();
                               e->update();
                             }
                           },
                           rec, [&] {
                             FolderOptions o;
                             if (folderOptions) folderOptions(o);
                             return o;
                           }());
  {
    std::lock_guard lk(mu_);
    // Entered before start, so the folder can already be found by ID when its work begins.
    folders_[f.ID] = fs;
  }
  fs->start();
}

qm::Status Engine::AddFolder(const std::string& id, const std::string& label, const std::string& path,
                         const std::string& rel, bool onRequest) {
  if (HasFolder(id)) return fail("That folder is already synced on this device.");
  if (auto c = pathConflict(path); !c.empty()) return fail(c);
  // A path starting with "source:" is not made as a directory.
  if (!path.starts_with("source:")) QM_TRY(makeDirs(path));
  Folder f;
  f.ID = id;
  f.Label = label;
  f.Path = path;
  f.Rel = rel;
  f.OnRequest = onRequest;
  Result<void> saved;
  {
    std::lock_guard lk(mu_);
    cfg_->Folders.push_back(f);
    saved = cfg_->save();
    // Forgets what was pulled under this ID before. With an old record of generation 7 and a peer
    // announcing 7, Status would call the new, still empty folder up to date.
    for (auto& [_, p] : peers_) p->synced.erase(id);
  }
  if (!saved) return saved;
  startFolder(f);
  kickAll();
  update();
  evalAll();
  return ok();
}

bool Engine::HasFolder(const std::string& id) {
  std::lock_guard lk(mu_);
  return folders_.count(id) > 0;
}

// Returns a message for the user, or an empty string when the path is free. Paths are compared
// cleaned and case-folded, so spellings that differ only in case conflict.
std::string Engine::pathConflict(const std::string& path) {
  std::string np = cleanPath(path);
  std::string npl = foldCase(np);
  std::vector<std::pair<std::string, std::string>> fs;  // label, path
  {
    std::lock_guard lk(mu_);
    for (auto& [_, f] : folders_) fs.push_back({f->folder().Label, f->folder().Path});
  }
  // Sorted by label so that, with several conflicts, the one reported does not depend on folder
  // IDs.
  std::stable_sort(fs.begin(), fs.end(),
                   [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  for (auto& [label, fp] : fs) {
    std::string cp = foldCase(cleanPath(fp));
    if (cp == npl) return "That folder is already synced as \"" + label + "\".";
    // The added slash keeps siblings apart: "/home/ab" is not inside "/home/a", but "/home/a/x"
    // is. The root needs its own test, because "/" plus a slash gives "//", which no cleaned path
    // starts with.
    if (npl.starts_with(cp + "/") || (cp == "/" && npl != "/"))
      return "That folder is inside \"" + label + "\", which is already synced.";
    if (cp.starts_with(npl + "/") || (npl == "/" && cp != "/"))
      return "That folder contains \"" + label + "\", which is already synced.";
  }
  return "";
}

// Also works for an ID that is not running: its settings entry, status and index files are still
// cleared. The synced directory itself is not touched here.
void Engine::RemoveFolder(const std::string& id) {
  std::shared_ptr<FolderState> f;
  {
    std::lock_guard lk(mu_);
    auto it = folders_.find(id);
    if (it != folders_.end()) {
      f = it->second;
      // Marked before it leaves the table, because others may still hold the shared pointer that
      // folder or servedFolder gave them.
      f->setRemoved();
      folders_.erase(it);
    }
    auto& v = cfg_->Folders;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Folder& x) { return x.ID == id; }), v.end());
    // The folder is gone from this run either way; the next save writes it.
    if (auto sv = cfg_->save(); !sv) log::warn("[{}] removed, but the settings could not be saved: {}", id, sv.error().message());
    status_.erase(id);
  }
  if (f) f->stop();
  std::string dir = joinPath(opt_.DataDir, "index");
  // Done after the folder has stopped. For the ID "abc" this deletes abc.json, abc.root and
  // abc.local.json; the result is ignored, so a missing file does no harm.
  for (const char* suf : {".json", ".root", ".local.json"}) ::unlink(joinPath(dir, id + suf).c_str());
  kickAll();
  update();
}

void Engine::markRemoved() {
  std::vector<LinkInfoPtr> ls;
  {
    std::lock_guard lk(mu_);
    if (cfg_->Removed) return;
    // From here trust and servedFolder refuse every peer, even before the links below are closed.
    cfg_->Removed = true;
    // Removal holds for this run even unsaved; the account session repeats it at the next start.
    if (auto sv = cfg_->save(); !sv) log::warn("removed from the account, but the settings could not be saved: {}", sv.error().message());
    for (auto& [_, li] : links_) ls.push_back(li);
  }
  for (auto& li : ls) li->link->Close();
  log::info("this device was removed from the account");
  update();
}

void Engine::setHub(std::shared_ptr<Hub> hub) {
  {
    std::lock_guard lk(mu_);
    hub_ = std::move(hub);
  }
  // The connector is woken because a hub appearing or going changes which paths it can use.
  pokeConnector();
  update();
}

std::shared_ptr<Hub> Engine::getHub() {
  std::lock_guard lk(mu_);
  return hub_;
}

void Engine::setSignalHandler(SignalHandler h) {
  std::lock_guard lk(mu_);
  signalHandler_ = std::move(h);
}

void Engine::onSignal(const std::string& from, const std::string& data) {
  SignalHandler h;
  {
    std::lock_guard lk(mu_);
    if (!signalHandler_ || !devices_.count(from)) return;
    // Copied so that it runs without mu_ and may call back into the engine. A handler replaced
    // meanwhile can still get this one signal.
    h = signalHandler_;
  }
  h(from, data);
}

std::shared_ptr<FolderState> Engine::folder(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = folders_.find(id);
  return it == folders_.end() ? nullptr : it->second;
}

size_t Engine::folderCount() {
  std::lock_guard lk(mu_);
  return folders_.size();
}

std::map<std::string, LinkPtr> Engine::links() {
  std::map<std::string, LinkPtr> out;
  std::lock_guard lk(mu_);
  for (auto& [peer, li] : links_) out.emplace(peer, li->link);
  return out;
}

std::optional<PeerView> Engine::peerView(const std::string& deviceID) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(deviceID);
  if (it == peers_.end() || !it->second) return std::nullopt;
  return PeerView{it->second->synced, it->second->fails, it->second->state};
}

std::shared_ptr<FolderState> Engine::servedFolder(const std::string& peer, const std::string& folderID) {
  std::lock_guard lk(mu_);
  // A device that left the account (or this one, removed) is served
  // nothing even while its link is still being closed.
  if (cfg_->Removed || !devices_.count(peer)) return nullptr;
  auto it = folders_.find(folderID);
  return it == folders_.end() ? nullptr : it->second;
}

bool Engine::isRemoved() {
  std::lock_guard lk(mu_);
  return cfg_->Removed;
}

void Engine::forgetLinkForTest(const std::string& deviceID) {
  std::lock_guard lk(mu_);
  links_.erase(deviceID);
}

void Engine::setConnector(std::shared_ptr<ConnectorSeam> c) { conn_ = std::move(c); }

void Engine::pokeConnector() {
  if (conn_) conn_->poke();
}

// Gives nothing once Stop has begun, though udp_ itself stays set; a caller that already has the
// pointer keeps the layer object alive.
std::shared_ptr<Layer> Engine::udpLayer() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return nullptr;
  }
  return udp_;
}

std::string Engine::lastQUICWithin(const std::string& deviceID, Duration within) {
  std::lock_guard lk(mu_);
  auto p = peers_.find(deviceID);
  // A default linkEnded means that no link to this peer has ended yet.
  if (p == peers_.end() || p->second->lastQUIC.empty() || p->second->linkEnded == TimePoint{}) return "";
  // The limit itself is too old: with 30 seconds, an end 29 seconds ago gives the address and one
  // exactly 30 seconds ago gives nothing.
  if (Clock::now() - p->second->linkEnded >= within) return "";
  return p->second->lastQUIC;
}

}  // namespace qm
