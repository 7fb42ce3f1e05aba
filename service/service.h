// What every request and session of quillmere-service shares. Constant
// after start; the members are thread safe themselves.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "service/cluster.h"
#include "service/config.h"
#include "service/hub.h"
#include "service/idtoken.h"
#include "service/mailer.h"
#include "service/net.h"
#include "service/rooms.h"
#include "service/storage.h"

namespace qm::svc {

// An instance silent for this long is taken for dead: its sessions go offline.
inline constexpr int64_t kInstanceDeadMs = 6000;
inline constexpr int64_t kHeartbeatMs = 2000;

struct Service {
  Config cfg;
  asio::thread_pool* pool = nullptr;  // storage, mail and ID-token checks
  Storage* db = nullptr;
  Mailer* mailer = nullptr;
  IdTokenVerifier* ids = nullptr;  // none without configured providers
  Cluster* cluster = nullptr;      // several instances on one PostgreSQL
  std::string instance;            // this instance's name (room IDs begin with it)
  Hub hub;
  Rooms rooms;
};

// "device ID": the first 10 bytes of SHA-256 over the key, base32.
std::string deviceIdOf(std::string_view pubRaw);
// The handle "dev": SHA-256 over the key, unpadded base64url, 22 characters.
std::string deviceHandleOf(std::string_view pubRaw);
// The ID token nonce bound to the key: the same digest, all 43 characters.
std::string deviceNonceOf(std::string_view pubRaw);
// SHA-256 in hex, how secrets are kept.
std::string secretHash(std::string_view s);
// 1 to 64 bytes (the parser has already checked the UTF-8).
bool validName(const std::string& s);
// Storage again, for the rows the hub pushes after a change.
Task<void> refreshDevices(Service& s, std::string account);

// An event from another instance (or this one) of the cluster.
void onClusterEvent(Service& s, const nlohmann::json& ev);
// Heartbeat, and presence of instances that stopped beating dropped.
void clusterTick(Service& s, const std::string& address);

// One /v1/connect session whose device was found live in storage.
Task<void> runSession(Service& s, std::shared_ptr<WsIo> ws, DeviceRow dev, std::string ip);

}  // namespace qm::svc
