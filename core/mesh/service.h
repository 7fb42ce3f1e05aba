// Service: the device's session with the mesh service, reconnecting by itself.
//
// One run loop thread per Service dials the WebSocket, answers the challenge
// with the device key, hands device lists to the engine, and reads messages
// until the connection fails; then it waits (back-off) and starts again. A
// removal (403 at connection, or "removed") ends it for good. While a session
// is ready the Service is the engine's Hub.
//
// Thread safety: every public method may be called from any thread. Close
// never blocks; wait() tells when the run loop has ended. mu_ guards the
// session fields and is never held while writing, waiting or calling into
// the engine; the engine's lock is never taken while mu_ is held.
//
// Ownership: the Service keeps the engine alive until its run loop ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/mesh/msg.h"
#include "core/sync/engine.h"
#include "platform/base/context.h"
#include "platform/base/spawn.h"
#include "platform/http/ws.h"

namespace qm::mesh {

// "this device was removed from the account": ends the run loop for good.
extern const Error& errRemoved;
// "not connected to the service": Send or Request without a ready session.
extern const Error& errNotConnected;

// The built-in mesh service base URL (a build setting; empty by default).
std::string defaultBase();

struct ServiceTimings {
  Duration backoffUnit = 1s;  // first wait; doubles while below 120 units
  Duration stable = 60s;      // a session that lasted longer starts the back-off afresh
  Duration dial = 20s;
  Duration handshake = 20s;  // challenge through "ready"
  Duration keepAlive = 25s;  // "ping" interval while ready
  Duration write = 10s;      // limit of a ping or a signal
  // No message at all for this long while ready ends the session: the
  // service answers every ping, so a silent one is gone.
  Duration idle = 60s;
};

struct ServiceOptions {
  ServiceTimings timings;
  // A signal from another device (sender, raw JSON data). Unset: the engine's.
  std::function<void(const std::string& from, const std::string& data)> onSignal;
  // Another device asks this one to join a relay room ("from", "id", "token").
  // Unset: the service relay joins it.
  std::function<void(const svcMsg&)> onRelay;
  // Every wait of the run loop between sessions (tests check the back-off).
  std::function<void(Duration)> onBackoff;
};

class Service final : public Hub, public std::enable_shared_from_this<Service> {
public:
  // Reads the account ID from the configuration and starts the run loop.
  // An empty base means the built-in default.
  static std::shared_ptr<Service> start(std::shared_ptr<Engine> e, std::string base, ServiceOptions opt = {});
  ~Service() override;

  // Ends the run loop and closes the WebSocket with 1000. Returns at once.
  void Close() override;
  // Waits up to timeout for the run loop to end; true when it has.
  bool wait(Duration timeout);

  // One "signal" to device `to`; data is raw JSON, embedded unchanged.
  [[nodiscard]] qm::Status Send(const std::string& to, const std::string& data) override;
  // Sends m with a fresh rid and waits for its reply (ctx limits both). A
  // refusal fails with its "err" (or "the service refused the request").
  Result<svcMsg> Request(const Context& ctx, svcMsg m);

  // (ready, text of the error that ended the last session).
  std::pair<bool, std::string> Connected();
  // Sessions that reached "ready" so far.
  uint64_t generation();
  const std::string& base() const { return base_; }
  // Runs fn on a task of this Service; ctx ends on Close, which joins the
  // task. False (fn not run) once closed.
  bool spawnTask(std::string name, std::function<void(const Context& ctx)> fn);

private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<svcMsg> reply;
    bool gone = false;  // the session ended first
  };

  Service(std::shared_ptr<Engine> e, std::string base, std::string account, ServiceOptions opt);
  void run();
  Status session();
  Status handle(const svcMsg& m);
  void removed();
  void endSessionLocked();
  Status writeText(const std::shared_ptr<http::WebSocket>& ws, const std::string& text, Deadline dl);

  // Constant after construction.
  std::shared_ptr<Engine> e_;
  const std::string base_;
  const std::string account_;
  const ServiceOptions opt_;
  const Context cancel_;
  Done done_;
  // The run loop; Close and the destructor join it.
  TaskGroup tasks_;

  std::mutex mu_;
  std::shared_ptr<http::WebSocket> ws_;   // guarded by mu_: set when ready
  std::shared_ptr<http::WebSocket> cur_;  // guarded by mu_: the socket being used, ready or not
  bool connected_ = false;                // guarded by mu_
  std::string lastErr_;                   // guarded by mu_
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  uint64_t gen_ = 0;                      // guarded by mu_
  std::atomic<uint64_t> rid_{0};
};

}  // namespace qm::mesh
