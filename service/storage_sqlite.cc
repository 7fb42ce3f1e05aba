// SQLite connections for Storage: one database file in WAL mode; writers
// wait for each other (busy timeout) rather than fail.
#include <sqlite3.h>

#include "service/storage.h"

namespace qm::svc {
namespace {

class SqliteConn final : public SqlConn {
public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      return fail(std::string("sqlite: ") + sqlite3_errmsg(db_));
    // Finalizes the statement on each return, also when a step fails halfway and the rows gathered
    // so far are dropped.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite counts parameters from 1, so params[0] binds to index 1.
      int idx = static_cast<int>(i + 1);
      const auto& p = params[i];
      if (std::holds_alternative<std::nullptr_t>(p))
        sqlite3_bind_null(st, idx);
      else if (auto* n = std::get_if<int64_t>(&p))
        sqlite3_bind_int64(st, idx, *n);
      else {
        const auto& s = std::get<std::string>(p);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
        sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
    }
    std::vector<SqlRow> rows;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(std::string("sqlite: ") + sqlite3_errmsg(db_));
      int n = sqlite3_column_count(st);
      SqlRow row(n);
      for (int c = 0; c < n; ++c) {
        // The type is asked before the text is fetched, since a conversion may change it.
        if (sqlite3_column_type(st, c) == SQLITE_NULL) continue;
        // Integers are converted to text here, so 42 arrives as "42", as it does from PostgreSQL.
        // The byte count must be read after this call to match the converted text.
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        row[c] = std::string(t, sqlite3_column_bytes(st, c));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Status script(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "error";
      sqlite3_free(err);
      return fail("sqlite: " + m);
    }
    return ok();
  }

private:
  sqlite3* db_;
};

}  // namespace

SqlOpener sqliteOpener(std::string path) {
  return [path]() -> Result<std::unique_ptr<SqlConn>> {
    sqlite3* db = nullptr;
    // NOMUTEX leaves out the handle's own lock, so it relies on the SqlConn rule of one thread at
    // a time.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string m = db ? sqlite3_errmsg(db) : "out of memory";
      // A failed open usually still leaves a handle to close; closing null does nothing.
      sqlite3_close_v2(db);
      return fail("sqlite open " + path + ": " + m);
    }
    auto conn = std::make_unique<SqliteConn>(db);
    sqlite3_busy_timeout(db, 10000);
    QM_TRY(conn->script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;"));
    return std::unique_ptr<SqlConn>(std::move(conn));
  };
}

}  // namespace qm::svc
