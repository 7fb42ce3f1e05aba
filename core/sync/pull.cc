// Pull scheduling and the pull: which folders to fetch from which peer, when,
// and what to take from the peer's index.
#include <algorithm>
#include <set>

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
  for (const Error* x : {&errTimeout, &errClosed, &errEOF, &errUnexpectedEOF, &mux::errSessionShutdown,
                         &mux::errStreamReset, &mux::errKeepAliveTimeout, &mux::errOpenTimeout, &mux::errRemoteGoAway,
                         &errDeadlineExceeded, &errCanceled})
    if (e.is(*x)) return true;
  return e.message().find("transfer:") != std::string::npos;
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
          ps.retry = Timers::shared().at(ps.failUntil + 50ms, [weak, peer] {
            auto e = weak.lock();
            if (!e) return;
            {
              std::lock_guard lk2(e->mu);
              auto p = e->peers.find(peer);
              if (p != e->peers.end()) p->second->retry = TimerHandle();
            }
            spawnDetached("retry", [e, peer] { e->evalPeer(peer); });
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
  spawnDetached("pull", [self, key] {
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
    auto pi = peers.find(peer);
    if (pi != peers.end()) {
      auto& ps = *pi->second;
      if (r) {
        ps.fails = 0;
        ps.synced[folder] = gen;
        status.erase(folder);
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

  std::optional<Error> first;
  size_t applied = 0, n = 0;
  for (const auto& rel : work) {
    n++;
    setStatus(folderID, "Syncing with " + peerName + " (" + std::to_string(n) + " of " +
                            std::to_string(work.size()) + ")");
    const Entry& re = remote->at(rel);
    qm::Status r = ok();
    if (re.Deleted) {
      r = f.applyDelete(rel, re);
    } else if (re.Dir) {
      r = f.applyDir(rel, re);
    } else if (auto seen = f.look(rel);
               !seen && (seen.error().is(errNotRegular) || seen.error().is(errCaseClash))) {
      // Refused before any byte is asked for: a refusal mid-stream would
      // close the session and end the pull at this path on every retry.
      r = fail(seen.error());
    } else if (seen && *seen && (*seen)->Dir) {
      r = fail("a folder with that name is in the way");
    } else {
      r = s->getFile(folderID, rel, [&](const Entry& hdr, Reader& body) {
        Entry e = hdr;
        e.Origin = re.Origin;
        e.Base = re.Base;
        return f.receive(rel, body, e);
      });
    }
    if (!r) {
      log::info("[{}] {}: {}", label, rel, r.error().message());
      if (!first) first = Error::wrap(rel, r.error());
      if (isConnError(r.error()) || stopsPull(r.error())) break;
      continue;
    }
    applied++;
  }
  setStatus(folderID, "");
  f.save();
  if (applied > 0) kickAll();
  if (first) return fail(*first);
  return ok();
}

}  // namespace qm
