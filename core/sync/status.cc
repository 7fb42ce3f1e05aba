// The engine's reports to the view model: its folders, the folders other
// devices offer, each device's connection status and the network facts.
#include "core/sync/status.h"

#include <algorithm>

#include "core/folder/folder.h"
#include "core/sync/engine.h"

namespace qm {

namespace {

std::string lowerASCII(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which bytes of UTF-8 text can
  // be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The keys must stay in step with fromJson. An empty "rel" and a zero "bytes" are left out, while
// "gen" is written even when it is 0.
void NetFolder::putJson(OJson& j) const {
  j["id"] = Info.ID;
  j["label"] = Info.Label;
  putIfNonEmpty(j, "rel", Info.Rel);
  j["gen"] = Info.Gen;
  putIfNonZero(j, "bytes", Info.Bytes);
  j["from"] = From;
  j["from_id"] = FromID;
  j["reachable"] = Reachable;
}

NetFolder NetFolder::fromJson(const Json& j) {
  NetFolder f;
  f.Info.ID = jget<std::string>(j, "id");
  f.Info.Label = jget<std::string>(j, "label");
  f.Info.Rel = jget<std::string>(j, "rel");
  f.Info.Gen = jget<int64_t>(j, "gen");
  f.Info.Bytes = jget<int64_t>(j, "bytes");
  f.From = jget<std::string>(j, "from");
  f.FromID = jget<std::string>(j, "from_id");
  f.Reachable = jget<bool>(j, "reachable");
  return f;
}

// Optional facts are left out when empty or zero; the first four keys are present in every record.
OJson PeerStatus::toJson() const {
  OJson j = OJson::object();
  j["id"] = ID;
  j["name"] = Name;
  j["state"] = State;
  j["text"] = Text;
  putIfNonEmpty(j, "via", Via);
  putIfNonEmpty(j, "path", Path);
  putIfNonZero(j, "last_seen", LastSeen);
  putIfNonEmpty(j, "detail", Detail);
  putIfNonEmpty(j, "platform", Platform);
  return j;
}

PeerStatus PeerStatus::fromJson(const Json& j) {
  PeerStatus p;
  p.ID = jget<std::string>(j, "id");
  p.Name = jget<std::string>(j, "name");
  p.State = jget<std::string>(j, "state");
  p.Text = jget<std::string>(j, "text");
  p.Via = jget<std::string>(j, "via");
  p.Path = jget<std::string>(j, "path");
  p.LastSeen = jget<int64_t>(j, "last_seen");
  p.Detail = jget<std::string>(j, "detail");
  p.Platform = jget<std::string>(j, "platform");
  return p;
}

std::vector<std::shared_ptr<FolderState>> Engine::Folders() {
  std::vector<std::pair<std::string, std::shared_ptr<FolderState>>> keyed;
  {
    std::lock_guard lk(mu_);
    keyed.reserve(folders_.size());
    // The lowered label is computed once per folder and kept as the sort key, which lets the sort
    // run after the lock is released.
    for (auto& [_, f] : folders_) keyed.emplace_back(lowerASCII(f->folder().Label), f);
  }
  // folders_ is ordered by ID, so equal labels keep one order from call to call.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<FolderState>> out;
  out.reserve(keyed.size());
  for (auto& [_, f] : keyed) out.push_back(std::move(f));
  return out;
}

// Lists each folder once, however many peers offer it, and leaves out those this device already
// has. The first peer met supplies the entry until a linked one takes it over.
std::vector<NetFolder> Engine::NetworkFolders() {
  std::vector<NetFolder> out;
  {
    std::lock_guard lk(mu_);
    // The indexes hold because out only grows or is overwritten in place while at is in use;
    // sorting comes afterwards.
    std::map<std::string, size_t> at;  // folder ID -> index in out
    for (auto& [id, ps] : peers_) {
      // Skips peers that have announced nothing, peers no longer among the devices, and this
      // device itself.
      if (!ps->state || !devices_.count(id) || id == id_->ID) continue;
      bool linked = links_.count(id) > 0;
      for (const auto& fi : ps->state->Folders) {
        if (folders_.count(fi.ID)) continue;
        auto it = at.find(fi.ID);
        if (it != at.end()) {
          // A linked peer can be pulled from now; an unlinked one cannot.
          if (!out[it->second].Reachable && linked)
            out[it->second] = NetFolder{fi, deviceNameLocked(id), id, true};
          continue;
        }
        at[fi.ID] = out.size();
        out.push_back(NetFolder{fi, deviceNameLocked(id), id, linked});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const NetFolder& a, const NetFolder& b) {
    return lowerASCII(a.Info.Label) < lowerASCII(b.Info.Label);
  });
  return out;
}

// Unlike NetworkFolders, this keeps folders that are also here and names every announcing peer.
// Two devices with the same name make it appear twice.
std::map<std::string, std::vector<std::string>> Engine::announcedFolders() {
  std::map<std::string, std::vector<std::string>> out;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, ps] : peers_) {
      if (!ps->state) continue;
      std::string name = deviceNameLocked(id);
      for (const auto& fi : ps->state->Folders) out[fi.ID].push_back(name);
    }
  }
  for (auto& [_, names] : out) std::sort(names.begin(), names.end());
  return out;
}

// Gives one record per device, in the order of Devices(). The first match decides: this device,
// then a link, then reachable but backing off, then reachable, else offline.
std::vector<PeerStatus> Engine::PeerStatuses() {
  std::vector<PeerStatus> out;
  auto devs = Devices();
  out.reserve(devs.size());
  bool stopped;
  {
    std::lock_guard lk(mu_);
    stopped = stopped_;
  }
  // Read once: both are set at Start and only closed (never reset) by Stop.
  auto conn = stopped ? nullptr : conn_;
  lanNet* lan = stopped ? nullptr : lan_.get();
  for (const auto& d : devs) {
    PeerStatus p;
    p.ID = d.ID;
    p.Name = d.Name;
    p.LastSeen = d.LastSeen;
    p.Platform = d.Platform;
    // Changes the record's own copy: "android" becomes "android-phone", and other platforms pass
    // through unchanged.
    if (p.Platform == "android" || p.Platform == "ios") p.Platform += "-phone";
    if (d.ID == id_->ID) {
      p.State = "this";
      p.Text = "This computer";
      out.push_back(std::move(p));
      continue;
    }
    // The engine lock (inside link) and the connector's lock are taken one
    // after the other, never nested.
    if (auto li = link(d.ID)) {
      qm::Path path = li->link->Path();
      p.Path = path.String();
      if (path.Kind == "lan") {
        p.State = "lan";
        p.Text = "Connected on this network";
      } else if (path.Kind == "direct") {
        p.State = "direct";
        p.Text = "Connected directly";
      } else if (path.Kind == "relay" && path.viaService()) {
        p.State = "relay";
        p.Via = "Quillmere relay";
        p.Text = "Connected through the Quillmere relay";
      } else {
        // Takes every remaining kind of path, and names the relaying device from path.Via.
        p.State = "relay";
        p.Via = deviceName(path.Via);
        p.Text = "Connected through " + p.Via;
      }
      out.push_back(std::move(p));
      continue;
    }
    // Online counts only while there is a connector to act on it; a known LAN address is enough by
    // itself.
    bool reachable = (conn && d.Online) || (lan && !lan->lanAddr(d.ID).empty());
    std::optional<ConnectorPeer> rec;
    if (reachable && conn) rec = conn->peerRecord(d.ID);
    // No connector, no record, or a record that is not backing off all lead to "connecting" below.
    if (reachable && rec && rec->BackingOff) {
      p.State = "waiting";
      p.Text = "Waiting to reach " + deviceName(d.ID);
      p.Detail = rec->LastError;
    } else if (reachable) {
      p.State = "connecting";
      p.Text = "Connecting";
    } else {
      p.State = "offline";
      p.Text = "Offline";
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Both a stopped engine and one without a UDP layer give nullopt. mu_ is released before the layer
// is asked for its facts.
std::optional<UDPFacts> Engine::udpFacts() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return std::nullopt;
  }
  if (!udp_) return std::nullopt;
  return udp_->facts();
}

// 0 stands for a stopped engine as well as for one without a LAN layer.
int Engine::tcpPort() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return 0;
  }
  return lan_ ? lan_->port() : 0;
}

}  // namespace qm
