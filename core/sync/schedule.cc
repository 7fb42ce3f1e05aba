// Pull scheduling: which folders to fetch from which peer, and when; one
// queue per peer and folder, a failed pull backs off.
#include <algorithm>

#include "core/folder/folder.h"
#include "core/sync/engine.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"

namespace qm {

namespace {

// "10s", "1m20s", "2m40s".
std::string fmtBackoff(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return std::to_string(secs) + "s";
  std::string out = std::to_string(secs / 60) + "m";
  // Whole minutes leave the seconds out: 120 s gives "2m", 160 s gives "2m40s".
  if (secs % 60) out += std::to_string(secs % 60) + "s";
  return out;
}

}  // namespace

// Copies the IDs first because evalPeer locks mu_ itself. A peer removed in between is simply not
// found there.
void Engine::evalAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, _] : peers_) ids.push_back(id);
  }
  for (auto& id : ids) evalPeer(id);
}

// Collects the jobs under mu_ and queues them after releasing it, so enqueue takes jobMu_ without
// mu_ held.
void Engine::evalPeer(const std::string& peer) {
  std::vector<job> jobs;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second->state || !links_.count(peer)) {
      // nothing to pull from
    } else {
      auto& ps = *it->second;
      auto now = Clock::now();
      // The back-off belongs to the peer, not the folder: one failed pull holds back new jobs for
      // all its folders. The pending check keeps it to one timer.
      if (ps.failUntil > now) {
        if (!ps.retry.pending()) {
          // A weak pointer, so a waiting timer does not keep the engine alive.
          std::weak_ptr<Engine> weak = weak_from_this();
          ps.retry = Timers::shared().at(ps.failUntil + timings.retrySlack, [weak, peer] {
            auto e = weak.lock();
            if (!e) return;
            {
              std::lock_guard lk2(e->mu_);
              auto p = e->peers_.find(peer);
              // Cleared before the evaluation, so that evalPeer can set a new timer if the peer is
              // backing off again.
              if (p != e->peers_.end()) p->second->retry = TimerHandle();
            }
            e->tasks_.spawn("retry", [e, peer] { e->evalPeer(peer); });
          });
        }
      } else {
        for (const auto& fi : ps.state->Folders) {
          if (!folders_.count(fi.ID)) continue;
          auto s = ps.synced.find(fi.ID);
          int64_t have = s == ps.synced.end() ? 0 : s->second;
          // Compared for difference, not order, so a generation that went back is pulled as well.
          // A folder not pulled yet counts as generation 0.
          if (fi.Gen != have) jobs.push_back({peer, fi.ID, fi.Gen});
        }
      }
    }
  }
  for (auto& j : jobs) enqueue(j.peer, j.folder, j.gen);
  if (evalHook) evalHook(peer);
}

void Engine::enqueue(const std::string& peer, const std::string& folder, int64_t gen) {
  std::string key = peer + "|" + folder;
  {
    std::lock_guard lk(jobMu_);
    // Replaces a job still waiting: if 6 and then 7 arrive while 5 is being pulled, only 7 runs
    // next.
    pending_[key] = job{peer, folder, gen};
    if (running_[key]) return;
    running_[key] = true;
  }
  auto self = shared_from_this();
  tasks_.spawn("pull", [self, key] {
    for (;;) {
      job j;
      {
        std::lock_guard lk(self->jobMu_);
        auto it = self->pending_.find(key);
        if (it == self->pending_.end()) {
          // Finding no job and clearing the mark share one hold of jobMu_. Otherwise a job queued
          // in between would see the mark, start no task and be left waiting.
          self->running_.erase(key);
          return;
        }
        j = it->second;
        self->pending_.erase(it);
      }
      self->syncWith(j.peer, j.folder, j.gen);
    }
  });
}

void Engine::syncWith(const std::string& peer, const std::string& folder, int64_t gen) {
  std::shared_ptr<FolderState> f;
  LinkPtr l;
  std::string name;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto fi = folders_.find(folder);
    auto pi = peers_.find(peer);
    auto li = links_.find(peer);
    // The folder, peer or link may have gone while the job was queued; the job is then dropped
    // without counting as a failure.
    if (fi == folders_.end() || pi == peers_.end() || li == links_.end()) return;
    f = fi->second;
    l = li->second->link;
    name = deviceNameLocked(peer);
  }
  auto r = pullFolder(*this, *f, *l, name);
  Duration backoff{};
  {
    std::lock_guard lk(mu_);
    // The progress text goes with the outcome in one step, so a failed pull
    // never shows the folder's idle status_ in between.
    status_.erase(folder);
    auto pi = peers_.find(peer);
    if (pi != peers_.end()) {
      auto& ps = *pi->second;
      if (r) {
        ps.fails = 0;
        // Records the generation the job was queued for. If the peer has announced a newer one
        // since, the next evalPeer sees the difference and pulls again.
        ps.synced[folder] = gen;
      } else {
        ps.fails++;
        // fails is raised first, so with the default unit of 5 s the waits are 10, 20, 40, 80 and
        // 160 s, and stay at 160 s.
        backoff = timings.backoffUnit * (1 << std::min(ps.fails, 5));
        ps.failUntil = Clock::now() + backoff;
        status_[folder] = "Problem syncing with " + name + ": " + r.error().message();
        log::info("[{}] sync with {} failed: {} (retry in {})", f->folder().Label, name,
                  r.error().message(), fmtBackoff(backoff));
      }
    }
  }
  // failUntil now lies ahead, so this call queues nothing and sets the retry timer.
  if (!r) evalPeer(peer);
  update();
}

void Engine::pulled(const std::string&) {
  // Peers learn of the new generation at once, not at the next resend.
  kickAll();
}

}  // namespace qm
