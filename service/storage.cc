/*
 * Stores accounts, devices, tokens, challenges, codes, rate counters and cluster state in SQL
 * tables. Most methods pass a statement to q(), which borrows a connection through a Lease and
 * gives it back; the list of idle connections, guarded by mu_, is what threads share in memory.
 * Two q() calls may use different connections, so no transaction spans them, and steps that must
 * not race are put into one statement with ON CONFLICT or RETURNING. open() has to create the
 * tables first, and openCluster() those for instances, presence and the bus.
 */
#include "service/storage.h"

#include "platform/crypto/crypto.h"

namespace qm::svc {
namespace {

// Can be run at each start, as what exists is skipped; for the same reason a column added here
// does not reach a table that is already there. The index on accounts covers live rows alone, so
// an identity whose account was deleted can get a new one.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, issuer TEXT NOT NULL, subject TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '', verifier TEXT, level TEXT, wording TEXT,
  created BIGINT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS accounts_identity ON accounts(issuer, subject) WHERE deleted = 0;
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, account TEXT NOT NULL, pub TEXT NOT NULL, dev TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL, platform TEXT NOT NULL DEFAULT '', created BIGINT NOT NULL,
  last_seen BIGINT NOT NULL DEFAULT 0, removed INTEGER NOT NULL DEFAULT 0,
  joined INTEGER NOT NULL DEFAULT 0, seq BIGINT NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS devices_account ON devices(account);
CREATE TABLE IF NOT EXISTS tokens(hash TEXT PRIMARY KEY, account TEXT NOT NULL, device TEXT NOT NULL,
  expires BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_device ON tokens(device);
CREATE TABLE IF NOT EXISTS challenges(hash TEXT PRIMARY KEY, dev TEXT NOT NULL, expires BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS codes(email TEXT PRIMARY KEY, hash TEXT NOT NULL, expires BIGINT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS rates(key TEXT PRIMARY KEY, start BIGINT NOT NULL, count INTEGER NOT NULL);
)";

// deviceFrom reads these by position, so the two change together. The query must name devices d
// and accounts a.
const std::string kDeviceCols =
    "d.id, d.account, d.pub, d.dev, d.name, d.platform, d.created, d.last_seen, d.removed, d.joined, a.deleted";

// NULL counts as 0. Other text must begin with a number, or stoll throws.
int64_t num(const std::optional<std::string>& s) { return s ? std::stoll(*s) : 0; }
// Makes NULL and "" the same; methods that must keep them apart return the column itself.
std::string str(const std::optional<std::string>& s) { return s.value_or(""); }

DeviceRow deviceFrom(const SqlRow& r) {
  DeviceRow d;
  d.id = str(r[0]);
  d.account = str(r[1]);
  d.pub = str(r[2]);
  d.dev = str(r[3]);
  d.name = str(r[4]);
  d.platform = str(r[5]);
  d.created = num(r[6]);
  d.lastSeen = num(r[7]);
  d.removed = num(r[8]) != 0;
  d.joined = num(r[9]) != 0;
  // A device whose account row is gone counts as deleted with it.
  d.accountDeleted = !r[10] || num(r[10]) != 0;
  return d;
}

}  // namespace

// A connection borrowed from the pool for one statement; a connection that
// failed is dropped rather than returned (it may be broken).
class Storage::Lease {
public:
  explicit Lease(Storage& s) : s_(s) {}
  ~Lease() {
    // conn_ is empty when get() failed or was not called, and then there is nothing to give back.
    if (conn_ && healthy_) {
      std::lock_guard lock(s_.mu_);
      s_.idle_.push_back(std::move(conn_));
    }
  }
  // Takes the connection returned last, or opens one when none is idle, so the number of
  // connections grows with the statements running at once. The pointer is good while the lease
  // lives.
  Result<SqlConn*> get() {
    {
      // The lock covers the list and not the opener below, so a slow connect does not hold up
      // threads that find or return an idle connection.
      std::lock_guard lock(s_.mu_);
      if (!s_.idle_.empty()) {
        conn_ = std::move(s_.idle_.back());
        s_.idle_.pop_back();
      }
    }
    if (!conn_) {
      auto c = s_.opener_();
      if (!c) return fail(c.error());
      conn_ = std::move(*c);
    }
    return conn_.get();
  }
  // To be called before the lease ends; the destructor then lets the connection go instead of
  // putting it back.
  void broken() { healthy_ = false; }

private:
  Storage& s_;
  std::unique_ptr<SqlConn> conn_;
  bool healthy_ = true;
};

Storage::Storage(SqlOpener opener) : opener_(std::move(opener)) {}

// Binds params to the question marks in order. Any failed query costs the connection, even a mere
// constraint violation, since the cause is not looked at here; the next statement takes another.
Result<std::vector<SqlRow>> Storage::q(const std::string& sql, const std::vector<SqlValue>& params) {
  Lease lease(*this);
  auto c = lease.get();
  if (!c) return fail(Error::wrap("storage", c.error()));
  auto r = (*c)->query(sql, params);
  if (!r) {
    lease.broken();
    return fail(Error::wrap("storage", r.error()));
  }
  return r;
}

Status Storage::open() {
  Lease lease(*this);
  auto c = lease.get();
  if (!c) return fail(Error::wrap("storage", c.error()));
  // The schema holds several statements, so it goes through script() on a lease of its own and not
  // through q().
  auto st = (*c)->script(kSchema);
  if (!st) {
    lease.broken();
    return fail(Error::wrap("storage", st.error()));
  }
  return ok();
}

// Finds or creates the live account of an identity in one statement, so that two first sign-ins at
// once end up with the same account. The conflict target repeats the index's WHERE, which a
// partial index needs in order to match.
Result<std::string> Storage::account(const std::string& issuer, const std::string& subject, const std::string& email,
                                     int64_t now) {
  // Used only if the row is new. On a conflict the existing row keeps its ID, and RETURNING
  // delivers that one, so the result must come from the query and not from here.
  std::string id = crypto::base32Encode(crypto::randomBytes(10));
  auto r = q("INSERT INTO accounts(id, issuer, subject, email, created) VALUES(?, ?, ?, ?, ?) "
             "ON CONFLICT (issuer, subject) WHERE deleted = 0 DO UPDATE SET email = excluded.email "
             "RETURNING id",
             {id, issuer, subject, email, now});
  if (!r) return fail(r.error());
  if (r->empty() || !(*r)[0][0]) return fail("storage: no account id");
  return *(*r)[0][0];
}

// Looks up without creating. An empty optional means no live account, while a storage failure is
// the Result's error; the other lookups keep the two apart in the same way.
Result<std::optional<std::string>> Storage::findAccount(const std::string& issuer, const std::string& subject) {
  auto r = q("SELECT id FROM accounts WHERE issuer = ? AND subject = ? AND deleted = 0", {issuer, subject});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(str((*r)[0][0]));
}

Result<std::optional<std::string>> Storage::verifier(const std::string& accountId) {
  auto r = q("SELECT verifier FROM accounts WHERE id = ? AND deleted = 0", {accountId});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<std::string>();
  // A NULL verifier comes back as an empty optional, just like an account that is missing or
  // deleted.
  return (*r)[0][0];
}

// Reports ok even when no row has this ID.
Status Storage::setVerifier(const std::string& accountId, const std::string& verifierHash) {
  auto r = q("UPDATE accounts SET verifier = ? WHERE id = ?", {verifierHash, accountId});
  if (!r) return fail(r.error());
  return ok();
}

// The CASE expressions see the row as it was before the update, although account and removed are
// set in the same statement. A device enrolled at 100 and joined keeps created 100 and joined 1
// when enrolled again at 200 on the same account; had it been removed or on another account, it
// gets 200 and 0. seq can stay, as join() sets it anew whenever joined is 0.
Status Storage::enroll(const DeviceRow& d, int64_t now) {
  // The same key on another account is the same machine signed in anew: it
  // leaves its old account and joins this one from scratch.
  auto r = q("INSERT INTO devices(id, account, pub, dev, name, platform, created) VALUES(?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT (id) DO UPDATE SET "
             "created = CASE WHEN devices.account = excluded.account AND devices.removed = 0 "
             "  THEN devices.created ELSE excluded.created END, "
             "joined = CASE WHEN devices.account = excluded.account AND devices.removed = 0 "
             "  THEN devices.joined ELSE 0 END, "
             "account = excluded.account, removed = 0, name = excluded.name, platform = excluded.platform",
             {d.id, d.account, d.pub, d.dev, d.name, d.platform, now});
  if (!r) return fail(r.error());
  return ok();
}

// The hash is the primary key, so storing the same one twice is an error and does not replace the
// first row.
Status Storage::putToken(const std::string& hash, const std::string& account, const std::string& device,
                         int64_t expires) {
  auto r = q("INSERT INTO tokens(hash, account, device, expires) VALUES(?, ?, ?, ?)", {hash, account, device, expires});
  if (!r) return fail(r.error());
  return ok();
}

// Returns account and device of a token. The end is exclusive: one with expires 1000 is good at
// 999 and no longer at 1000, which matches the <= in purgeExpired.
Result<std::optional<std::pair<std::string, std::string>>> Storage::token(const std::string& hash, int64_t now) {
  auto r = q("SELECT account, device FROM tokens WHERE hash = ? AND expires > ?", {hash, now});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<std::pair<std::string, std::string>>();
  return std::optional(std::pair(str((*r)[0][0]), str((*r)[0][1])));
}

Status Storage::putChallenge(const std::string& hash, const std::string& dev, int64_t expires) {
  auto r = q("INSERT INTO challenges(hash, dev, expires) VALUES(?, ?, ?)", {hash, dev, expires});
  if (!r) return fail(r.error());
  return ok();
}

// Deleting and checking in one statement lets a challenge be used once: of two simultaneous calls,
// one gets the row. With a wrong dev or past the expiry nothing is deleted and the answer is
// false.
Result<bool> Storage::takeChallenge(const std::string& hash, const std::string& dev, int64_t now) {
  auto r = q("DELETE FROM challenges WHERE hash = ? AND dev = ? AND expires > ? RETURNING hash", {hash, dev, now});
  if (!r) return fail(r.error());
  return !r->empty();
}

// Removed devices and those of deleted accounts are returned too, so the caller has to look at
// removed and accountDeleted. The LEFT JOIN keeps a device whose account row is missing.
Result<std::optional<DeviceRow>> Storage::deviceByHandle(const std::string& dev) {
  auto r = q("SELECT " + kDeviceCols + " FROM devices d LEFT JOIN accounts a ON a.id = d.account WHERE d.dev = ?",
             {dev});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<DeviceRow>();
  return std::optional(deviceFrom((*r)[0]));
}

// With the account in the WHERE, a device of another account reads as not found. As in
// deviceByHandle, the flags are left for the caller to check.
Result<std::optional<DeviceRow>> Storage::device(const std::string& account, const std::string& id) {
  auto r = q("SELECT " + kDeviceCols +
                 " FROM devices d LEFT JOIN accounts a ON a.id = d.account WHERE d.id = ? AND d.account = ?",
             {id, account});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<DeviceRow>();
  return std::optional(deviceFrom((*r)[0]));
}

// The list that members of an account see: joined, not removed, account live. An unknown or
// deleted account gives an empty list, not an error. seq is the time of joining, and the ID
// settles ties, so the order stays the same between calls.
Result<std::vector<DeviceRow>> Storage::devices(const std::string& account) {
  auto r = q("SELECT " + kDeviceCols +
                 " FROM devices d JOIN accounts a ON a.id = d.account "
                 "WHERE d.account = ? AND d.joined = 1 AND d.removed = 0 AND a.deleted = 0 ORDER BY d.seq, d.id",
             {account});
  if (!r) return fail(r.error());
  std::vector<DeviceRow> out;
  for (const auto& row : *r) out.push_back(deviceFrom(row));
  return out;
}

// seq is set when the device was not yet joined and kept afterwards: joining at 500 and again at
// 900 leaves seq 500 with last_seen 900, so the device keeps its place in the list. A removed
// device matches no row, and the call still returns ok.
Status Storage::join(const std::string& account, const std::string& id, const std::string& name,
                     const std::string& platform, int64_t now) {
  auto r = q("UPDATE devices SET seq = CASE WHEN joined = 1 THEN seq ELSE ? END, joined = 1, name = ?, "
             "platform = ?, last_seen = ? WHERE id = ? AND account = ? AND removed = 0",
             {now, name, platform, now, id, account});
  if (!r) return fail(r.error());
  return ok();
}

Result<bool> Storage::removeDevice(const std::string& account, const std::string& id) {
  auto r = q("UPDATE devices SET removed = 1 WHERE id = ? AND account = ? AND removed = 0 RETURNING id", {id, account});
  if (!r) return fail(r.error());
  // Covers a device removed before as well as one of another account. Stopping here matters,
  // because the token delete below goes by device ID alone.
  if (r->empty()) return false;
  auto t = q("DELETE FROM tokens WHERE device = ?", {id});
  if (!t) return fail(t.error());
  return true;
}

// True when a row matched, even if the name was the same already; false for a removed device or
// one of another account.
Result<bool> Storage::rename(const std::string& account, const std::string& id, const std::string& name) {
  auto r = q("UPDATE devices SET name = ? WHERE id = ? AND account = ? AND removed = 0 RETURNING id",
             {name, id, account});
  if (!r) return fail(r.error());
  return !r->empty();
}

// Has no test for removed, so a session that ends because its device was removed still records
// when it was last there.
Status Storage::touch(const std::string& account, const std::string& id, int64_t now) {
  auto r = q("UPDATE devices SET last_seen = ? WHERE id = ? AND account = ?", {now, id, account});
  if (!r) return fail(r.error());
  return ok();
}

// The account row comes first: once it is marked, findAccount, verifier, emails and devices treat
// the account as gone, whatever becomes of the later steps.
Status Storage::deleteAccount(const std::string& account) {
  // Tombstones: the rows stay so that its devices are told "signed out" and
  // refused at the mesh rather than taken for unknown ones.
  auto r = q("UPDATE accounts SET deleted = 1, verifier = NULL, level = NULL WHERE id = ?", {account});
  if (!r) return fail(r.error());
  // These statements have the same effect when run again, so a call that failed halfway can be
  // repeated.
  r = q("UPDATE devices SET removed = 1 WHERE account = ?", {account});
  if (!r) return fail(r.error());
  r = q("DELETE FROM tokens WHERE account = ?", {account});
  if (!r) return fail(r.error());
  return ok();
}

// Returns the address and the level. A NULL level stays empty, so "not chosen" can be told from a
// value, and a missing account is an error here, not an empty result.
Result<std::pair<std::string, std::optional<std::string>>> Storage::emails(const std::string& account) {
  auto r = q("SELECT email, level FROM accounts WHERE id = ? AND deleted = 0", {account});
  if (!r) return fail(r.error());
  if (r->empty()) return fail("storage: no such account");
  return std::pair(str((*r)[0][0]), (*r)[0][1]);
}

Status Storage::setEmailLevel(const std::string& account, const std::optional<std::string>& level,
                              const std::string& wording) {
  // Both arms are made SqlValue because a string and nullptr share no type; nullptr is how a NULL
  // is bound.
  SqlValue lv = level ? SqlValue(*level) : SqlValue(nullptr);
  auto r = q("UPDATE accounts SET level = ?, wording = ? WHERE id = ?", {lv, wording, account});
  if (!r) return fail(r.error());
  return ok();
}

// One row per address: a new code replaces the old one, which stops working, and gives back the
// full number of tries.
Status Storage::putCode(const std::string& email, const std::string& hash, int64_t expires) {
  auto r = q("INSERT INTO codes(email, hash, expires, tries) VALUES(?, ?, ?, 0) "
             "ON CONFLICT (email) DO UPDATE SET hash = excluded.hash, expires = excluded.expires, tries = 0",
             {email, hash, expires});
  if (!r) return fail(r.error());
  return ok();
}

// With maxTries 5 the first five calls raise tries from 0 to 5 and are compared; the sixth finds
// no row with tries < 5 and gets Gone, even with the right code.
Result<CodeCheck> Storage::checkCode(const std::string& email, const std::string& hash, int64_t now, int maxTries) {
  // Counting the try first keeps two racing guesses from sharing one try.
  auto r = q("UPDATE codes SET tries = tries + 1 WHERE email = ? AND expires > ? AND tries < ? RETURNING hash",
             {email, now, int64_t(maxTries)});
  if (!r) return fail(r.error());
  // Stands for no code, an expired one and used-up tries alike.
  if (r->empty()) return CodeCheck::Gone;
  // Takes the same time wherever the hashes differ, so timing does not tell how much of a guess
  // was right.
  if (!crypto::constantTimeEqual(str((*r)[0][0]), hash)) return CodeCheck::Wrong;
  // The delete decides between two right answers at once: one gets the row and Ok, the other Gone.
  // The hash in the WHERE spares a newer code stored in the meantime.
  auto d = q("DELETE FROM codes WHERE email = ? AND hash = ? RETURNING email", {email, hash});
  if (!d) return fail(d.error());
  return d->empty() ? CodeCheck::Gone : CodeCheck::Ok;
}

// Counts hits in a fixed window that starts with the first one. With a limit of 3 and a window of
// 60000, hits at 0, 10 and 20 pass and one at 30 is counted but refused. At 60000 the stored start
// 0 is <= 0, so the count is 1 again and the window starts anew. Refused hits do not move the
// start.
Result<bool> Storage::rateHit(const std::string& key, int64_t now, int64_t windowMs, int limit) {
  auto r = q("INSERT INTO rates(key, start, count) VALUES(?, ?, 1) ON CONFLICT (key) DO UPDATE SET "
             "count = CASE WHEN rates.start <= ? THEN 1 ELSE rates.count + 1 END, "
             "start = CASE WHEN rates.start <= ? THEN excluded.start ELSE rates.start END RETURNING count",
             {key, now, now - windowMs, now - windowMs});
  if (!r) return fail(r.error());
  if (r->empty()) return fail("storage: no count");
  return num((*r)[0][0]) <= limit;
}

// Stops at the first failure; rows left over can go in a later call, as the lookups ignore expired
// ones anyway.
Status Storage::purgeExpired(int64_t now) {
  for (const char* sql : {"DELETE FROM tokens WHERE expires <= ?", "DELETE FROM challenges WHERE expires <= ?",
                          "DELETE FROM codes WHERE expires <= ?"}) {
    auto r = q(sql, {now});
    if (!r) return fail(r.error());
  }
  // 7,200,000 ms are two hours. A rateHit window longer than that would lose its count here before
  // it ends.
  auto r = q("DELETE FROM rates WHERE start <= ?", {now - 2 * 3600 * 1000});
  if (!r) return fail(r.error());
  return ok();
}

// Payloads are kept for 60,000 ms; a reader that comes later gets an empty result from busGet. The
// table exists after openCluster().
Status Storage::purgeBus(int64_t now) {
  auto r = q("DELETE FROM bus WHERE made <= ?", {now - 60 * 1000});
  if (!r) return fail(r.error());
  return ok();
}

// Kept apart from kSchema, as BIGSERIAL is PostgreSQL's own type. The presence key is instance
// plus device, so one device can be present on several instances at once.
Status Storage::openCluster() {
  Lease lease(*this);
  auto c = lease.get();
  if (!c) return fail(Error::wrap("storage", c.error()));
  auto st = (*c)->script(R"(
CREATE TABLE IF NOT EXISTS instances(id TEXT PRIMARY KEY, address TEXT NOT NULL, seen BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS presence(instance TEXT NOT NULL, account TEXT NOT NULL, device TEXT NOT NULL,
  ip TEXT NOT NULL, PRIMARY KEY (instance, device));
CREATE INDEX IF NOT EXISTS presence_account ON presence(account);
CREATE TABLE IF NOT EXISTS bus(id BIGSERIAL PRIMARY KEY, payload TEXT NOT NULL, made BIGINT NOT NULL);
)");
  if (!st) {
    lease.broken();
    return fail(Error::wrap("storage", st.error()));
  }
  return ok();
}

// Inserts or refreshes, so an instance that was reaped while silent is listed again at its next
// beat.
Status Storage::heartbeat(const std::string& id, const std::string& address, int64_t now) {
  auto r = q("INSERT INTO instances(id, address, seen) VALUES(?, ?, ?) "
             "ON CONFLICT (id) DO UPDATE SET address = excluded.address, seen = excluded.seen",
             {id, address, now});
  if (!r) return fail(r.error());
  return ok();
}

// Returns an account once per presence row deleted, so duplicates are normal. Deleting with
// RETURNING hands a dead instance to a single caller even when several reap at once. With now
// 10000 and 6000 ms allowed the cutoff is 4000: last seen at 3999 goes, at 4000 stays.
Result<std::vector<std::string>> Storage::reapInstances(int64_t cutoff) {
  auto dead = q("DELETE FROM instances WHERE seen < ? RETURNING id", {cutoff});
  if (!dead) return fail(dead.error());
  std::vector<std::string> accounts;
  for (const auto& row : *dead) {
    auto r = q("DELETE FROM presence WHERE instance = ? RETURNING account", {str(row[0])});
    if (!r) return fail(r.error());
    for (const auto& a : *r) accounts.push_back(str(a[0]));
  }
  // Rows of instances that died before their first heartbeat was seen.
  auto orphans = q("DELETE FROM presence WHERE instance NOT IN (SELECT id FROM instances) RETURNING account", {});
  if (!orphans) return fail(orphans.error());
  for (const auto& a : *orphans) accounts.push_back(str(a[0]));
  return accounts;
}

// A device that connects again to the same instance overwrites its row, so there is one per
// instance and device however many sessions overlap.
Status Storage::putPresence(const std::string& instance, const std::string& account, const std::string& device,
                            const std::string& ip) {
  auto r = q("INSERT INTO presence(instance, account, device, ip) VALUES(?, ?, ?, ?) "
             "ON CONFLICT (instance, device) DO UPDATE SET account = excluded.account, ip = excluded.ip",
             {instance, account, device, ip});
  if (!r) return fail(r.error());
  return ok();
}

// Leaves the device's rows for other instances alone, so it stays online if connected there. A row
// already gone is no error.
Status Storage::dropPresence(const std::string& instance, const std::string& device) {
  auto r = q("DELETE FROM presence WHERE instance = ? AND device = ?", {instance, device});
  if (!r) return fail(r.error());
  return ok();
}

// Pairs of device and IP on the other instances; the caller's own sessions are left out, as its
// hub holds those itself. A device connected to two others appears twice.
Result<std::vector<std::pair<std::string, std::string>>> Storage::presence(const std::string& account,
                                                                           const std::string& exceptInstance) {
  auto r = q("SELECT device, ip FROM presence WHERE account = ? AND instance <> ?", {account, exceptInstance});
  if (!r) return fail(r.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : *r) out.emplace_back(str(row[0]), str(row[1]));
  return out;
}

// An instance that fell silent still has an address until it is reaped.
Result<std::optional<std::string>> Storage::instanceAddress(const std::string& id) {
  auto r = q("SELECT address FROM instances WHERE id = ?", {id});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<std::string>();
  return (*r)[0][0];
}

// Stores a payload and returns the number under which busGet finds it.
Result<int64_t> Storage::busPut(const std::string& payload, int64_t now) {
  auto r = q("INSERT INTO bus(payload, made) VALUES(?, ?) RETURNING id", {payload, now});
  if (!r) return fail(r.error());
  if (r->empty()) return fail("storage: no bus id");
  return num((*r)[0][0]);
}

// Reading does not delete, so several instances can fetch the same payload; purgeBus clears it
// later.
Result<std::optional<std::string>> Storage::busGet(int64_t id) {
  auto r = q("SELECT payload FROM bus WHERE id = ?", {id});
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<std::string>();
  return (*r)[0][0];
}

}  // namespace qm::svc
