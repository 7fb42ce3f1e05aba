/*
 * Exchanges JSON events between instances through PostgreSQL notifications, using two threads with
 * a connection each. publish queues the serialized event; sendLoop takes it out and notifies the
 * channel, storing large events through db_ first. listenLoop receives notifications, fetches
 * stored events by row id and hands the parsed object to the callback. The queue is shared under
 * mu_, and stop_ ends both loops.
 */
#include "service/cluster.h"

#include <libpq-fe.h>
#include <poll.h>

#include "platform/base/log.h"
#include "service/net.h"

namespace qm::svc {
namespace {

constexpr const char* kChannel = "quillmere_service";
// NOTIFY payloads must stay under 8000 bytes.
constexpr size_t kInlinePayload = 7000;

// A failed attempt still returns a PGconn that must be finished, and its error text belongs to it,
// so the text is copied first.
PGconn* connect(const std::string& url, std::string* err) {
  PGconn* c = PQconnectdb(url.c_str());
  if (c && PQstatus(c) == CONNECTION_OK) return c;
  if (err) *err = c ? PQerrorMessage(c) : "out of memory";
  PQfinish(c);
  return nullptr;
}

// LISTEN lasts only as long as its session, so a new connection has to issue it again.
bool listen(PGconn* c) {
  PGresult* r = PQexec(c, (std::string("LISTEN ") + kChannel).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

}  // namespace

Cluster::Cluster(std::string url, std::string instanceId, Storage& db)
    : url_(std::move(url)), id_(std::move(instanceId)), db_(db) {}

// The sender does not drain the queue first, so events left in it are lost. The connection is
// closed after the join because the listening thread may replace it until then.
Cluster::~Cluster() {
  stop_ = true;
  cv_.notify_all();
  if (listener_.joinable()) listener_.join();
  if (sender_.joinable()) sender_.join();
  if (listenConn_) PQfinish(static_cast<PGconn*>(listenConn_));
}

// Connecting before the threads start lets a bad URL reach the caller as an error. onEvent_ is set
// first because the listener reads it without a lock.
Status Cluster::start(std::function<void(const nlohmann::json&)> onEvent) {
  onEvent_ = std::move(onEvent);
  std::string err;
  PGconn* c = connect(url_, &err);
  if (!c) return fail("postgresql: " + err);
  if (!listen(c)) {
    std::string m = PQerrorMessage(c);
    PQfinish(c);
    return fail("postgresql LISTEN: " + m);
  }
  listenConn_ = c;
  listener_ = std::thread([this] { listenLoop(); });
  sender_ = std::thread([this] { sendLoop(); });
  return ok();
}

void Cluster::publish(const nlohmann::json& event) {
  {
    std::lock_guard lock(mu_);
    out_.push_back(event.dump());
  }
  cv_.notify_one();
}

void Cluster::listenLoop() {
  auto* c = static_cast<PGconn*>(listenConn_);
  while (!stop_) {
    if (!c || PQstatus(c) != CONNECTION_OK) {
      if (c) PQfinish(c);
      listenConn_ = nullptr;
      std::string err;
      c = connect(url_, &err);
      if (c && !listen(c)) {
        PQfinish(c);
        c = nullptr;
      }
      listenConn_ = c;
      if (!c) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      log::info("cluster: listening again");
    }
    pollfd p{PQsocket(c), POLLIN, 0};
    // The 250 ms limit lets the loop notice stop_ on a quiet channel.
    if (poll(&p, 1, 250) < 0) continue;
    if (!PQconsumeInput(c)) {
      log::warn("cluster: {}", PQerrorMessage(c));
      PQfinish(c);
      c = nullptr;
      listenConn_ = nullptr;
      continue;
    }
    // One read may bring several notifications, so they are drained before polling again.
    while (PGnotify* n = PQnotifies(c)) {
      std::string payload = n->extra;
      PQfreemem(n);
      // A JSON object starts with a brace, so '#' cannot be confused with an inline event: "#42"
      // means row 42.
      if (!payload.empty() && payload[0] == '#') {
        // The event is in the bus table.
        int64_t id = 0;
        try {
          id = std::stoll(payload.substr(1));
        } catch (const std::exception&) {
          continue;
        }
        auto row = db_.busGet(id);
        if (!row || !*row) continue;
        payload = **row;
      }
      // Without exceptions, bad JSON yields a discarded value, which fails is_object() and is
      // dropped.
      auto ev = nlohmann::json::parse(payload, nullptr, false);
      if (ev.is_object() && onEvent_) onEvent_(ev);
    }
  }
}

void Cluster::sendLoop() {
  PGconn* c = nullptr;
  while (!stop_) {
    std::string ev;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stop_ || !out_.empty(); });
      if (out_.empty()) continue;
      ev = std::move(out_.front());
      out_.pop_front();
    }
    // An event of 7000 bytes goes inline, one of 7001 is stored. Storing it before the
    // notification means receivers can find the row.
    if (ev.size() > kInlinePayload) {
      auto id = db_.busPut(ev, nowMs());
      if (!id) {
        log::warn("cluster: {}", id.error().message());
        continue;
      }
      ev = "#" + std::to_string(*id);
    }
    // The kept connection may have died since the last event, so a failed send gets one more try
    // on a fresh one. If connecting fails, the event is dropped.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!c) {
        std::string err;
        c = connect(url_, &err);
        if (!c) {
          log::warn("cluster: postgresql: {}", err);
          break;
        }
      }
      const char* params[] = {kChannel, ev.c_str()};
      // Unlike the NOTIFY statement, pg_notify accepts parameters, so the payload needs no
      // quoting. Being a SELECT, it succeeds with PGRES_TUPLES_OK.
      PGresult* r = PQexecParams(c, "SELECT pg_notify($1, $2)", 2, nullptr, params, nullptr, nullptr, 0);
      bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
      if (ok) break;
      log::warn("cluster: notify: {}", PQerrorMessage(c));
      PQfinish(c);
      c = nullptr;
    }
  }
  if (c) PQfinish(c);
}

}  // namespace qm::svc
