#include "platform/base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/spawn.h"

namespace qm {

struct TimerHandle::Entry {
  Entry(Timers::Impl* i, std::function<void()> f) : im(i), fn(std::move(f)) {}
  Timers::Impl* const im;
  const std::function<void()> fn;
  // Guarded by im->mu.
  TimePoint when{};
  uint64_t seq = 0;  // orders timers due at the same instant
  bool queued = false;
  bool cancelled = false;
};

using Entry = TimerHandle::Entry;

struct Timers::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: the timers waiting to fire, soonest first. Nothing else
  // refers to a timer from here, so one that fired or was cancelled is gone
  // once its handles are.
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> queue;
  uint64_t next = 1;

  // REQUIRES: mu held.
  void queueLocked(const std::shared_ptr<Entry>& e, TimePoint when) {
    e->when = when;
    e->seq = next++;
    e->queued = true;
    queue.emplace(std::pair{when, e->seq}, e);
  }

  // REQUIRES: mu held, and the caller holds a reference to e (so that the
  // callback's captures are never freed under mu).
  bool unqueueLocked(Entry& e) {
    if (!e.queued) return false;
    queue.erase({e.when, e.seq});
    e.queued = false;
    return true;
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = queue.begin();
      if (TimePoint when = it->first.first; Clock::now() < when) {
        cv.wait_until(lk, when);  // a copy: the entry may go while we wait
        continue;
      }
      auto e = std::move(it->second);
      queue.erase(it);
      e->queued = false;
      lk.unlock();
      e->fn();
      // Often the last reference: the captures go outside the lock.
      e.reset();
      lk.lock();
    }
  }
};

Timers::Timers() : impl_(new Impl) {
  // Lives until the process ends, like the object itself.
  spawn("timers", [this] { impl_->run(); }).detach();
}
Timers::~Timers() = default;

Timers& Timers::shared() {
  static Timers* t = new Timers();
  return *t;
}

TimerHandle Timers::at(TimePoint when, std::function<void()> fn) {
  auto e = std::make_shared<Entry>(impl_, std::move(fn));
  {
    std::lock_guard lk(impl_->mu);
    impl_->queueLocked(e, when);
  }
  impl_->cv.notify_one();
  return TimerHandle(std::move(e));
}

size_t Timers::waiting() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queue.size();
}

bool TimerHandle::cancel() const {
  if (!e_) return false;
  std::lock_guard lk(e_->im->mu);
  e_->cancelled = true;
  return e_->im->unqueueLocked(*e_);
}

void TimerHandle::reset(Duration d) const {
  if (!e_) return;
  auto* im = e_->im;
  {
    std::lock_guard lk(im->mu);
    if (e_->cancelled) return;
    im->unqueueLocked(*e_);
    im->queueLocked(e_, Clock::now() + d);
  }
  im->cv.notify_one();
}

bool TimerHandle::pending() const {
  if (!e_) return false;
  std::lock_guard lk(e_->im->mu);
  return e_->queued;
}

}  // namespace qm
