// The pull: what to take from a peer's index, and taking it.
#include "core/sync/pull.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/wants.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"

namespace qm {

namespace {

constexpr int64_t kHourNs = 3600LL * 1'000'000'000;
// Requests in flight ahead of the file being received.
constexpr size_t kAskAhead = 64;
// A batch of staged files is committed at whichever limit comes first.
constexpr size_t kBatchFiles = 128;
constexpr int64_t kBatchBytes = int64_t(32) << 20;

int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One pull of one folder from one peer, in steps: open the stream, fetch
// the index, decide what to take, then take it item by item (files asked
// for ahead, staged, committed in batches) and finish.
//
// Files are asked for ahead of their turn (the server answers in order), so
// small files do not each wait a round trip, and their bodies are staged and
// committed in batches, so they share their flushes to disk.
class Puller {
public:
  Puller(PullHost& host, FolderState& f, Link& l, const std::string& peerName)
      : host_(host), t_(host.syncTimings()), f_(f), l_(l), peerName_(peerName), label_(f.folder().Label),
        folderID_(f.folder().ID) {}
  ~Puller() {
    committer_.wait();
    if (s_) s_->close();
  }
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  Status run() {
    f_.waitScanned();
    if (auto o = openStream(); !o) return o;
    if (auto x = fetchAndDecide(); !x) return x;
    order();
    if (work_.empty()) {
      f_.save();
      return ok();
    }
    takeAll();
    return finish();
  }

private:
  Status openStream();
  Status fetchAndDecide();
  void decidePage(FileMap& page);
  void order();
  void takeAll();
  Status takeItem(size_t i, bool& staged);
  Status takeFile(size_t i, bool& staged);
  Status askAhead();
  std::optional<Error> refusal(const std::string& rel);
  void commitBatch(bool wait);
  Status finish();

  // Records a failed item; true when the pull cannot go on.
  bool failed(const std::string& rel, const Error& e) {
    log::info("[{}] {}: {}", label_, rel, e.message());
    std::lock_guard lk(resMu_);
    if (!first_) first_ = Error::wrap(rel, e);
    return isConnError(e) || stopsPull(e);
  }
  // On a full disk the files that still fit go on arriving; one at least as
  // large as a file that found no room is not asked for this time.
  void noteFull(const Error& e, int64_t size) {
    if (!e.is(errDiskFull)) return;
    for (int64_t cur = noRoomFrom_.load(); size < cur && !noRoomFrom_.compare_exchange_weak(cur, size);) {
    }
  }
  bool isFile(size_t i) const { return !work_[i].e.Deleted && !work_[i].e.Dir; }
  void showProgress(size_t i);

  PullHost& host_;
  const EngineTimings& t_;
  FolderState& f_;
  Link& l_;
  const std::string& peerName_;
  const std::string label_, folderID_;

  std::unique_ptr<session> s_;
  // What to take, in the order it is taken. The peer's index is never held
  // whole: each page is decided on as it arrives and only these remain.
  struct Item {
    std::string rel;
    Entry e;      // the peer's entry
    int cls = 1;  // its place in the order
  };
  std::vector<Item> work_;
  int ahead_ = 0;  // entries dated over an hour ahead of this device's clock
  int64_t now_ = 0;

  std::deque<size_t> asked_;  // work items whose "get" is on its way, in order
  size_t nextAsk_ = 0;
  std::unordered_map<size_t, Error> refused_;  // items refused before being asked for
  std::vector<StagedFile> batch_;
  int64_t batchBytes_ = 0;
  TimePoint batchStart_{};
  TimePoint lastStatus_{};

  // Shared with the committing thread.
  std::mutex resMu_;  // guards first_
  std::optional<Error> first_;
  std::atomic<size_t> applied_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> noRoomFrom_{INT64_MAX};

  // One batch is committed (flushed, renamed into place) on its own thread
  // while the next one arrives; batches are committed in order. Last member:
  // joined before anything it uses goes.
  struct Committer {
    std::thread t;
    void wait() {
      if (t.joinable()) t.join();
    }
    ~Committer() { wait(); }
  } committer_;
};

Status Puller::openStream() {
  auto ctx = Context::background().withTimeout(t_.streamOpen);
  auto stream = l_.Open(ctx);
  ctx.cancel();
  if (!stream) return fail(stream.error());
  s_ = newSession(std::move(*stream), l_.Peer());
  s_->timings = t_.session;
  Msg open;
  open.T = "open";
  open.Kind = "sync";
  s_->stream().setWriteDeadline(Clock::now() + t_.streamOpen);
  return s_->write(open);
}

Status Puller::fetchAndDecide() {
  now_ = wallNowNs();
  QM_TRY(s_->getIndexPages(folderID_, [this](FileMap& page) -> Status {
    decidePage(page);
    return ok();
  }));
  if (ahead_ > 0)
    log::info("[{}] {} entries from {} are dated over an hour ahead; its clock may be wrong", label_, ahead_,
              peerName_);
  return ok();
}

// Against the folder's current entries, read under one short lock per page.
void Puller::decidePage(FileMap& page) {
  std::vector<std::pair<std::string, int64_t>> adopt;
  f_.matchPage(page, [&](std::pair<const std::string, Entry>& peer, const Entry* le) {
    const std::string& rel = peer.first;
    Entry& re = peer.second;
    if (!safeRel(rel)) return;
    if (re.MTime > now_ + kHourNs) ahead_++;
    if (wants(le, re)) {
      work_.push_back(Item{rel, std::move(re)});
    } else if (le && !le->Deleted && !re.Deleted && le->Base < re.Base && le->Size == re.Size &&
               sameTime(le->MTime, re.MTime)) {
      adopt.emplace_back(rel, re.Base);
    }
  });
  for (const auto& [rel, base] : adopt) f_.adoptBase(rel, base);
}

// Deletions that make room for an incoming name first, then files and
// directories by path, then deleted directories deepest first (they must be
// empty by then).
void Puller::order() {
  // Names of deleted files that an incoming name differs from only in case.
  std::set<std::string> deleted, clashing;
  for (Item& it : work_) {
    if (it.e.Deleted && it.e.Dir) it.cls = 2;
    if (it.e.Deleted && !it.e.Dir) deleted.insert(foldCase(it.rel));
  }
  if (!deleted.empty()) {
    for (const Item& it : work_)
      if (!it.e.Deleted && deleted.count(foldCase(it.rel))) clashing.insert(foldCase(it.rel));
    for (Item& it : work_)
      if (it.e.Deleted && !it.e.Dir && clashing.count(foldCase(it.rel))) it.cls = 0;
  }
  std::sort(work_.begin(), work_.end(), [](const Item& x, const Item& y) {
    if (x.cls != y.cls) return x.cls < y.cls;
    if (x.cls == 2) {
      auto da = std::count(x.rel.begin(), x.rel.end(), '/'), db = std::count(y.rel.begin(), y.rel.end(), '/');
      if (da != db) return da > db;
    }
    return x.rel < y.rel;
  });
}

void Puller::showProgress(size_t i) {
  // Each change of the text wakes the window: a few times a second is enough.
  auto t = Clock::now();
  if (i != 0 && i + 1 != work_.size() && t - lastStatus_ < t_.statusEvery) return;
  lastStatus_ = t;
  host_.setStatus(folderID_, "Syncing with " + peerName_ + " (" + std::to_string(i + 1) + " of " +
                                 std::to_string(work_.size()) + ")");
}

void Puller::takeAll() {
  for (size_t i = 0; i < work_.size() && !stop_; ++i) {
    if (host_.stopping()) break;  // what arrived is committed by finish
    showProgress(i);
    if (work_[i].e.Deleted) {
      commitBatch(true);  // in order: a deletion may make room for what follows
      if (stop_) break;
    }
    bool staged = false;
    if (auto r = takeItem(i, staged); !r) {
      if (failed(work_[i].rel, r.error())) break;
      continue;
    }
    if (!staged) {
      applied_++;
    } else if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes ||
               Clock::now() - batchStart_ >= t_.batchAge) {
      commitBatch(false);
    }
  }
}

Status Puller::takeItem(size_t i, bool& staged) {
  const std::string& rel = work_[i].rel;
  const Entry& re = work_[i].e;
  if (re.Deleted) return f_.applyDelete(rel, re);
  if (re.Dir) return f_.applyDir(rel, re);
  if (auto st = askAhead(); !st) return st;
  if (asked_.empty() || asked_.front() != i) {
    auto it = refused_.find(i);  // refused when its turn to be asked came
    return fail(it != refused_.end() ? it->second : Error("not asked for"));
  }
  asked_.pop_front();
  return takeFile(i, staged);
}

// A path refused before any byte is asked for: a refusal mid-stream would
// close the session and end the pull at this path on every retry.
std::optional<Error> Puller::refusal(const std::string& rel) {
  auto seen = f_.look(rel);
  if (!seen && (seen.error().is(errNotRegular) || seen.error().is(errCaseClash))) return seen.error();
  if (seen && *seen && (*seen)->Dir) return Error(kFolderInWay, ErrorKind::FolderInWay);
  return std::nullopt;
}

Status Puller::askAhead() {
  // Refilled in bulk: one write carries many requests.
  if (asked_.size() > kAskAhead / 2) return ok();
  bool sent = false;
  while (asked_.size() < kAskAhead && nextAsk_ < work_.size()) {
    size_t i = nextAsk_++;
    if (!isFile(i)) continue;
    if (auto why = refusal(work_[i].rel)) {
      refused_.emplace(i, std::move(*why));
      continue;
    }
    if (int64_t size = work_[i].e.Size; size > 0 && size >= noRoomFrom_.load()) {
      refused_.emplace(i, Error::withCause("the disk is full", errDiskFull));
      continue;
    }
    QM_TRY(s_->askFile(folderID_, work_[i].rel));
    asked_.push_back(i);
    sent = true;
  }
  if (!sent) return ok();
  s_->stream().setWriteDeadline(Clock::now() + t_.streamOpen);
  return s_->w.flush();
}

Status Puller::takeFile(size_t i, bool& staged) {
  const std::string& rel = work_[i].rel;
  const Entry& re = work_[i].e;
  std::optional<Error> refusedNow;
  auto r = s_->takeFile([&](const Entry& hdr, Reader& body) -> Status {
    Entry e = hdr;
    e.Origin = re.Origin;
    e.Base = re.Base;
    auto sf = f_.stage(rel, body, e);
    if (!sf) {
      // Refused since it was asked for, or no room on this disk: a success
      // lets the session skip the rest of the body, so it stays usable for
      // the files after it.
      const Error& err = sf.error();
      if (!err.is(errNotRegular) && !err.is(errCaseClash) && !err.isKind(ErrorKind::FolderInWay) &&
          !err.is(errDiskFull))
        return fail(err);
      noteFull(err, hdr.Size);
      refusedNow = err;
      return ok();
    }
    if (batch_.empty()) batchStart_ = Clock::now();
    batchBytes_ += sf->size();
    batch_.push_back(std::move(*sf));
    staged = true;
    return ok();
  });
  if (r && refusedNow) return fail(*refusedNow);
  return r;
}

void Puller::commitBatch(bool wait) {
  committer_.wait();
  if (!batch_.empty()) {
    auto b = std::make_shared<std::vector<StagedFile>>(std::move(batch_));
    batch_.clear();
    batchBytes_ = 0;
    // Only staging learns the folder's room: a commit that finds none has
    // its body written already; what lacks room is mostly the bin (maybe on
    // another disk), which files new to this device do not need.
    committer_.t = spawn("commit", [this, b] {
      FolderState::flushStaged(*b);
      for (auto& sf : *b) {
        if (auto r = f_.commit(sf); !r) {
          if (failed(sf.rel(), r.error())) stop_ = true;
        } else {
          applied_++;
        }
      }
    });
  }
  if (wait) committer_.wait();
}

Status Puller::finish() {
  // What was received completely is kept, whatever stopped the loop.
  commitBatch(true);
  f_.save();
  if (applied_ > 0) host_.pulled(folderID_);
  std::lock_guard lk(resMu_);
  if (first_) return fail(*first_);
  return ok();
}

}  // namespace

bool isConnError(const Error& e) {
  for (ErrorKind k : {ErrorKind::Conn, ErrorKind::Timeout, ErrorKind::Canceled, ErrorKind::Closed, ErrorKind::Transfer})
    if (e.isKind(k)) return true;
  return false;
}

bool stopsPull(const Error& e) { return e.is(errNotSynced) || e.is(errWrongFolder) || e.is(errFolderEmpty); }

Status pullFolder(PullHost& host, FolderState& f, Link& l, const std::string& peerName) {
  Puller p(host, f, l, peerName);
  return p.run();
}

}  // namespace qm
