// Account, device and sign-in storage of quillmere-service.
//
// Storage is a set of short statements over a Sql connection pool: SQLite
// (one file in the data directory, WAL) or PostgreSQL. Every call blocks:
// run it on the blocking pool, never on a network thread. Thread safe.
// Secrets (tokens, codes, challenges, verifiers) arrive here already hashed.
// A failure is an Error: callers answer 503, never a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace qm::svc {

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlRow = std::vector<std::optional<std::string>>;

// One database connection, used by one thread at a time. SQL is written with
// "?" placeholders; the PostgreSQL connection renumbers them.
class SqlConn {
public:
  virtual ~SqlConn() = default;
  virtual Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  virtual Status script(const std::string& sql) = 0;
};

// Opens connections on demand: SQLite for a file path, PostgreSQL for a URL.
using SqlOpener = std::function<Result<std::unique_ptr<SqlConn>>()>;
SqlOpener sqliteOpener(std::string path);
SqlOpener postgresOpener(std::string url);

struct DeviceRow {
  std::string id, account, pub, dev, name, platform;
  int64_t created = 0, lastSeen = 0;
  bool removed = false, joined = false;
  bool accountDeleted = false;
};

enum class CodeCheck { Ok, Wrong, Gone };

class Storage {
public:
  explicit Storage(SqlOpener opener);
  Status open();  // creates the tables

  // The live account of (issuer, subject), made when missing. The e-mail is
  // refreshed from the newest sign-in.
  Result<std::string> account(const std::string& issuer, const std::string& subject, const std::string& email,
                              int64_t now);
  // The live account of (issuer, subject) or nullopt.
  Result<std::optional<std::string>> findAccount(const std::string& issuer, const std::string& subject);
  Result<std::optional<std::string>> verifier(const std::string& accountId);  // hashed
  Status setVerifier(const std::string& accountId, const std::string& verifierHash);

  // Puts the device on the account (moving it from another one), live again.
  Status enroll(const DeviceRow& d, int64_t now);
  Status putToken(const std::string& hash, const std::string& account, const std::string& device, int64_t expires);
  // (account, device) of a token that has not expired.
  Result<std::optional<std::pair<std::string, std::string>>> token(const std::string& hash, int64_t now);
  Status putChallenge(const std::string& hash, const std::string& dev, int64_t expires);
  // Consumes the challenge; false when unknown, expired or used.
  Result<bool> takeChallenge(const std::string& hash, const std::string& dev, int64_t now);

  Result<std::optional<DeviceRow>> deviceByHandle(const std::string& dev);
  Result<std::optional<DeviceRow>> device(const std::string& account, const std::string& id);
  // Joined, live devices of the account, in order of joining.
  Result<std::vector<DeviceRow>> devices(const std::string& account);
  Status join(const std::string& account, const std::string& id, const std::string& name,
              const std::string& platform, int64_t now);
  // False when the device is not a live one of the account.
  Result<bool> removeDevice(const std::string& account, const std::string& id);
  Result<bool> rename(const std::string& account, const std::string& id, const std::string& name);
  Status touch(const std::string& account, const std::string& id, int64_t now);
  Status deleteAccount(const std::string& account);

  Result<std::pair<std::string, std::optional<std::string>>> emails(const std::string& account);  // address, level
  Status setEmailLevel(const std::string& account, const std::optional<std::string>& level, const std::string& wording);

  Status putCode(const std::string& email, const std::string& hash, int64_t expires);
  // One try at the address's code: Ok consumes it; Wrong counts a try; Gone
  // when there is none, it expired, or its tries are spent.
  Result<CodeCheck> checkCode(const std::string& email, const std::string& hash, int64_t now, int maxTries);
  // Counts one event under key in a window of windowMs; false past limit.
  Result<bool> rateHit(const std::string& key, int64_t now, int64_t windowMs, int limit);

  Status purgeExpired(int64_t now);

  // --- several instances on one PostgreSQL -------------------------------
  Status openCluster();  // the tables below
  // Records that instance id (reachable at address) is alive at now.
  Status heartbeat(const std::string& id, const std::string& address, int64_t now);
  // Forgets instances not seen since before cutoff and their sessions; the
  // accounts that had one.
  Result<std::vector<std::string>> reapInstances(int64_t cutoff);
  Status putPresence(const std::string& instance, const std::string& account, const std::string& device,
                     const std::string& ip);
  Status dropPresence(const std::string& instance, const std::string& device);
  // device -> client address of the account's sessions on other instances.
  Result<std::vector<std::pair<std::string, std::string>>> presence(const std::string& account,
                                                                    const std::string& exceptInstance);
  Result<std::optional<std::string>> instanceAddress(const std::string& id);
  Result<int64_t> busPut(const std::string& payload, int64_t now);
  Result<std::optional<std::string>> busGet(int64_t id);
  Status purgeBus(int64_t now);

private:
  class Lease;
  Result<std::vector<SqlRow>> q(const std::string& sql, const std::vector<SqlValue>& params);

  SqlOpener opener_;
  std::mutex mu_;
  std::vector<std::unique_ptr<SqlConn>> idle_;  // guarded by mu_
};

}  // namespace qm::svc
