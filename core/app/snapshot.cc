/*
 * Gathers the record the window shows and converts it to and from JSON. App::Snapshot copies the
 * configuration first, then the sign-in state and the session pointer under mu, then asks the
 * engine for folders, offers, peers and network facts. The toJson and fromJson functions form
 * pairs that must agree on their key names, because a key the reader does not find silently
 * becomes zero. App::recoveredCount keeps its last result in bin_ under binMu_, so repeated polls
 * seldom list the bins.
 */
#include "core/app/snapshot.h"

#include <sys/stat.h>

#include "core/app/app.h"
#include "core/config/home.h"
#include "core/folder/folder.h"
#include "core/folder/trash.h"

namespace qm {

namespace {

// A missing key, a value that is not an array and a j that is not an object give an empty vector
// instead of an error, so a crafted snapshot may leave whole lists out. Elements keep their order.
template <class T>
std::vector<T> arrayOf(const Json& j, const char* key) {
  std::vector<T> out;
  auto it = j.is_object() ? j.find(key) : j.end();
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) out.push_back(T::fromJson(e));
  return out;
}

}  // namespace

// Config leaves Updates empty when its file has no such key, so the empty string also comes out as
// "tell".
std::string updatesShown(const std::string& setting) {
  return setting == "auto" || setting == "off" ? setting : "tell";
}

OJson FolderView::toJson() const {
  OJson j = OJson::object();
  j["id"] = ID;
  j["label"] = Label;
  j["path"] = Path;
  j["status"] = Status;
  j["files"] = Files;
  j["bytes"] = Bytes;
  // fromJson accepts only an array here, so the null reads back as an empty vector and the round
  // trip holds.
  j["on_devices"] = OnDevices.empty() ? OJson(nullptr) : OJson(OnDevices);
  putIfTrue(j, "missing", Missing);
  putIfTrue(j, "on_request", OnRequest);
  j["here_files"] = HereFiles;
  j["here_bytes"] = HereBytes;
  putIfTrue(j, "source", Source);
  return j;
}

FolderView FolderView::fromJson(const Json& j) {
  FolderView f;
  f.ID = jget<std::string>(j, "id");
  f.Label = jget<std::string>(j, "label");
  f.Path = jget<std::string>(j, "path");
  f.Status = jget<std::string>(j, "status");
  f.Files = jget<int64_t>(j, "files");
  f.Bytes = jget<int64_t>(j, "bytes");
  // Entries that are not strings are skipped, since get<std::string> throws on another type: ["a",
  // 3, "b"] gives "a" and "b".
  if (auto it = j.find("on_devices"); it != j.end() && it->is_array())
    for (const auto& n : *it)
      if (n.is_string()) f.OnDevices.push_back(n.get<std::string>());
  f.Missing = jget<bool>(j, "missing");
  f.OnRequest = jget<bool>(j, "on_request");
  f.HereFiles = jget<int64_t>(j, "here_files");
  f.HereBytes = jget<int64_t>(j, "here_bytes");
  f.Source = jget<bool>(j, "source");
  return f;
}

OJson AvailableFolder::toJson() const {
  OJson j = OJson::object();
  // The folder's own keys go straight into j beside "suggested_path", giving one flat object.
  // fromJson relies on this and hands the same object to NetFolder::fromJson.
  Folder.putJson(j);
  j["suggested_path"] = SuggestedPath;
  return j;
}

AvailableFolder AvailableFolder::fromJson(const Json& j) {
  return AvailableFolder{NetFolder::fromJson(j), jget<std::string>(j, "suggested_path")};
}

OJson NetworkInfo::toJson() const {
  OJson j = OJson::object();
  putIfNonEmpty(j, "nat", NAT);
  putIfNonEmpty(j, "port_map", PortMap);
  putIfTrue(j, "nat64", NAT64);
  putIfNonZero(j, "udp_port", UDPPort);
  putIfNonZero(j, "tcp_port", TCPPort);
  return j;
}

NetworkInfo NetworkInfo::fromJson(const Json& j) {
  NetworkInfo n;
  n.NAT = jget<std::string>(j, "nat");
  n.PortMap = jget<std::string>(j, "port_map");
  n.NAT64 = jget<bool>(j, "nat64");
  n.UDPPort = jget<int>(j, "udp_port");
  n.TCPPort = jget<int>(j, "tcp_port");
  return n;
}

OJson Snapshot::toJson() const {
  OJson j = OJson::object();
  j["signed_in"] = SignedIn;
  j["removed"] = Removed;
  if (Account) j["account"] = Account->toJson();
  j["device_id"] = DeviceID;
  j["device_name"] = DeviceName;
  OJson prov = OJson::array();
  // A braced list made only of pairs that start with a string becomes a JSON object, not an array.
  for (const auto& p : Providers) prov.push_back(OJson{{"id", p.ID}, {"name", p.Name}});
  j["providers"] = std::move(prov);
  putIfNonEmpty(j, "signing_in", SigningIn);
  putIfNonEmpty(j, "sign_in_error", SignInError);
  OJson svc = OJson::object();
  svc["connected"] = Service.Connected;
  putIfNonEmpty(svc, "error", Service.Error);
  j["service"] = std::move(svc);
  OJson fs = OJson::array();
  for (const auto& f : Folders) fs.push_back(f.toJson());
  j["folders"] = std::move(fs);
  OJson av = OJson::array();
  for (const auto& a : Available) av.push_back(a.toJson());
  j["available"] = std::move(av);
  OJson ds = OJson::array();
  for (const auto& d : Devices) ds.push_back(d.toJson());
  j["devices"] = std::move(ds);
  j["recovered"] = Recovered;
  j["network"] = Network.toJson();
  j["updates"] = Updates;
  return j;
}

Snapshot Snapshot::fromJson(const Json& j) {
  Snapshot s;
  s.SignedIn = jget<bool>(j, "signed_in");
  s.Removed = jget<bool>(j, "removed");
  // An account that fails to decode is left absent and the rest is still read, unlike
  // Config::decode, where it fails the whole record.
  if (auto it = j.find("account"); it != j.end() && it->is_object())
    if (auto a = Account::fromJson(*it)) s.Account = *a;
  s.DeviceID = jget<std::string>(j, "device_id");
  s.DeviceName = jget<std::string>(j, "device_name");
  if (auto it = j.find("providers"); it != j.end() && it->is_array())
    for (const auto& p : *it) s.Providers.push_back({jget<std::string>(p, "id"), jget<std::string>(p, "name")});
  s.SigningIn = jget<std::string>(j, "signing_in");
  s.SignInError = jget<std::string>(j, "sign_in_error");
  if (auto it = j.find("service"); it != j.end() && it->is_object())
    s.Service = {jget<bool>(*it, "connected"), jget<std::string>(*it, "error")};
  s.Folders = arrayOf<FolderView>(j, "folders");
  s.Available = arrayOf<AvailableFolder>(j, "available");
  s.Devices = arrayOf<PeerStatus>(j, "devices");
  s.Recovered = jget<int64_t>(j, "recovered");
  if (auto it = j.find("network"); it != j.end()) s.Network = NetworkInfo::fromJson(*it);
  s.Updates = jget<std::string>(j, "updates");
  return s;
}

// No lock is held from one step to the next, so the record may mix states a
// few milliseconds apart; the window polls again.
Snapshot App::Snapshot() {
  // Inside App the plain name Snapshot finds this method, so the type needs its namespace.
  qm::Snapshot s;
  // These fields are copied in one call, so SignedIn agrees with the Account and Removed it is
  // derived from.
  eng_->withConfig([&](Config& c) {
    s.SignedIn = c.signedIn();
    s.Removed = c.Removed;
    s.Account = c.Account;
    s.DeviceName = c.Name;
    s.Updates = updatesShown(c.Updates);
  });
  s.DeviceID = id_->ID;
  if (providers) s.Providers = providers();

  std::shared_ptr<ServiceSession> svc;
  {
    // The copied shared_ptr keeps the session alive after mu is released, so state() can be called
    // without holding mu.
    std::lock_guard lk(mu);
    s.SigningIn = signing_;
    s.SignInError = signErr_;
    svc = svc_;
  }
  if (svc) {
    auto [connected, err] = svc->state();
    s.Service = {connected, err};
  }

  // The name lists are moved out of this map in the loop, so an entry serves one folder only; a
  // second lookup of the same ID would find an empty list.
  auto announced = eng_->announcedFolders();
  for (const auto& f : eng_->Folders()) {
    const FolderRecord& rec = f->folder();
    FolderView v;
    v.ID = rec.ID;
    v.Label = rec.Label;
    v.Path = rec.Path;
    v.Status = eng_->Status(rec.ID);
    if (auto it = announced.find(rec.ID); it != announced.end()) v.OnDevices = std::move(it->second);
    v.OnRequest = rec.OnRequest;
    // The folder keeps its live counts per generation, so no pass over the
    // index is needed; only files held as "away" are looked up.
    FolderSummary sum = f->summary();
    v.Files = sum.liveFiles;
    v.Bytes = sum.liveBytes;
    int64_t awayFiles = 0, awayBytes = 0;
    {
      auto lk = f->lock();
      v.Source = f->isSourceLocked();
      for (const auto& rel : f->awayLocked()) {
        auto e = f->filesLocked().find(rel);
        // Files counts only live files, so an away path that has left the index, is deleted or is
        // a directory must not be subtracted from it.
        if (e == f->filesLocked().end() || e->second.Deleted || e->second.Dir) continue;
        awayFiles++;
        awayBytes += e->second.Size;
      }
    }
    // The totals were taken before the folder lock, so the away count may belong to a later state.
    // With 2 files and 3 away the result is 0, not -1.
    v.HereFiles = std::max<int64_t>(0, v.Files - awayFiles);
    v.HereBytes = std::max<int64_t>(0, v.Bytes - awayBytes);
    // A source folder has no directory path to look up. For the others stat follows symbolic
    // links, so a link to a directory counts as present, and the engine's status is replaced when
    // nothing is there. The call comes after the folder lock is released, so a slow disk does not
    // hold it.
    if (!v.Source) {
      struct stat st;
      if (::stat(rec.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        v.Missing = true;
        v.Status = "Folder not found";
      }
    }
    s.Folders.push_back(std::move(v));
  }

  for (auto& nf : eng_->NetworkFolders()) {
    // Must be computed before nf is moved into the list, because it reads the label and relative
    // path from nf.
    std::string suggested = defaultJoinPath(nf.Info.Label, nf.Info.Rel);
    s.Available.push_back({std::move(nf), std::move(suggested)});
  }
  s.Devices = eng_->PeerStatuses();
  s.Recovered = recoveredCount();

  if (auto u = eng_->udpFacts()) {
    s.Network.NAT = u->NAT;
    s.Network.NAT64 = u->NAT64;
    s.Network.UDPPort = u->UDPPort;
    s.Network.PortMap = u->PortMap;
  }
  s.Network.TCPPort = eng_->tcpPort();
  return s;
}

// This process counts every file it puts into a bin or prunes
// (trashChanges), and the App's own restores and deletions (binEpoch_); other
// processes are covered by the age limit. So an unchanged key means an
// unchanged count, and a local edit costs no listing.
int64_t App::recoveredCount() {
  // The key is read before the bins are listed. A change during the listing then makes the stored
  // key outdated and the next call lists again; read afterwards, the key would vouch for a count
  // that misses the change.
  uint64_t epoch = binEpoch_.load(), moved = trashChanges();
  auto now = Clock::now();
  {
    std::lock_guard lk(binMu_);
    if (bin_.valid && bin_.epoch == epoch && bin_.moved == moved && now - bin_.at < binReuse)
      return bin_.count;
  }
  // Listing runs without binMu_, so two callers may list at the same time. Either one stores its
  // count with the key it read itself, and the later store stays.
  auto n = static_cast<int64_t>(RecoveredCount(dataDir_));
  std::lock_guard lk(binMu_);
  bin_ = {true, epoch, moved, now, n};
  return n;
}

}  // namespace qm
