/*
 * Tracks which sessions are connected for each account and queues device lists, messages and
 * removals for them. An account enters the map with its first attach and leaves it with its last
 * detach, so a missing account means that nobody is connected here. One mutex guards the map, and
 * the helpers ending in Locked expect the caller to hold it. Calls that also concern other
 * instances hand a small JSON event to the publisher once the mutex is released; their Local
 * variants stop at this instance.
 */
#include "service/hub.h"

namespace qm::svc {

using OJson = nlohmann::ordered_json;

// Closing the queue first refuses further messages. The socket is held weakly, so a connection
// that is already gone is skipped. The abort is posted to the socket's own executor because
// deliverLocked calls this with the hub's mutex held, possibly from another session's thread.
void Peer::abort() {
  out.close();
  if (auto w = ws.lock()) asio::post(w->executor(), [w] { w->abort(); });
}

void Hub::deliverLocked(const std::shared_ptr<Peer>& p, std::string msg) {
  // A full queue means a slow reader: cut it. A closed one is already ending
  // and its writer is still sending what it holds ("removed" among it), so a
  // later push must not tear the socket down under it.
  if (!p->out.push(std::move(msg)) && !p->out.closed()) p->abort();
}

OJson Hub::viewLocked(const Account& a, const std::vector<DeviceRow>& rows, const std::string& ip) {
  OJson list = OJson::array();
  for (const auto& r : rows) {
    OJson d;
    d["id"] = r.id;
    d["name"] = r.name;
    d["pub"] = r.pub;
    if (!r.platform.empty()) d["platform"] = r.platform;
    if (r.created) d["created"] = r.created;
    auto it = a.peers.find(r.id);
    auto rit = a.remote.find(r.id);
    bool here = it != a.peers.end(), on = here || rit != a.remote.end();
    // An online device is shown as seen right now, whatever storage says. An offline one keeps its
    // stored time, and a time of 0 is left out.
    int64_t seen = on ? nowMs() : r.lastSeen;
    if (seen) d["last_seen"] = seen;
    if (on) d["online"] = true;
    // A session here wins over a reported one. The last branch only gives the reference something
    // to bind to, since the next check requires the device to be online.
    const std::string& theirs = here ? it->second->ip : on ? rit->second : ip;
    if (on && !ip.empty() && theirs == ip) d["same_network"] = true;
    list.push_back(std::move(d));
  }
  return list;
}

OJson Hub::view(const std::string& account, const std::vector<DeviceRow>& rows, const std::string& viewerIp) {
  std::lock_guard lock(mu_);
  // An account without sessions here is viewed through this empty one, so its rows are still
  // listed, as offline.
  static const Account empty;
  auto it = accounts_.find(account);
  return viewLocked(it == accounts_.end() ? empty : it->second, rows, viewerIp);
}

// The list is built anew for each session because same_network depends on the address of the one
// reading it.
void Hub::pushLocked(Account& a) {
  for (auto& [id, p] : a.peers) {
    OJson m;
    m["t"] = "devices";
    m["devices"] = viewLocked(a, a.rows, p->ip);
    deliverLocked(p, m.dump());
  }
}

void Hub::setPublisher(std::function<void(const nlohmann::json&)> publish) { publish_ = std::move(publish); }

void Hub::attach(const std::shared_ptr<Peer>& p, std::vector<DeviceRow> rows, RemotePresence remote) {
  std::lock_guard lock(mu_);
  auto& a = accounts_[p->account];
  a.rows = std::move(rows);
  a.remote.clear();
  for (auto& [d, ip] : remote) a.remote[d] = ip;
  auto& slot = a.peers[p->device];
  // Comparing pointers lets the same peer attach twice without closing its own queue. Once the
  // slot holds p, the older session's detach finds another pointer and returns false, so it cannot
  // remove its successor.
  if (slot && slot != p) slot->out.close();
  slot = p;
  OJson ready;
  ready["t"] = "ready";
  ready["devices"] = viewLocked(a, a.rows, p->ip);
  // Queued while the mutex is still held, so no other push from the hub can get ahead of "ready".
  deliverLocked(p, ready.dump());
  for (auto& [id, other] : a.peers) {
    if (other == p) continue;
    OJson m;
    m["t"] = "devices";
    m["devices"] = viewLocked(a, a.rows, other->ip);
    deliverLocked(other, m.dump());
  }
}

bool Hub::detach(const Peer* p) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(p->account);
  if (it == accounts_.end()) return false;
  auto pit = it->second.peers.find(p->device);
  if (pit == it->second.peers.end() || pit->second.get() != p) return false;
  it->second.peers.erase(pit);
  // The last session takes the cached rows and remote presence with it; the next attach supplies
  // both afresh.
  if (it->second.peers.empty()) {
    accounts_.erase(it);
    return true;
  }
  pushLocked(it->second);
  return true;
}

void Hub::update(const std::string& account, std::vector<DeviceRow> rows) {
  updateLocal(account, std::move(rows));
  if (publish_) publish_({{"k", "devices"}, {"a", account}});
}

bool Hub::hasAccount(const std::string& account) {
  std::lock_guard lock(mu_);
  return accounts_.contains(account);
}

void Hub::setRemote(const std::string& account, RemotePresence remote) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  std::map<std::string, std::string> m(remote.begin(), remote.end());
  // An unchanged remote view pushes nothing, so repeated reports do not cause traffic to the
  // sessions.
  if (m == it->second.remote) return;
  it->second.remote = std::move(m);
  pushLocked(it->second);
}

void Hub::updateLocal(const std::string& account, std::vector<DeviceRow> rows) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  it->second.rows = std::move(rows);
  pushLocked(it->second);
}

bool Hub::send(const std::string& account, const std::string& device, std::string msg) {
  bool remote = false;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(account);
    if (it != accounts_.end()) {
      auto pit = it->second.peers.find(device);
      if (pit != it->second.peers.end()) {
        deliverLocked(pit->second, std::move(msg));
        return true;
      }
      remote = it->second.remote.contains(device);
    }
  }
  // Not here: another instance may hold it. The sender's account has a
  // session here, so its remote view is current.
  if (!publish_ || !remote) return false;
  // msg is still whole here, as it is moved only on the path that returned above. True means the
  // message was handed to the publisher, not that the device received it.
  publish_({{"k", "msg"}, {"a", account}, {"d", device}, {"m", msg}});
  return true;
}

bool Hub::sendLocal(const std::string& account, const std::string& device, std::string msg) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return false;
  auto pit = it->second.peers.find(device);
  if (pit == it->second.peers.end()) return false;
  deliverLocked(pit->second, std::move(msg));
  return true;
}

void Hub::kick(const std::string& account, const std::string& device) {
  kickLocal(account, device);
  if (publish_) publish_({{"k", "kick"}, {"a", account}, {"d", device}});
}

void Hub::kickLocal(const std::string& account, const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  auto pit = it->second.peers.find(device);
  if (pit == it->second.peers.end()) return;
  // The order matters: a closed queue takes no more messages. The peer stays in the map, and
  // counts as online, until its session calls detach.
  pit->second->out.push(R"({"t":"removed"})");
  pit->second->out.close();
}

void Hub::kickAccount(const std::string& account, const std::string& exceptDevice) {
  kickAccountLocal(account, exceptDevice);
  if (publish_) publish_({{"k", "kickall"}, {"a", account}, {"x", exceptDevice}});
}

void Hub::kickAccountLocal(const std::string& account, const std::string& exceptDevice) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  for (auto& [id, p] : it->second.peers) {
    if (id == exceptDevice) continue;
    p->out.push(R"({"t":"removed"})");
    p->out.close();
  }
}

bool Hub::online(const std::string& account, const std::string& device) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  return it != accounts_.end() && (it->second.peers.contains(device) || it->second.remote.contains(device));
}

size_t Hub::sessions() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [k, a] : accounts_) n += a.peers.size();
  return n;
}

}  // namespace qm::svc
