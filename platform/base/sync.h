// Small synchronisation primitives: Signal (a one-slot queue of empty
// messages) and Done (fires once). Both are thread safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/base/context.h"

namespace qm {

// A one-slot queue of empty messages. notify() never blocks; a notify while a
// message is already waiting is dropped, so bursts collapse into one wake-up.
class Signal {
public:
  void notify() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  // Takes a waiting message without blocking.
  bool tryTake() {
    std::lock_guard lk(mu_);
    bool p = pending_;
    pending_ = false;
    return p;
  }
  // Waits for a message up to timeout; true if one was taken.
  bool waitFor(Duration timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_; });
    pending_ = false;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Fires once; any number of waiters.
class Done {
public:
  void fire() {
    {
      std::lock_guard lk(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
  }
  bool waitFor(Duration timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return fired_; });
  }

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace qm
