// PostgreSQL connections for Storage (libpq). Parameters go as text and the
// server infers their types from the statement.
#include <libpq-fe.h>

#include "service/storage.h"

namespace qm::svc {
namespace {

// "?" placeholders become $1, $2, ... (our SQL has no "?" inside literals).
std::string renumber(const std::string& sql) {
  // Numbers run from left to right, so "a = ? AND b = ?" becomes "a = $1 AND b = $2" and params[0]
  // lands on the first mark.
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?')
      out += "$" + std::to_string(++n);
    else
      out += c;
  }
  return out;
}

// Owns the PGconn it is given: the destructor finishes it, so nobody else may.
class PgConn final : public SqlConn {
public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  Result<std::vector<SqlRow>> query(const std::string& sql, const std::vector<SqlValue>& params) override {
    // Sized once and never grown, so the c_str() pointers kept in values stay valid until
    // PQexecParams returns.
    std::vector<std::string> text(params.size());
    std::vector<const char*> values(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      if (std::holds_alternative<std::nullptr_t>(params[i])) {
        // A null pointer is libpq's SQL NULL; an empty string stays a real, empty value.
        values[i] = nullptr;
        continue;
      }
      if (auto* n = std::get_if<int64_t>(&params[i]))
        text[i] = std::to_string(*n);
      else
        text[i] = std::get<std::string>(params[i]);
      values[i] = text[i].c_str();
    }
    PGresult* r = PQexecParams(c_, renumber(sql).c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    // Frees the result on each return below. A null result is harmless here: its status reads as a
    // fatal error.
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(r, PQclear);
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return fail(std::string("postgresql: ") + PQerrorMessage(c_));
    std::vector<SqlRow> rows;
    int nr = PQntuples(r), nc = PQnfields(r);
    for (int i = 0; i < nr; ++i) {
      // Cells start as nullopt and only non-NULL ones are filled, which keeps NULL apart from "".
      SqlRow row(nc);
      for (int j = 0; j < nc; ++j)
        if (!PQgetisnull(r, i, j)) row[j] = std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Status script(const std::string& sql) override {
    // Unlike PQexecParams, PQexec takes several statements separated by semicolons, as a schema
    // script needs.
    PGresult* r = PQexec(c_, sql.c_str());
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(r, PQclear);
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return fail(std::string("postgresql: ") + PQerrorMessage(c_));
    return ok();
  }

private:
  PGconn* c_;
};

}  // namespace

SqlOpener postgresOpener(std::string url) {
  return [url]() -> Result<std::unique_ptr<SqlConn>> {
    PGconn* c = PQconnectdb(url.c_str());
    // Null means only that memory ran out; a refused connection still yields an object, which
    // holds the message and must be finished.
    if (!c) return fail("postgresql: out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      // Copied first, because PQfinish frees the message buffer.
      std::string m = PQerrorMessage(c);
      PQfinish(c);
      while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
      return fail("postgresql: " + m);
    }
    // Concurrent CREATE ... IF NOT EXISTS from several instances can still
    // collide; the schema script is retried by the caller's restart.
    PGresult* r = PQexec(c, "SET client_min_messages TO warning");
    PQclear(r);
    return std::unique_ptr<SqlConn>(std::make_unique<PgConn>(c));
  };
}

}  // namespace qm::svc
