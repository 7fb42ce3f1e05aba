/*
 * Starts named threads and keeps those of a group until they are joined. A task's last step puts
 * its own list position into done; reapLocked() then moves such threads out of running, and the
 * caller joins them after letting go of mu. Each task shares ownership of the State, so it can
 * still report its end after the TaskGroup itself is gone.
 */
#include "platform/base/spawn.h"

#include <pthread.h>

namespace qm {

std::thread spawn(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    // Linux refuses a longer name outright instead of cutting it.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  });
}

void spawnDetached(std::string name, std::function<void()> fn) {
  spawn(std::move(name), std::move(fn)).detach();
}

void TaskGroup::State::reapLocked(std::vector<std::thread>& out) {
  for (auto it : done) {
    // Erasing one list element leaves the iterators to the others valid, so done can store them.
    out.push_back(std::move(*it));
    running.erase(it);
  }
  done.clear();
}

bool TaskGroup::spawn(std::string name, std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopped) return false;
    st_->reapLocked(finished);
    st_->running.emplace_back();
    auto it = std::prev(st_->running.end());
    // Stored before the task can end: it reports itself under the same lock.
    *it = qm::spawn(std::move(name), [st = st_, it, fn = std::move(fn)] {
      fn();
      std::lock_guard l(st->mu);
      st->done.push_back(it);
      st->cv.notify_all();
    });
  }
  // Joined without mu, as a finished task may still be destroying what fn captured.
  for (auto& t : finished) t.join();
  return true;
}

void TaskGroup::stopAndJoin() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lk(st_->mu);
  st_->stopped = true;
  auto othersRunning = [&] {
    for (auto& t : st_->running)
      if (t.get_id() != self) return true;
    return false;
  };
  for (;;) {
    std::vector<std::thread> finished;
    st_->reapLocked(finished);
    if (!finished.empty()) {
      // Another caller may be waiting for exactly these tasks: it must look
      // again, or it would wait for a done entry that never comes.
      st_->cv.notify_all();
      lk.unlock();
      for (auto& t : finished) {
        // A task already in done gets here when destroying its captures destroys the group; it
        // cannot join itself.
        if (t.get_id() == self) t.detach();
        else t.join();
      }
      lk.lock();
      continue;
    }
    if (!othersRunning()) return;
    st_->cv.wait(lk, [&] { return !st_->done.empty() || !othersRunning(); });
  }
}

TaskGroup::~TaskGroup() {
  stopAndJoin();
  std::lock_guard lk(st_->mu);
  // Only the calling task's own thread can be left; destroying it while joinable would terminate
  // the process.
  for (auto& t : st_->running)
    if (t.joinable()) t.detach();
}

bool TaskGroup::stopped() const {
  std::lock_guard lk(st_->mu);
  return st_->stopped;
}

size_t TaskGroup::size() const {
  std::lock_guard lk(st_->mu);
  return st_->running.size();
}

}  // namespace qm
