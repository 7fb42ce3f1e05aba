// Several instances on one PostgreSQL: events between them.
//
// Every instance LISTENs on one channel and sends each event to all
// (NOTIFY); an event too big for a notification goes into the bus table and
// the notification names its row. Events are JSON objects; an instance also
// receives its own. Delivery is best effort: while the listening connection
// is re-established, events are lost (presence is kept in the tables, so the
// next change puts the lists right).
//
// publish() never blocks: a thread of its own sends. onEvent runs on the
// listening thread and must not block either.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "service/storage.h"

namespace qm::svc {

class Cluster {
public:
  Cluster(std::string url, std::string instanceId, Storage& db);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Connects the listener (an error when that fails) and starts both threads.
  Status start(std::function<void(const nlohmann::json&)> onEvent);
  void publish(const nlohmann::json& event);
  const std::string& id() const { return id_; }

private:
  void listenLoop();
  void sendLoop();

  const std::string url_, id_;
  Storage& db_;
  std::function<void(const nlohmann::json&)> onEvent_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;  // guarded by mu_
  std::thread listener_, sender_;
  void* listenConn_ = nullptr;  // PGconn, owned by the listening thread after start
};

}  // namespace qm::svc
