/*
 * Derives a device's identifiers from its public key and keeps the hub in step with storage and
 * with the other instances of a cluster. Storage is the source: after a change the device rows are
 * loaded again on the pool and handed to the hub, whether the change was made here or came in as a
 * cluster event. The tick reports this instance alive, then reaps silent ones and announces the
 * accounts that lost presence.
 */
#include "service/service.h"

#include <set>

#include "platform/base/log.h"
#include "platform/crypto/crypto.h"

namespace qm::svc {

std::string deviceIdOf(std::string_view pubRaw) {
  auto d = crypto::sha256(pubRaw);
  // Ten bytes are 80 bits, which base32 writes as exactly 16 characters, so no padding arises.
  return crypto::base32Encode(std::string_view(reinterpret_cast<const char*>(d.data()), 10));
}

std::string deviceNonceOf(std::string_view pubRaw) {
  return crypto::base64Encode(crypto::bytesView(crypto::sha256(pubRaw)), crypto::Base64::RawUrl);
}

std::string deviceHandleOf(std::string_view pubRaw) { return deviceNonceOf(pubRaw).substr(0, 22); }

std::string secretHash(std::string_view s) { return crypto::hexEncode(crypto::bytesView(crypto::sha256(s))); }

bool validName(const std::string& s) { return !s.empty() && s.size() <= 64; }

Task<void> refreshDevices(Service& s, std::string account) {
  auto load = [&s, account] { return s.db->devices(account); };
  auto rows = co_await onPool(*s.pool, load);
  if (!rows) {
    log::warn("device list of {}: {}", account, rows.error().message());
    co_return;
  }
  s.hub.update(account, std::move(*rows));
}

void onClusterEvent(Service& s, const nlohmann::json& ev) {
  auto str = [&](const char* k) { return ev.value(k, std::string()); };
  std::string k = str("k"), account = str("a");
  if (k == "msg") {
    s.hub.sendLocal(account, str("d"), str("m"));
  } else if (k == "kick") {
    s.hub.kickLocal(account, str("d"));
  } else if (k == "kickall") {
    s.hub.kickAccountLocal(account, str("x"));
  } else if ((k == "devices" || k == "presence") && s.hub.hasAccount(account)) {
    // Storage work goes to the pool: this runs on the cluster's listening thread.
    asio::post(*s.pool, [&s, k, account] {
      if (k == "devices") {
        auto rows = s.db->devices(account);
        // On a storage error the hub keeps the rows it had.
        if (rows) s.hub.updateLocal(account, std::move(*rows));
      } else {
        auto remote = s.db->presence(account, s.instance);
        if (remote) s.hub.setRemote(account, std::move(*remote));
      }
    });
  }
}

void clusterTick(Service& s, const std::string& address) {
  int64_t now = nowMs();
  // The heartbeat must come before the reaping, which would otherwise find this instance's own row
  // stale or absent.
  if (auto st = s.db->heartbeat(s.instance, address, now); !st) {
    log::warn("cluster heartbeat: {}", st.error().message());
    return;
  }
  auto gone = s.db->reapInstances(now - kInstanceDeadMs);
  if (!gone) return;
  // An account is listed once per dropped presence row; the set makes that one event per account.
  std::set<std::string> accounts(gone->begin(), gone->end());
  for (const auto& a : accounts) s.cluster->publish({{"k", "presence"}, {"a", a}});
}

}  // namespace qm::svc
