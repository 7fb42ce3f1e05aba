// State: the latest core snapshot on the GUI thread, refreshed by a polling
// task, and runAsync, the one way slow work leaves the GUI thread.
//
// The polling task waits on the core's change signal (pollWait at a time)
// and takes a snapshot on a change or when maxAge passed without one; the
// snapshot is applied on the GUI thread through an idle callback that holds
// the State. snap() and the subscribers belong to the GUI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/app/snapshot.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/spawn.h"

namespace qm {
class App;
}

namespace qm::gui {

class State : public std::enable_shared_from_this<State> {
public:
  // The core as the poller sees it; tests give a fake.
  struct Source {
    std::function<qm::Snapshot()> snapshot;
    std::function<bool(Duration)> waitChanged;  // true when a change was signalled
    std::function<void()> wake;                 // ends a wait early
  };

  // Takes the first snapshot synchronously; no subscriber yet.
  static std::shared_ptr<State> create(Source src);
  static std::shared_ptr<State> forCore(std::shared_ptr<App> core);
  ~State();

  // Waits; set before start.
  Duration pollWait = std::chrono::seconds(1);
  Duration maxAge = std::chrono::seconds(5);

  void start();
  // A snapshot now, on the GUI thread, applied at once.
  void Refresh();
  // GUI thread. Dropped after stop().
  void apply(qm::Snapshot s);
  // Sets stopped and ends the polling task before returning.
  void stop();
  bool stopped() const { return stopped_.load(); }

  const qm::Snapshot& snap() const { return snap_; }
  void subscribe(std::function<void()> fn) { subs_.push_back(std::move(fn)); }
  TimePoint started() const { return started_; }
  const std::shared_ptr<App>& core() const { return core_; }
  uint64_t snapshotsTaken() const { return taken_.load(); }

private:
  State() = default;
  void poll();

  Source src_;
  std::shared_ptr<App> core_;
  TimePoint started_{};
  qm::Snapshot snap_;                        // GUI thread
  std::vector<std::function<void()>> subs_;  // GUI thread
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> taken_{0};
  TaskGroup tasks_;  // the poll task
};

// Runs work on a new background task; afterwards done(result) is posted to
// the GUI thread at default idle priority. done may be empty. After
// stopAsync() started, done is dropped (work still runs to its end).
void runAsync(std::function<Status()> work, std::function<void(Status)> done);
// At quit: drops pending dones and waits for the running work.
void stopAsync();

// Posts fn to the GUI thread at default idle priority.
void postIdle(std::function<void()> fn);

}  // namespace qm::gui
