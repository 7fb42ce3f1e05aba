// One shared timer thread for debounce, re-scan, retry and save timers.
//
// Callbacks run on the timer thread and must be short: hand longer work to a
// task. A TimerHandle cancels or re-arms its timer; destroying the handle does
// not cancel it. Thread safe.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/context.h"

namespace qm {

class Timers;

class TimerHandle {
public:
  TimerHandle() = default;
  // Stops the timer if it has not fired yet; true if it was still pending.
  bool cancel() const;
  // Re-arms the timer to fire after d (whether or not it already fired).
  void reset(Duration d) const;
  bool pending() const;
  explicit operator bool() const { return id_ != 0; }

private:
  friend class Timers;
  TimerHandle(Timers* t, uint64_t id) : t_(t), id_(id) {}
  Timers* t_ = nullptr;
  uint64_t id_ = 0;
};

class Timers {
public:
  static Timers& shared();
  TimerHandle at(TimePoint when, std::function<void()> fn);
  TimerHandle after(Duration d, std::function<void()> fn) { return at(Clock::now() + d, std::move(fn)); }

  struct Impl;

private:
  friend class TimerHandle;
  Timers();
  ~Timers();
  Impl* impl_;
};

}  // namespace qm
