// A stand-in for the engine as the LAN layer sees it: a device list, a link
// table that keeps every link it is given, and a record of LAN dials.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/connect/identity.h"
#include "core/connect/lan.h"
#include "core/connect/link.h"
#include "platform/crypto/crypto.h"

namespace qm::test {

// Throws on failure, because it runs in FakeNode's initializer list, where there is no result to
// return.
inline Identity newIdentity() {
  crypto::Ed25519Seed seed;
  crypto::randomBytes(seed.data(), seed.size());
  auto id = NewIdentity(crypto::ed25519FromSeed(seed));
  if (!id) throw std::runtime_error(id.error().message());
  return *id;
}

class FakeNode : public LanMediator {
public:
  explicit FakeNode(std::string account = "acct-1") : id_(newIdentity()), account_(std::move(account)) {}

  // Puts a device on this node's device list.
  void know(const Identity& other) {
    std::lock_guard lk(mu_);
    devices_[other.ID] = other.Pub;
  }
  // Enough for knowsDevice(), which looks at the ID alone; trustFunc() also compares the key, so
  // use know() for a device that is to connect.
  void knowID(const std::string& id) {
    std::lock_guard lk(mu_);
    devices_[id] = crypto::Ed25519Pub{};
  }
  // When set, LAN dials are only recorded, never made.
  void recordDialsOnly(bool on) {
    std::lock_guard lk(mu_);
    recordOnly_ = on;
  }

  std::vector<std::string> dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }
  // Null when there is none; a link that has already ended is still returned.
  LinkPtr link(const std::string& peer) {
    std::lock_guard lk(mu_);
    auto it = links_.find(peer);
    return it == links_.end() ? nullptr : it->second;
  }
  // Waits until the node has a live link to peer.
  LinkPtr waitLink(const std::string& peer, Duration timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] {
      auto it = links_.find(peer);
      return it != links_.end() && !it->second->Done()->fired();
    });
    // Looked up again because the wait may have timed out: the result is then null or a link that
    // is already done.
    auto it = links_.find(peer);
    return it == links_.end() ? nullptr : it->second;
  }
  void closeLinks() {
    std::map<std::string, LinkPtr> ls;
    {
      std::lock_guard lk(mu_);
      // Emptying the table under the lock and closing outside it lets callbacks take mu_
      // meanwhile. A second call finds nothing to close.
      ls.swap(links_);
    }
    for (auto& [_, l] : ls) l->Close();
    // Let the links' reader threads finish before the process may exit.
    for (auto& [_, l] : ls) l->Done()->waitFor(5s);
    if (!ls.empty()) std::this_thread::sleep_for(50ms);
  }
  ~FakeNode() override { closeLinks(); }

  std::string ID() const override { return id_.ID; }
  const Identity& identity() const override { return id_; }
  // The table is read at each call, so devices added later count too. The node's own ID is refused
  // even if listed. The function holds this and must not outlive the node.
  TrustFunc trustFunc() override {
    return [this](const std::string& id, const crypto::Ed25519Pub& pub) {
      std::lock_guard lk(mu_);
      auto it = devices_.find(id);
      return id != id_.ID && it != devices_.end() && it->second == pub;
    };
  }
  std::string accountTag() override { return qm::accountTag(account_); }
  bool knowsDevice(const std::string& id) override {
    std::lock_guard lk(mu_);
    return devices_.count(id) > 0;
  }
  bool hasDirectLink(const std::string& id) override {
    std::lock_guard lk(mu_);
    if (direct_.count(id)) return true;
    auto it = links_.find(id);
    // A live link counts from rank 3 up; rank 2 does not. IDs given to pretendDirectLink() count
    // without any link.
    return it != links_.end() && !it->second->Done()->fired() && it->second->Path().rank() > 2;
  }
  void pretendDirectLink(const std::string& id) {
    std::lock_guard lk(mu_);
    direct_.insert(id);
  }
  std::string deviceName(const std::string& id) override { return id; }
  // One link per peer: the newcomer takes the slot, and the earlier one is closed after mu_ is
  // released.
  void addLink(LinkPtr l) override {
    LinkPtr old;
    {
      std::lock_guard lk(mu_);
      auto& slot = links_[l->Peer()];
      old = slot;
      slot = std::move(l);
    }
    if (old) old->Close();
    cv_.notify_all();
  }
  // The address is recorded before the outcome is known, so failed dials count as well. The real
  // dial runs without mu_, which is not recursive: addLink() or trustFunc() called from it on this
  // thread would otherwise deadlock.
  Status dialTCP(const std::string& address, const std::string& expect, Duration timeout,
                 const Context& ctx = Context::background()) override {
    bool only;
    {
      std::lock_guard lk(mu_);
      dials_.push_back(address);
      only = recordOnly_;
    }
    cv_.notify_all();
    if (only) return fail("dial recorded only");
    return LanMediator::dialTCP(address, expect, timeout, ctx);
  }
  // Waits until at least n dials were recorded.
  bool waitDials(size_t n, Duration timeout) {
    // Dials are never cleared, so n counts from the node's construction, not from this call.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return dials_.size() >= n; });
  }

private:
  Identity id_;
  std::string account_;
  // Guards the tables, the dial record and recordOnly_; id_ and account_ are set at construction
  // and read without it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, crypto::Ed25519Pub> devices_;
  std::set<std::string> direct_;
  std::map<std::string, LinkPtr> links_;
  std::vector<std::string> dials_;
  bool recordOnly_ = false;
};

}  // namespace qm::test
