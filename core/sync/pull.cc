// Pull scheduling and the pull: which folders to fetch from which peer, when,
// and what to take from the peer's index.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <deque>
#include <set>
#include <unordered_map>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/wants.h"
#include "core/sync/engine.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"
#include "platform/mux/session.h"

namespace qm {

namespace {

constexpr int64_t kHourNs = 3600LL * 1'000'000'000;
// Requests in flight ahead of the file being received.
constexpr size_t kAskAhead = 64;
// A batch of staged files is committed at whichever limit comes first.
constexpr size_t kBatchFiles = 128;
constexpr int64_t kBatchBytes = int64_t(32) << 20;

int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "10s", "1m20s", "2m40s".
std::string fmtBackoff(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return std::to_string(secs) + "s";
  std::string out = std::to_string(secs / 60) + "m";
  if (secs % 60) out += std::to_string(secs % 60) + "s";
  return out;
}

}  // namespace

bool isConnError(const Error& e) {
  for (ErrorKind k : {ErrorKind::Conn, ErrorKind::Timeout, ErrorKind::Canceled, ErrorKind::Closed, ErrorKind::Transfer})
    if (e.isKind(k)) return true;
  return false;
}

bool stopsPull(const Error& e) {
  return e.is(errNotSynced) || e.is(errWrongFolder) || e.is(errFolderEmpty);
}

void Engine::evalAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    for (auto& [id, _] : peers) ids.push_back(id);
  }
  for (auto& id : ids) evalPeer(id);
}

void Engine::evalPeer(const std::string& peer) {
  std::vector<job> jobs;
  {
    std::lock_guard lk(mu);
    auto it = peers.find(peer);
    if (it == peers.end() || !it->second->state || !links.count(peer)) {
      // nothing to pull from
    } else {
      auto& ps = *it->second;
      auto now = Clock::now();
      if (ps.failUntil > now) {
        if (!ps.retry.pending()) {
          std::weak_ptr<Engine> weak = weak_from_this();
          ps.retry = Timers::shared().at(ps.failUntil + timings.retrySlack, [weak, peer] {
            auto e = weak.lock();
            if (!e) return;
            {
              std::lock_guard lk2(e->mu);
              auto p = e->peers.find(peer);
              if (p != e->peers.end()) p->second->retry = TimerHandle();
            }
            e->tasks_.spawn("retry", [e, peer] { e->evalPeer(peer); });
          });
        }
      } else {
        for (const auto& fi : ps.state->Folders) {
          if (!folders.count(fi.ID)) continue;
          auto s = ps.synced.find(fi.ID);
          int64_t have = s == ps.synced.end() ? 0 : s->second;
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
    std::lock_guard lk(mu);
    if (stopped_) return;
    auto fi = folders.find(folder);
    auto pi = peers.find(peer);
    auto li = links.find(peer);
    if (fi == folders.end() || pi == peers.end() || li == links.end()) return;
    f = fi->second;
    l = li->second->link;
    name = deviceNameLocked(peer);
  }
  auto r = pull(*f, *l, name);
  Duration backoff{};
  {
    std::lock_guard lk(mu);
    // The progress text goes with the outcome in one step, so a failed pull
    // never shows the folder's idle status in between.
    status.erase(folder);
    auto pi = peers.find(peer);
    if (pi != peers.end()) {
      auto& ps = *pi->second;
      if (r) {
        ps.fails = 0;
        ps.synced[folder] = gen;
      } else {
        ps.fails++;
        backoff = timings.backoffUnit * (1 << std::min(ps.fails, 5));
        ps.failUntil = Clock::now() + backoff;
        status[folder] = "Problem syncing with " + name + ": " + r.error().message();
        log::info("[{}] sync with {} failed: {} (retry in {})", f->folder().Label, name,
                  r.error().message(), fmtBackoff(backoff));
      }
    }
  }
  if (!r) evalPeer(peer);
  update();
}

qm::Status Engine::pull(FolderState& f, Link& l, const std::string& peerName) {
  const std::string& label = f.folder().Label;
  const std::string& folderID = f.folder().ID;
  f.waitScanned();

  auto ctx = Context::background().withTimeout(timings.streamOpen);
  auto stream = l.Open(ctx);
  ctx.cancel();
  if (!stream) return fail(stream.error());
  auto s = newSession(std::move(*stream), l.Peer());
  s->timings = timings.session;
  struct Closer {
    session& s;
    ~Closer() { s.close(); }
  } closer{*s};
  Msg open;
  open.T = "open";
  open.Kind = "sync";
  s->stream().setWriteDeadline(Clock::now() + timings.streamOpen);
  QM_TRY(s->write(open));
  auto remote = s->getIndex(folderID);
  if (!remote) return fail(remote.error());

  Index local = f.snapshot();
  int64_t now = wallNowNs();
  int ahead = 0;
  std::vector<std::string> work;
  std::set<std::string> incoming;
  for (const auto& [rel, re] : *remote) {
    if (!safeRel(rel)) continue;
    if (re.MTime > now + kHourNs) ahead++;
    auto li = local.find(rel);
    const Entry* le = li == local.end() ? nullptr : &li->second;
    if (wants(le, re)) {
      work.push_back(rel);
      if (!re.Deleted) incoming.insert(foldCase(rel));
    } else if (le && !le->Deleted && !re.Deleted && le->Base < re.Base && le->Size == re.Size &&
               sameTime(le->MTime, re.MTime)) {
      f.adoptBase(rel, re.Base);
    }
  }
  if (ahead > 0)
    log::info("[{}] {} entries from {} are dated over an hour ahead; its clock may be wrong", label, ahead,
              peerName);
  if (work.empty()) {
    f.save();
    return ok();
  }
  auto cls = [&](const std::string& rel) {
    const Entry& e = remote->at(rel);
    if (e.Deleted && !e.Dir && incoming.count(foldCase(rel))) return 0;
    if (e.Deleted && e.Dir) return 2;
    return 1;
  };
  std::sort(work.begin(), work.end(), [&](const std::string& a, const std::string& b) {
    int ca = cls(a), cb = cls(b);
    if (ca != cb) return ca < cb;
    if (ca == 2) {
      auto da = std::count(a.begin(), a.end(), '/'), db = std::count(b.begin(), b.end(), '/');
      if (da != db) return da > db;
    }
    return a < b;
  });

  // Files are asked for ahead of their turn (the server answers in order),
  // so small files do not each wait a round trip, and their bodies are
  // staged and committed in batches, so they share their flushes to disk.
  std::mutex resMu;  // first: a batch is committed beside the loop
  std::optional<Error> first;
  std::atomic<size_t> applied{0};
  auto failed = [&](const std::string& rel, const Error& e) {
    log::info("[{}] {}: {}", label, rel, e.message());
    std::lock_guard lk(resMu);
    if (!first) first = Error::wrap(rel, e);
    return isConnError(e) || stopsPull(e);
  };
  // A path refused before any byte is asked for: a refusal mid-stream would
  // close the session and end the pull at this path on every retry.
  auto refusal = [&](const std::string& rel) -> std::optional<Error> {
    auto seen = f.look(rel);
    if (!seen && (seen.error().is(errNotRegular) || seen.error().is(errCaseClash))) return seen.error();
    if (seen && *seen && (*seen)->Dir) return Error(kFolderInWay, ErrorKind::FolderInWay);
    return std::nullopt;
  };
  auto isFile = [&](size_t i) {
    const Entry& e = remote->at(work[i]);
    return !e.Deleted && !e.Dir;
  };
  // On a full disk the files that still fit go on arriving; one at least as
  // large as a file that found no room is not asked for this time.
  std::atomic<int64_t> noRoomFrom{INT64_MAX};
  auto noteFull = [&](const Error& e, int64_t size) {
    if (!e.is(errDiskFull)) return;
    for (int64_t cur = noRoomFrom.load(); size < cur && !noRoomFrom.compare_exchange_weak(cur, size);) {
    }
  };

  std::deque<size_t> asked;  // work items whose "get" is on its way, in order
  size_t nextAsk = 0;
  std::unordered_map<size_t, Error> refused;
  std::vector<StagedFile> batch;
  int64_t batchBytes = 0;
  TimePoint batchStart{};
  std::atomic<bool> stop{false};
  TimePoint lastStatus{};
  // One batch is committed (flushed, renamed into place) on its own task
  // while the next one arrives; batches are committed in order.
  struct Committer {
    std::thread t;
    void wait() {
      if (t.joinable()) t.join();
    }
    ~Committer() { wait(); }
  } committer;
  auto commitBatch = [&](bool wait) {
    committer.wait();
    if (!batch.empty()) {
      auto b = std::make_shared<std::vector<StagedFile>>(std::move(batch));
      batch.clear();
      batchBytes = 0;
      // Only staging learns the folder's room: a commit that finds none has
      // its body written already; what lacks room is mostly the bin (maybe
      // on another disk), which files new to this device do not need.
      committer.t = spawn("commit", [&f, &failed, &stop, &applied, b] {
        FolderState::flushStaged(*b);
        for (auto& sf : *b) {
          if (auto r = f.commit(sf); !r) {
            if (failed(sf.rel(), r.error())) stop = true;
          } else {
            applied++;
          }
        }
      });
    }
    if (wait) committer.wait();
  };
  auto askAhead = [&]() -> qm::Status {
    // Refilled in bulk: one write carries many requests.
    if (asked.size() > kAskAhead / 2) return ok();
    bool sent = false;
    while (asked.size() < kAskAhead && nextAsk < work.size()) {
      size_t i = nextAsk++;
      if (!isFile(i)) continue;
      if (auto why = refusal(work[i])) {
        refused.emplace(i, std::move(*why));
        continue;
      }
      if (int64_t size = remote->at(work[i]).Size; size > 0 && size >= noRoomFrom.load()) {
        refused.emplace(i, Error::withCause("the disk is full", errDiskFull));
        continue;
      }
      QM_TRY(s->askFile(folderID, work[i]));
      asked.push_back(i);
      sent = true;
    }
    if (!sent) return ok();
    s->stream().setWriteDeadline(Clock::now() + timings.streamOpen);
    return s->w.flush();
  };

  for (size_t i = 0; i < work.size() && !stop; ++i) {
    if (stopCh_.fired()) break;  // the engine stops: what arrived is committed below
    const std::string& rel = work[i];
    // Each change of the text wakes the window: a few times a second is enough.
    if (auto t = Clock::now(); i == 0 || i + 1 == work.size() || t - lastStatus >= timings.statusEvery) {
      lastStatus = t;
      setStatus(folderID, "Syncing with " + peerName + " (" + std::to_string(i + 1) + " of " +
                              std::to_string(work.size()) + ")");
    }
    const Entry& re = remote->at(rel);
    qm::Status r = ok();
    bool staged = false;
    if (re.Deleted) {
      commitBatch(true);  // in order: a deletion may make room for what follows
      if (stop) break;
      r = f.applyDelete(rel, re);
    } else if (re.Dir) {
      r = f.applyDir(rel, re);
    } else if (auto st = askAhead(); !st) {
      r = fail(st.error());
    } else if (asked.empty() || asked.front() != i) {
      auto it = refused.find(i);  // refused when its turn to be asked came
      r = fail(it != refused.end() ? it->second : Error("not asked for"));
    } else {
      asked.pop_front();
      std::optional<Error> refusedNow;
      r = s->takeFile([&](const Entry& hdr, Reader& body) -> qm::Status {
        Entry e = hdr;
        e.Origin = re.Origin;
        e.Base = re.Base;
        auto sf = f.stage(rel, body, e);
        if (!sf) {
          // Refused since it was asked for, or no room on this disk: a
          // success lets getFile skip the rest of the body, so the session
          // stays usable for the files after it.
          const Error& err = sf.error();
          if (!err.is(errNotRegular) && !err.is(errCaseClash) && !err.isKind(ErrorKind::FolderInWay) &&
              !err.is(errDiskFull))
            return fail(err);
          noteFull(err, hdr.Size);
          refusedNow = err;
          return ok();
        }
        if (batch.empty()) batchStart = Clock::now();
        batchBytes += sf->size();
        batch.push_back(std::move(*sf));
        staged = true;
        return ok();
      });
      if (r && refusedNow) r = fail(*refusedNow);
    }
    if (!r) {
      if (failed(rel, r.error())) break;
      continue;
    }
    if (!staged) {
      applied++;
    } else if (batch.size() >= kBatchFiles || batchBytes >= kBatchBytes ||
               Clock::now() - batchStart >= timings.batchAge) {
      commitBatch(false);
    }
  }
  // What was received completely is kept, whatever stopped the loop.
  commitBatch(true);
  f.save();
  if (applied > 0) kickAll();
  if (first) return fail(*first);
  return ok();
}

}  // namespace qm
