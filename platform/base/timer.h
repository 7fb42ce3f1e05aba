// One shared timer thread for debounce, re-scan, retry and save timers.
//
// Callbacks run on the timer thread and must be short: hand longer work to a
// task. A TimerHandle cancels or re-arms its timer; destroying the handle does
// not cancel it. The timer thread holds a timer only while it waits to fire:
// a fired or cancelled timer lives on in its handles alone, and with the last
// of them it is gone. Thread safe.
#pragma once

#include <cstddef>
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
  // Re-arms the timer to fire after d, whether or not it already fired; a
  // cancelled timer stays cancelled.
  void reset(Duration d) const;
  bool pending() const;
  explicit operator bool() const { return e_ != nullptr; }

  struct Entry;

private:
  friend class Timers;
  explicit TimerHandle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
  std::shared_ptr<Entry> e_;
};

class Timers {
public:
  static Timers& shared();
  TimerHandle at(TimePoint when, std::function<void()> fn);
  TimerHandle after(Duration d, std::function<void()> fn) { return at(Clock::now() + d, std::move(fn)); }

  // Timers waiting to fire (for tests).
  size_t waiting() const;

  struct Impl;

private:
  Timers();
  ~Timers();
  Impl* impl_;
};

}  // namespace qm
