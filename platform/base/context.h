// Context: a deadline plus cancellation, with a parent.
//
// A Context is a cheap shared handle. Cancelling a context cancels every
// context derived from it. Every network wait takes a Context or a deadline.
// Thread safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/error.h"

namespace qm {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using namespace std::chrono_literals;

extern const Error& errCanceled;          // "context canceled"
extern const Error& errDeadlineExceeded;  // "context deadline exceeded"

class Context {
public:
  // A context that is never done.
  static Context background();

  // A child that is done when this one is, or when cancel() is called on it.
  Context withCancel() const;
  // A child that is also done at the deadline (the earlier of parent's and d).
  Context withDeadline(TimePoint d) const;
  Context withTimeout(Duration d) const { return withDeadline(Clock::now() + d); }

  void cancel() const;
  bool done() const;
  // errCanceled / errDeadlineExceeded once done; ok before.
  Status err() const;
  std::optional<TimePoint> deadline() const;

  // Waits until done or until timeout passes; returns done().
  bool waitFor(Duration timeout) const;
  void wait() const;

  // Calls fn (once, on some thread) when the context becomes done; at once if
  // it already is. Returns a token for removeOnDone.
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t token) const;

  struct State;

private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace qm
