#include "platform/base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/spawn.h"

namespace qm {

struct Timers::Impl {
  std::mutex mu;
  std::condition_variable cv;
  struct Item {
    TimePoint when;
    std::function<void()> fn;
  };
  std::map<uint64_t, Item> items;
  std::set<std::pair<TimePoint, uint64_t>> queue;
  uint64_t next = 1;
  std::thread th;

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto [when, id] = *queue.begin();
      if (Clock::now() < when) {
        cv.wait_until(lk, when);
        continue;
      }
      queue.erase(queue.begin());
      auto it = items.find(id);
      if (it == items.end()) continue;
      // Keep the item so reset() can re-arm a fired timer.
      auto fn = it->second.fn;
      it->second.when = TimePoint::max();
      lk.unlock();
      fn();
      lk.lock();
    }
  }
};

Timers::Timers() : impl_(new Impl) {
  impl_->th = spawn("timers", [this] { impl_->run(); });
  impl_->th.detach();
}
Timers::~Timers() = default;  // lives until the process ends

Timers& Timers::shared() {
  static Timers* t = new Timers();
  return *t;
}

TimerHandle Timers::at(TimePoint when, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->next++;
    impl_->items[id] = {when, std::move(fn)};
    impl_->queue.insert({when, id});
  }
  impl_->cv.notify_one();
  return TimerHandle(this, id);
}

bool TimerHandle::cancel() const {
  if (!t_) return false;
  auto* im = t_->impl_;
  std::lock_guard lk(im->mu);
  auto it = im->items.find(id_);
  if (it == im->items.end()) return false;
  bool pending = it->second.when != TimePoint::max();
  if (pending) im->queue.erase({it->second.when, id_});
  im->items.erase(it);
  return pending;
}

void TimerHandle::reset(Duration d) const {
  if (!t_) return;
  auto* im = t_->impl_;
  {
    std::lock_guard lk(im->mu);
    auto it = im->items.find(id_);
    if (it == im->items.end()) return;
    if (it->second.when != TimePoint::max()) im->queue.erase({it->second.when, id_});
    it->second.when = Clock::now() + d;
    im->queue.insert({it->second.when, id_});
  }
  im->cv.notify_one();
}

bool TimerHandle::pending() const {
  if (!t_) return false;
  auto* im = t_->impl_;
  std::lock_guard lk(im->mu);
  auto it = im->items.find(id_);
  return it != im->items.end() && it->second.when != TimePoint::max();
}

}  // namespace qm
