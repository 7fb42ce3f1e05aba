// Who is connected, and delivery to them: the in-memory side of the mesh.
//
// A Peer is one authenticated session (one per device: a newer session
// replaces an older one). The Hub keeps the account's device rows as storage
// last gave them, so that presence changes and signals never touch storage.
// Thread safe; one mutex, never held across I/O (pushes only queue).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/net.h"
#include "service/storage.h"

namespace qm::svc {

// Session messages queued for one reader beyond this close the session.
inline constexpr size_t kSessionQueueBytes = 1 << 20;

struct Peer {
  Peer(std::shared_ptr<WsIo> ws, std::string account, std::string device, std::string ip)
      : account(std::move(account)), device(std::move(device)), ip(std::move(ip)), out(ws->executor(), kSessionQueueBytes),
        ws(ws) {}
  const std::string account, device, ip;
  Outbox out;
  // Drops the connection without draining: for a reader that cannot keep up,
  // whose writes would never finish.
  void abort();

private:
  std::weak_ptr<WsIo> ws;
};

// device ID -> client address of sessions on other instances.
using RemotePresence = std::vector<std::pair<std::string, std::string>>;

class Hub {
public:
  // With several instances: how events reach the others (see Cluster).
  void setPublisher(std::function<void(const nlohmann::json&)> publish);

  // Makes p the device's session and queues "ready" (with rows as the list)
  // as its first message; the other sessions of the account get "devices".
  // An older session of the same device is closed.
  void attach(const std::shared_ptr<Peer>& p, std::vector<DeviceRow> rows, RemotePresence remote = {});
  // Ends p's presence and tells the others; false when p was no longer the
  // device's current session.
  bool detach(const Peer* p);

  // Replaces the account's rows (after a change in storage) and pushes
  // "devices" to its sessions, here and on the other instances.
  void update(const std::string& account, std::vector<DeviceRow> rows);
  void updateLocal(const std::string& account, std::vector<DeviceRow> rows);
  void setRemote(const std::string& account, RemotePresence remote);
  // Whether any session of the account is here (events for others are ignored).
  bool hasAccount(const std::string& account);
  // The list as viewer (ip) sees it, rows in storage order.
  nlohmann::ordered_json view(const std::string& account, const std::vector<DeviceRow>& rows,
                              const std::string& viewerIp);

  // Queues msg for the device's session; false when it has none. A session
  // whose queue is full is closed (a reader that cannot keep up).
  bool send(const std::string& account, const std::string& device, std::string msg);
  bool sendLocal(const std::string& account, const std::string& device, std::string msg);
  // Queues "removed" for the device's session, then closes it.
  void kick(const std::string& account, const std::string& device);
  void kickLocal(const std::string& account, const std::string& device);
  // The same for every session of the account but exceptDevice's.
  void kickAccount(const std::string& account, const std::string& exceptDevice);
  void kickAccountLocal(const std::string& account, const std::string& exceptDevice);
  bool online(const std::string& account, const std::string& device);
  size_t sessions();

private:
  struct Account {
    std::map<std::string, std::shared_ptr<Peer>> peers;  // device ID -> session
    std::map<std::string, std::string> remote;            // device ID -> address, elsewhere
    std::vector<DeviceRow> rows;
  };
  nlohmann::ordered_json viewLocked(const Account& a, const std::vector<DeviceRow>& rows, const std::string& ip);
  void pushLocked(Account& a);
  static void deliverLocked(const std::shared_ptr<Peer>& p, std::string msg);

  std::function<void(const nlohmann::json&)> publish_;  // set before start
  std::mutex mu_;
  std::map<std::string, Account> accounts_;  // guarded by mu_; only accounts with sessions
};

}  // namespace qm::svc
