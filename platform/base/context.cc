/*
 * Keeps cancellation and deadlines in shared state blocks. A child registers a callback in its
 * parent and, when it has a deadline, a timer; cancel, the timer and the parent's callback all end
 * in finish, which wakes waiters and runs callbacks. Queries such as done and err also check the
 * clock, so they can report expiry before the timer has run.
 */
#include "platform/base/context.h"

#include <map>
#include <vector>

#include "platform/base/timer.h"

namespace qm {

const Error& errCanceled = Error::fixed("context canceled", ErrorKind::Canceled);
const Error& errDeadlineExceeded = Error::fixed("context deadline exceeded", ErrorKind::Timeout);

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool byDeadline = false;
  std::optional<TimePoint> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next = 1;
  TimerHandle timer;
  // Registration in the parent, removed when this context is done first.
  std::shared_ptr<State> parent;
  uint64_t parentToken = 0;

  void finish(bool deadlineHit) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<State> p;
    uint64_t tok = 0;
    {
      std::lock_guard lk(mu);
      // The first caller wins, so the reason stays fixed: a cancel followed by the timer still
      // reads as canceled.
      if (done) return;
      done = true;
      byDeadline = deadlineHit;
      // Taken out under the lock but run after its release, since a child's finish locks this same
      // mutex to erase its registration.
      cbs.swap(callbacks);
      p = std::move(parent);
      tok = parentToken;
    }
    cv.notify_all();
    timer.cancel();
    if (p) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(tok);
    }
    for (auto& [_, fn] : cbs) fn();
  }

  bool expiredLocked() const { return deadline && Clock::now() >= *deadline; }
};

Context Context::background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

static std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent,
                                             std::optional<TimePoint> d) {
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard lk(parent->mu);
    s->deadline = parent->deadline;
    // The earlier deadline wins: with the parent at 10 s and d at 30 s, the child keeps 10 s.
    if (d && (!s->deadline || *d < *s->deadline)) s->deadline = d;
  }
  // Register with the parent; a parent already done makes the child done.
  std::weak_ptr<Context::State> weak = s;
  bool parentDone = false, parentByDeadline = false;
  {
    std::lock_guard lk(parent->mu);
    if (parent->done) {
      parentDone = true;
      parentByDeadline = parent->byDeadline;
    } else {
      uint64_t tok = parent->next++;
      // Holds the child weakly, so a registration does not keep it alive.
      parent->callbacks[tok] = [weak, pstate = parent.get()] {
        if (auto c = weak.lock()) {
          bool bd;
          {
            std::lock_guard lk2(pstate->mu);
            bd = pstate->byDeadline;
          }
          c->finish(bd);
        }
      };
      s->parent = parent;
      s->parentToken = tok;
    }
  }
  if (parentDone) {
    s->finish(parentByDeadline);
    return s;
  }
  if (s->deadline) {
    if (Clock::now() >= *s->deadline) {
      s->finish(true);
    } else {
      s->timer = Timers::shared().at(*s->deadline, [weak] {
        if (auto c = weak.lock()) c->finish(true);
      });
    }
  }
  return s;
}

Context Context::withCancel() const { return Context(child(s_, std::nullopt)); }
Context Context::withDeadline(TimePoint d) const { return Context(child(s_, d)); }

void Context::cancel() const {
  // The background state is shared by the whole process, so cancelling it is ignored.
  if (s_ == background().s_) return;
  s_->finish(false);
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done || s_->expiredLocked();
}

Status Context::err() const {
  std::lock_guard lk(s_->mu);
  if (s_->done) return fail(s_->byDeadline ? errDeadlineExceeded : errCanceled);
  if (s_->expiredLocked()) return fail(errDeadlineExceeded);
  return ok();
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::waitFor(Duration timeout) const {
  std::unique_lock lk(s_->mu);
  auto until = Clock::now() + timeout;
  // With 5 s asked and 2 s left to the deadline, this returns true after about 2 s, even if the
  // timer has not run yet.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->done; });
  return s_->done || s_->expiredLocked();
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

uint64_t Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      uint64_t tok = s_->next++;
      s_->callbacks[tok] = std::move(fn);
      return tok;
    }
  }
  // Runs with the mutex released, so fn may use this context; tokens start at 1, so 0 matches no
  // registration.
  fn();
  return 0;
}

// A callback that finish has already taken out can still run after this returns.
void Context::removeOnDone(uint64_t token) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(token);
}

}  // namespace qm
