#include "core/folder/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>

#include "core/folder/casefold.h"
#include "platform/base/crashpoint.h"
#include "platform/base/file.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"
#include "platform/fs/dir.h"
#include "platform/fs/watcher.h"

namespace qm {

const char* const kProblemNotFound = "Folder not found on this device. Nothing is synced until it is back.";
const char* const kProblemWrongFolder =
    "This isn't the folder that was synced (is a drive or share not connected?). Nothing is synced until it "
    "is back.";
const char* const kProblemUnreadable =
    "Can't read this folder on this device. Nothing is deleted elsewhere until it can be read.";
const char* const kProblemWatchLimit =
    "Changes here are noticed only every 2 minutes: the system's limit of watched folders is reached "
    "(fs.inotify.max_user_watches).";
const char* const kProblemUnwatched =
    "Changes here are noticed only every 2 minutes: this folder cannot be watched for changes.";
const char* const kProblemEmptied =
    "This folder is empty on this device, so nothing was deleted on your other devices and nothing is copied "
    "into it. Delete the files on another device if you meant to.";

namespace {

int64_t systemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t mtimeNs(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

std::string_view baseName(std::string_view p) {
  auto s = p.find_last_of('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

}  // namespace

std::string folderIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  // A file system that cannot report its fsid still has an identity; zeros
  // keep it stable rather than refusing the folder outright.
  struct statfs sf {};
  if (::statfs(path.c_str(), &sf) != 0) sf = {};
  return fmt::format("{}:{}:{:08x}{:08x}", static_cast<unsigned long long>(st.st_ino),
                     static_cast<unsigned long long>(st.st_dev), static_cast<uint32_t>(sf.f_fsid.__val[0]),
                     static_cast<uint32_t>(sf.f_fsid.__val[1]));
}

// st_dev of one disk can change across boots (another enumeration order):
// the identity then differs, and the scan adopts the folder again once it
// holds everything the index has, so that costs no deletions.
bool sameFolderIdentity(std::string_view recorded, std::string_view current) {
  if (recorded.empty() || current.empty()) return false;
  if (recorded == current) return true;
  bool oldRec = recorded.find(':') == std::string_view::npos;
  bool oldCur = current.find(':') == std::string_view::npos;
  if (!oldRec && !oldCur) return false;
  return recorded.substr(0, recorded.find(':')) == current.substr(0, current.find(':'));
}

bool skippedDirName(std::string_view n) {
  return n == ".git" || n == "node_modules" || n == ".quillmere" || n == ".qmplus" || n == "$RECYCLE.BIN" ||
         n == "System Volume Information";
}

bool ignoredName(std::string_view n) {
  if (n == ".qmplus" || n == ".DS_Store" || n == "Thumbs.db" || n == ".quillmere" || n == "desktop.ini")
    return true;
  if (n.starts_with(".quillmere-tmp-") || n.starts_with(".qmplus-tmp-") || n.starts_with("~$") ||
      n.starts_with(".~lock."))
    return true;
  std::string lower(n);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view suf : {".tmp", ".crdownload", ".part", ".partial", ".download"})
    if (endsWith(lower, suf)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Loading the index: a SAX reader, so a large index never exists twice in
// memory as a JSON tree.

namespace {

class IndexReader : public nlohmann::json_sax<Json> {
public:
  Index files;
  int64_t gen = 0;
  bool filesPresent = false;

  bool null() override { return scalar(0, false, nullptr); }
  bool boolean(bool v) override { return scalar(0, v, nullptr); }
  bool number_integer(number_integer_t v) override { return scalar(v, false, nullptr, true); }
  bool number_unsigned(number_unsigned_t v) override {
    return v <= uint64_t(INT64_MAX) ? scalar(int64_t(v), false, nullptr, true) : scalar(0, false, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(0, false, nullptr); }
  bool string(string_t& s) override { return scalar(0, false, &s); }
  bool binary(binary_t&) override { return scalar(0, false, nullptr); }

  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) return depth_ = 1, true;
    if (depth_ == 1 && key_ == "files") {
      filesPresent = true;
      files.clear();
      return depth_ = 2, true;
    }
    if (depth_ == 2) {
      cur_ = Entry{};
      rel_.swap(key_);
      return depth_ = 3, true;
    }
    skip_ = 1;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    if (depth_ == 3) {
      // Index keys must be safe relative paths; anything else is not ours.
      if (safeRel(rel_)) files.insert_or_assign(std::move(rel_), std::move(cur_));
      depth_ = 2;
    } else {
      --depth_;
    }
    return true;
  }
  bool start_array(std::size_t) override { return ++skip_, true; }
  bool end_array() override { return --skip_, true; }
  bool key(string_t& k) override {
    // Swapped, not copied: the parser refills its own buffer either way.
    if (skip_ == 0) key_.swap(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  bool scalar(int64_t n, bool b, std::string* s, bool isInt = false) {
    if (skip_ > 0) return true;
    if (depth_ == 1 && key_ == "gen") gen = isInt ? n : 0;
    if (depth_ == 3) {
      if (key_ == "s") cur_.Size = isInt ? n : 0;
      else if (key_ == "m") cur_.MTime = isInt ? n : 0;
      else if (key_ == "b") cur_.Base = isInt ? n : 0;
      else if (key_ == "d") cur_.Deleted = b;
      else if (key_ == "dir") cur_.Dir = b;
      else if (key_ == "o") cur_.Origin = s ? std::move(*s) : std::string();
    }
    return true;
  }

  int depth_ = 0;  // 1: top object, 2: "files", 3: one entry
  int skip_ = 0;   // nesting depth of a value being skipped
  std::string key_, rel_;
  Entry cur_;
};

// The index exactly as saveIndex writes it, read in one pass without the
// JSON lexer: most of the start-up time of a large folder. Anything else
// (spaces, other key orders, an unsafe key) returns false and the SAX reader
// decides, so both always agree.
bool readOwnIndex(std::string_view text, Index& files, int64_t& gen) {
  OwnEntryReader r(text);
  if (!r.lit("{\"gen\":") || !r.integer(gen) || !r.lit(",\"files\":{")) return false;
  bool safe = true;
  bool read = r.entries([&](std::string&& rel, Entry&& e) {
    // Index keys must be safe relative paths; the SAX reader drops others.
    if (!(safe = safeRel(rel))) return false;
    files.insert_or_assign(std::move(rel), std::move(e));
    return true;
  });
  return read && safe && r.lit("}") && r.atEnd();
}

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<FolderState> FolderState::create(std::string dataDir, std::string me, ChangedFn changed,
                                                 FolderRecord folder, FolderOptions opts) {
  return std::shared_ptr<FolderState>(
      new FolderState(std::move(dataDir), std::move(me), std::move(changed), std::move(folder), std::move(opts)));
}

FolderState::FolderState(std::string dataDir, std::string me, ChangedFn changed, FolderRecord folder,
                         FolderOptions opts)
    : folder_(std::move(folder)),
      me_(std::move(me)),
      dataDir_(std::move(dataDir)),
      changed_(std::move(changed)),
      opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = systemNowNs;
  isSource_ = folder_.Path.starts_with("source:");
  if (!isSource_) foldCase_ = caseInsensitive(folder_.Path);
  loadIndex();
  if (gen_ == 0) gen_ = opts_.now();
  for (const auto& [_, e] : files_) countLocked(e, 1);
  publishLocked();
  if (auto r = readFile(rootPath())) {
    std::string s = *r;
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    rootID_ = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  }
  // On-request state is loaded here once that bookkeeping exists; until then
  // away and pinned stay empty.
}

FolderState::~FolderState() {
  debounce_.cancel();
  rescan_.cancel();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id())
      task_.detach();
    else
      task_.join();
  }
}

std::string FolderState::indexPath() const { return joinPath(joinPath(dataDir_, "index"), folder_.ID + ".json"); }
std::string FolderState::rootPath() const { return joinPath(joinPath(dataDir_, "index"), folder_.ID + ".root"); }

void FolderState::loadIndex() {
  auto text = readFile(indexPath());
  if (!text) return;
  IndexReader r;
  // About 60 bytes an entry: one table allocation instead of a rehash per doubling.
  r.files.reserve(text->size() / 64);
  bool parsed = readOwnIndex(*text, r.files, r.gen);
  if (parsed) {
    r.filesPresent = true;
  } else {
    r.files.clear();
    r.gen = 0;
    try {
      parsed = Json::sax_parse(*text, &r);
    } catch (const std::exception&) {
      parsed = false;
    }
  }
  if (!parsed || !r.filesPresent) {
    // Rebuilt from the disk by the first scan; the damaged file is kept for
    // the user, never silently replaced.
    if (auto copy = setAside(indexPath())) {
      damagedCopy_ = *copy;
      log::warn("[{}] the folder's index could not be read; rebuilding it from the disk (the damaged file is "
                "kept as {})",
                folder_.Label, *copy);
    } else {
      log::warn("[{}] the folder's index could not be read, nor kept aside: {}", folder_.Label,
                copy.error().message());
    }
    return;
  }
  files_ = std::move(r.files);
  gen_ = r.gen;
}

// ---------------------------------------------------------------------------
// The task.

void FolderState::start() {
  auto self = shared_from_this();
  std::lock_guard jl(joinMu_);
  std::lock_guard lk(wakeMu_);
  if (task_.joinable() || stopping_) return;
  task_ = spawn("folder", [self] { self->run(); });
}

void FolderState::requestStop() {
  {
    std::lock_guard lk(wakeMu_);
    stopping_ = true;
  }
  wakeCv_.notify_all();
}

void FolderState::stop() {
  requestStop();
  {
    std::lock_guard lk(joinMu_);
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  }
  tasks_.stopAndJoin();
}

void FolderState::requestScan() {
  {
    std::lock_guard lk(wakeMu_);
    if (scanPending_) return;
    scanPending_ = true;
  }
  wakeCv_.notify_all();
}

void FolderState::waitScanned() {
  std::unique_lock lk(wakeMu_);
  wakeCv_.wait(lk, [&] { return scanned_ || stopping_; });
}

bool FolderState::scannedOnce() const {
  std::lock_guard lk(wakeMu_);
  return scanned_;
}

void FolderState::run() {
  std::unique_ptr<fs::Watcher> w;
  std::thread wt;
  if (!isSource_) {
    if (auto r = opts_.newWatcher ? opts_.newWatcher() : fs::Watcher::create()) {
      w = std::move(*r);
    } else {
      log::info("[{}] watcher unavailable: {}", folder_.Label, r.error().message());
      setWatchProblem(r.error().is(fs::errWatchLimit) ? kProblemWatchLimit : kProblemUnwatched, r.error(), 1);
    }
  }
  if (w) {
    {
      std::lock_guard lk(scanMu_);
      watcher_ = w.get();
    }
    wt = spawn("folder-watch", [this, p = w.get()] { watchLoop(p); });
  }

  if (!isSource_) sweepTrashTemps(dataDir_, folder_.ID);
  scan();

  auto nextTick = Clock::now() + opts_.tick;
  for (;;) {
    std::unique_lock lk(wakeMu_);
    wakeCv_.wait_until(lk, nextTick, [&] { return scanPending_ || stopping_; });
    if (stopping_) break;
    if (scanPending_) {
      scanPending_ = false;
      lk.unlock();
      scan();
      continue;
    }
    if (Clock::now() >= nextTick) {
      nextTick += opts_.tick;
      scanPending_ = true;  // the tick asks for a scan like any other request
    }
  }

  if (w) {
    w->close();
    wt.join();
    std::lock_guard lk(scanMu_);
    watcher_ = nullptr;
  }
  debounce_.cancel();
  std::lock_guard lk(mu_);
  rescan_.cancel();
}

void FolderState::watchLoop(fs::Watcher* w) {
  std::weak_ptr<FolderState> weak = weak_from_this();
  auto fire = [weak] {
    if (auto s = weak.lock()) s->requestScan();
  };
  bool told = false;
  while (auto ev = w->next()) {
    auto* e = std::get_if<fs::WatchEvent>(&*ev);
    if (!e) {
      // The scans every few minutes still see every change; one line is enough.
      if (!std::exchange(told, true))
        log::warn("[{}] the watcher reported an error ({}); relying on the periodic scans",
                  folder_.Label, std::get<Error>(*ev).message());
      continue;
    }
    std::string_view base = baseName(e->path);
    if (base.find(".quillmere-tmp-") != std::string_view::npos ||
        base.find(".qmplus-tmp-") != std::string_view::npos)
      continue;
    debounce_.cancel();
    debounce_ = Timers::shared().after(opts_.debounce, fire);
  }
}

void FolderState::notifyChanged() {
  if (changed_) tasks_.spawn("folder-changed", changed_);
}

// ---------------------------------------------------------------------------
// Accessors.

FolderSummary FolderState::summary() const {
  std::lock_guard lk(sumMu_);
  return summary_;
}

std::string FolderState::Problem() const {
  std::lock_guard lk(mu_);
  return problem_.empty() ? watchProblem_ : problem_;
}

void FolderState::setWatchProblem(std::string text, const std::optional<Error>& why, size_t unwatched) {
  {
    std::lock_guard lk(mu_);
    if (watchProblem_ == text) return;
    watchProblem_ = text;
  }
  if (!text.empty())
    log::warn("[{}] {} folder(s) are not watched ({}); changes there are noticed only by the scans every 2 "
              "minutes",
              folder_.Label, unwatched, why ? why->message() : std::string("no watcher"));
  else
    log::info("[{}] every folder is watched again", folder_.Label);
  notifyChanged();
}

Index FolderState::snapshot() const {
  std::lock_guard lk(mu_);
  return files_;
}

std::map<std::string, Entry> FolderState::servedIndex() const {
  std::lock_guard lk(mu_);
  std::map<std::string, Entry> out;
  for (const auto& [rel, e] : files_)
    if (!away_.count(rel)) out.emplace(rel, e);
  return out;
}

bool FolderState::refreshOrder() const {
  bool rebuilt = false;
  {
    std::lock_guard lk(mu_);
    if (order_.size() != files_.size()) {
      order_.clear();
      order_.reserve(files_.size());
      for (const auto& kv : files_) order_.push_back(&kv);
      rebuilt = true;
    }
  }
  // Sorted without mu_: keys never change and entries are never erased. The
  // first 16 bytes of each key sit beside its pointer, so most comparisons
  // touch no key (scattered in memory); NUL is never part of a path, so the
  // zero padding sorts a shorter key first.
  if (rebuilt) {
    struct Keyed {
      uint64_t hi, lo;
      const Index::value_type* e;
    };
    auto word = [](const std::string& k, size_t off) {
      uint64_t v = 0;
      for (size_t i = off; i < off + 8; ++i) v = v << 8 | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0);
      return v;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(order_.size());
    // The nodes and their keys lie scattered: ask for them a few steps ahead.
    for (size_t i = 0, n = order_.size(); i < n; ++i) {
      if (i + 16 < n) __builtin_prefetch(order_[i + 16]);
      if (i + 8 < n) __builtin_prefetch(order_[i + 8]->first.data());
      const auto* e = order_[i];
      keyed.push_back({word(e->first, 0), word(e->first, 8), e});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      return a.e->first < b.e->first;
    });
    for (size_t i = 0; i < keyed.size(); ++i) order_[i] = keyed[i].e;
  }
  return rebuilt;
}

bool FolderState::servedPage(const std::string& after, size_t maxEntries, size_t maxBytes,
                             const PageEntryFn& fn) const {
  std::lock_guard ol(orderMu_);
  refreshOrder();
  auto it = std::upper_bound(order_.begin(), order_.end(), after,
                             [](const std::string& k, auto* e) { return k < e->first; });
  size_t n = 0, bytes = 0;
  std::lock_guard lk(mu_);
  for (; it != order_.end(); ++it) {
    if (n >= std::max<size_t>(maxEntries, 1) || bytes >= maxBytes) return true;
    // The nodes lie scattered: ask for the ones a few steps on.
    if (order_.end() - it > 16) {
      __builtin_prefetch(it[16]);
      __builtin_prefetch(it[8]->first.data());
      __builtin_prefetch(it[8]->second.Origin.data());
    }
    const auto& [rel, e] = **it;
    if (!away_.empty() && away_.count(rel)) continue;
    fn(rel, e);
    ++n;
    // The path and origin, escaped at worst, and the numbers around them.
    bytes += 2 * (rel.size() + e.Origin.size()) + 96;
  }
  return false;
}

void FolderState::matchPage(std::map<std::string, Entry>& page, const MatchFn& fn) const {
  std::lock_guard ol(orderMu_);
  std::lock_guard lk(mu_);
  if (order_.size() != files_.size()) {
    // Entries were added since the order was built: look each one up
    // rather than sort the whole index again for one page.
    for (auto& kv : page) {
      auto it = files_.find(kv.first);
      fn(kv, it == files_.end() ? nullptr : &it->second);
    }
    return;
  }
  // Both sides are in path order: walk them together. A hash lookup per
  // path in a large index misses the cache several times over; the walk
  // reads the order sequentially and asks for each node and key ahead.
  constexpr size_t kAhead = 16, kLinear = 32;
  const size_t n = order_.size();
  auto keyAt = [&](size_t i) -> const std::string& { return order_[i]->first; };
  size_t i = 0;
  for (auto& kv : page) {
    const std::string& rel = kv.first;
    size_t steps = 0;
    while (i < n && keyAt(i) < rel) {
      if (++steps > kLinear) {
        // A long gap (paths the peer lacks): jump instead of walking it.
        i = std::lower_bound(order_.begin() + i, order_.end(), rel,
                             [](const Index::value_type* e, const std::string& k) { return e->first < k; }) -
            order_.begin();
        break;
      }
      ++i;
      if (i + kAhead < n) __builtin_prefetch(order_[i + kAhead]);
      if (i + kAhead / 2 < n) __builtin_prefetch(order_[i + kAhead / 2]->first.data());
    }
    fn(kv, i < n && keyAt(i) == rel ? &order_[i]->second : nullptr);
  }
}

std::optional<Entry> FolderState::servedFile(const std::string& rel) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(rel);
  if (it == files_.end() || it->second.Deleted || it->second.Dir || away_.count(rel)) return std::nullopt;
  return it->second;
}

void FolderState::setRemoved() {
  std::lock_guard lk(mu_);
  removed_ = true;
}

void FolderState::save() {
  std::lock_guard sl(saveMu_);
  {
    std::lock_guard lk(mu_);
    if (!dirty_ || removed_) return;
  }
  if (Status st = writeIndex(); !st) log::debug("[{}] save index: {}", folder_.Label, st.error().message());
}

void FolderState::adoptBase(const std::string& rel, int64_t base) {
  std::lock_guard lk(mu_);
  if (removed_) return;
  auto it = files_.find(rel);
  if (it == files_.end() || it->second.Deleted || it->second.Base >= base) return;
  it->second.Base = base;
  ++edits_;
  dirty_ = true;
}

void FolderState::bumpLocked() {
  gen_.store(opts_.now(), std::memory_order_release);
  dirty_ = true;
  publishLocked();
}

void FolderState::publishLocked() {
  std::lock_guard lk(sumMu_);
  summary_ = FolderSummary{gen_.load(std::memory_order_relaxed), liveFiles_, liveBytes_};
}

void FolderState::countLocked(const Entry& e, int sign) {
  if (e.Deleted) return;
  liveAll_ += sign;
  if (e.Dir) return;
  liveFiles_ += sign;
  liveBytes_ += sign * e.Size;
}

Index::iterator FolderState::storeLocked(Index::iterator it, const std::string& rel, Entry e) {
  ++edits_;
  countLocked(e, 1);
  if (it == files_.end()) return files_.emplace(rel, std::move(e)).first;
  countLocked(it->second, -1);
  it->second = std::move(e);
  return it;
}

void FolderState::putLocked(const std::string& rel, const Entry& e) {
  storeLocked(files_.find(rel), rel, e);
  uint64_t seq = changeSeq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (walking_) marked_.insert_or_assign(rel, seq);
}

namespace {

Status writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errnoError("write " + what));
    data.remove_prefix(static_cast<size_t>(w));
  }
  return ok();
}

}  // namespace

// A large index takes long to encode: it goes to the temporary file in steps,
// and pulls and serving get the lock while each step's text is written. A
// change between steps starts the encoding again, so the file is always one
// state of the index; the second try holds the lock throughout the encoding
// (the text is written after). No text of the whole index is ever held.
Status FolderState::writeIndex() {
  constexpr size_t kStep = 16384;  // entries per step
  QM_TRY(makeDirs(joinPath(dataDir_, "index"), 0755));
  std::string path = indexPath(), tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(errnoError("open " + tmp));
  struct Unlink {
    const std::string& tmp;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(tmp.c_str());
    }
  } unlinkTmp{tmp};
  // The mode asked for, whatever the umask or an older file had.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errnoError("chmod " + tmp));

  std::string text;
  text.reserve(kStep * 96);
  std::unique_lock lk(mu_);
  for (bool whole = files_.size() <= kStep;; whole = true) {
    if (removed_) return ok();
    uint64_t edits = edits_;
    int64_t gen = gen_.load(std::memory_order_relaxed);
    text = "{\"gen\":" + std::to_string(gen) + ",\"files\":{";
    bool first = true, changed = false;
    size_t n = 0;
    // In the order of the nodes, not bucket by bucket: the nodes lie in
    // memory much as they were added. The iterator stays valid across the
    // steps since nothing changed while the lock was released.
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (!first) text.push_back(',');
      first = false;
      appendJsonString(text, it->first);
      text.push_back(':');
      appendEntryJson(text, it->second);
      if (whole || ++n < kStep) continue;
      n = 0;
      lk.unlock();
      Status w = writeAll(fd.get(), text, tmp);
      text.clear();
      lk.lock();
      if (!w) return w;
      if (removed_) return ok();
      if (edits_ != edits || gen_.load(std::memory_order_relaxed) != gen) {
        changed = true;
        break;
      }
    }
    if (!changed) break;
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
      return fail(errnoError("truncate " + tmp));
  }
  text += "}}";
  // A failed write keeps the previous file; the next change writes again.
  dirty_ = false;
  lk.unlock();
  QM_TRY(writeAll(fd.get(), text, tmp));
  if (::fsync(fd.get()) != 0) return fail(errnoError("write " + tmp));
  QM_TRY(fd.close(tmp));
  crashPoint("atomic.rename", path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errnoError("rename " + tmp));
  unlinkTmp.keep = true;
  return ok();
}

std::string FolderState::indexTextLocked() const {
  std::string out;
  out.reserve(64 + files_.size() * 80);
  out += "{\"gen\":";
  out += std::to_string(gen_.load(std::memory_order_relaxed));
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [rel, e] : files_) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, rel);
    out.push_back(':');
    appendEntryJson(out, e);
  }
  out += "}}";
  return out;
}

void FolderState::saveLocked() {
  if (!dirty_ || removed_) return;
  std::string out = indexTextLocked();
  // A failed write keeps the previous file; the next change writes again.
  if (auto s = makeDirs(joinPath(dataDir_, "index"), 0755); !s) {
    log::debug("[{}] save index: {}", folder_.Label, s.error().message());
  } else if (auto w = writeFileAtomic(indexPath(), out, 0600); !w) {
    log::debug("[{}] save index: {}", folder_.Label, w.error().message());
  }
  dirty_ = false;
}

void FolderState::adoptRootLocked(const std::string& id) {
  if (id.empty() || id == rootID_ || removed_) return;
  rootID_ = id;
  Status s = makeDirs(joinPath(dataDir_, "index"), 0755);
  if (s) s = writeFileAtomic(rootPath(), id, 0600);
  if (!s) log::info("[{}] could not save which folder is synced: {}", folder_.Label, s.error().message());
}

Status FolderState::checkRootLocked(bool allowEmptied) const {
  if (isSource_) {
    // Sources are never available on this platform yet.
    return fail(errWrongFolder);
  }
  std::string cur = folderIdentity(folder_.Path);
  if (cur.empty() || (!rootID_.empty() && !sameFolderIdentity(rootID_, cur))) return fail(errWrongFolder);
  if (emptied_ && !allowEmptied) return fail(errFolderEmpty);
  return ok();
}

size_t FolderState::lackingLocked() const {
  if (isSource_) return 0;
  size_t n = 0;
  for (const auto& [rel, e] : files_) {
    if (e.Deleted || away_.count(rel)) continue;
    struct stat st;
    if (::lstat(joinPath(folder_.Path, rel).c_str(), &st) != 0 || S_ISDIR(st.st_mode) != e.Dir) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// The scan.
//
// The walk runs without mu_ and keeps no pointer into files_: it records what
// it saw per path, and every few thousand paths installLocked judges those
// records against the index under a short lock. A path whose entry a pull
// changed after the walk listed its directory (putLocked's mark is newer
// than the record) is left alone: the walk may have seen the disk before the
// change, and the next scan judges it again.

namespace {

enum RecKind : uint8_t {
  kRecDir,      // a directory, entered
  kRecFile,     // a regular file, not fresh: size and mtime are its status
  kRecFresh,    // a regular file changed just now: left for the re-scan
  kRecSeen,     // present but not judged (a link, a device, a failed status)
  kRecStatErr,  // present, kind unknown: never taken as deleted, counted as live
  kRecIgnored,  // an ignored name: a live entry it has stays
};

// Records held between installs; small enough that one install is a short
// lock, large enough that the locking costs nothing.
constexpr size_t kInstallBatch = 4096;

}  // namespace

struct FolderState::Walk {
  struct Rec {
    std::string rel;
    int64_t size = 0, mtime = 0;
    uint64_t seq = 0;  // changeSeq_ when its directory was listed
    uint8_t kind = kRecSeen;
  };
  // Set before the walk.
  int64_t T = 0;
  bool prevEmptied = false;
  bool sweep = false;                  // remove transfer leftovers met on the way
  fs::Watcher* watcher = nullptr;
  uint64_t seq0 = 0;                   // changeSeq_ when the walk began
  // Directories whose watch could not be added, and the first error.
  size_t unwatched = 0;
  std::optional<Error> watchErr;
  // The walk's own.
  std::vector<Rec> recs;               // not installed yet
  std::vector<std::string> unscanned;  // U: paths whose contents could not be judged
  bool fresh = false;
  // Filled by installLocked.
  std::vector<const Entry*> seen;      // index entries found on disk
  size_t seenLive = 0;                 // of them, live when found
  size_t live = 0;                     // N
  bool changed = false;
  bool retry = false;                  // a path changed meanwhile waits for the next scan
  bool aborted = false;                // the folder was removed or is stopping
};

void FolderState::scan() {
  std::lock_guard sl(scanMu_);
  std::string p0;
  {
    std::lock_guard lk(mu_);
    if (removed_) return;
    p0 = problem_;
  }
  bool changed = false;
  if (isSource_) {
    // Source folders are listed by their provider; not available here yet.
  } else {
    scanNormal(changed);
  }
  std::string p1;
  {
    std::lock_guard lk(mu_);
    p1 = problem_;
  }
  if (changed) save();
  if (changed || p1 != p0) notifyChanged();
  {
    std::lock_guard wl(wakeMu_);
    scanned_ = true;
  }
  wakeCv_.notify_all();
}

void FolderState::scanNormal(bool& changed) {
  const std::string& root = folder_.Path;
  struct stat rst;
  bool exists = ::stat(root.c_str(), &rst) == 0 && S_ISDIR(rst.st_mode);
  std::string id = exists ? folderIdentity(root) : std::string();
  bool fold = exists && caseInsensitive(root);

  Walk w;
  std::string p0;
  {
    std::lock_guard lk(mu_);
    if (removed_) return;
    if (!exists) {
      problem_ = kProblemNotFound;
      return;
    }
    p0 = problem_;
    if (!rootID_.empty() && !sameFolderIdentity(rootID_, id)) {
      size_t n = lackingLocked();
      if (id.empty() || n > 0) {
        problem_ = kProblemWrongFolder;
        if (p0 != problem_)
          log::info(
              "[{}] this is not the folder that was synced (a drive or share that is not there?); not treating "
              "that as deleting {} item(s)",
              folder_.Label, n);
        missing_.clear();
        return;
      }
      log::info("[{}] the folder was replaced by one holding everything it had; syncing that one now",
                folder_.Label);
      adoptRootLocked(id);
    }
    foldCase_ = fold;
    w.T = opts_.now();
    w.prevEmptied = emptied_;
    w.seen.reserve(files_.size());
    w.seq0 = changeSeq_.load(std::memory_order_acquire);
    walking_ = true;
    marked_.clear();
  }
  {
    // Before the first scan ends no pull runs here (pulls wait for it), so
    // every temporary file met is a leftover of a stopped process.
    std::lock_guard wl(wakeMu_);
    w.sweep = !scanned_;
  }
  w.watcher = watcher_;
  w.recs.reserve(kInstallBatch);
  if (Fd dirFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd)
    walkDir(w, dirFd.get(), "", root);
  else
    w.unscanned.push_back(".");
  if (w.watcher && !w.aborted) {
    if (!w.watchErr)
      setWatchProblem("", std::nullopt, 0);
    else
      setWatchProblem(w.watchErr->is(fs::errWatchLimit) ? kProblemWatchLimit : kProblemUnwatched, w.watchErr,
                      w.unwatched);
  }
  std::string idAfter = folderIdentity(root);

  std::lock_guard lk(mu_);
  if (!w.aborted) installLocked(w);
  walking_ = false;
  if (w.aborted) {
    // What was installed stands; deletions wait for a whole walk.
    marked_.clear();
    changed = w.changed && !removed_;
    if (changed) bumpLocked();
    return;
  }
  if (!sameFolderIdentity(id, idAfter)) w.unscanned.push_back(".");

  std::unordered_set<std::string_view> U(w.unscanned.begin(), w.unscanned.end());
  bool whole = U.count(".") > 0;
  std::string problem = whole ? kProblemUnreadable : "";
  auto covered = [&](const std::string& rel) {
    if (whole || U.empty()) return whole;
    if (U.count(rel)) return true;
    for (size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1))
      if (U.count(std::string_view(rel).substr(0, i))) return true;
    return false;
  };

  // When no pull changed the index during the walk and the walk found as
  // many live entries as there are, none is missing: the pass over the whole
  // index is spared.
  std::vector<std::pair<const std::string*, Entry*>> candidates;
  size_t files = 0;
  bool quiet = changeSeq_.load(std::memory_order_acquire) == w.seq0;
  if (!quiet || w.seenLive != size_t(liveAll_)) {
    std::sort(w.seen.begin(), w.seen.end(), std::less<const Entry*>());
    for (auto& [rel, e] : files_) {
      if (e.Deleted || std::binary_search(w.seen.begin(), w.seen.end(), &e, std::less<const Entry*>()) ||
          (!away_.empty() && away_.count(rel)) || covered(rel))
        continue;
      if (markedSinceLocked(rel, w.seq0)) {
        w.retry = true;  // recorded by a pull after the walk passed by
        continue;
      }
      candidates.emplace_back(&rel, &e);
      if (!e.Dir) ++files;
    }
  }
  marked_.clear();
  changed = w.changed;

  emptied_ = w.live == 0 && files > 0;
  if (emptied_) {
    problem = kProblemEmptied;
    if (p0 != problem)
      log::info("[{}] folder is empty but {} files are indexed; recording no deletions", folder_.Label, files);
    candidates.clear();
  } else if (!whole) {
    adoptRootLocked(id);
  }
  problem_ = std::move(problem);

  std::unordered_map<std::string, int64_t> stillMissing;
  for (auto& [rel, e] : candidates) {
    auto m = missing_.find(*rel);
    int64_t t = m == missing_.end() ? w.T : m->second;
    if (w.T - t >= 2'000'000'000) {
      Entry ne;
      ne.Deleted = true;
      ne.Dir = e->Dir;
      ne.MTime = t;
      ne.Origin = me_;
      storeLocked(files_.find(*rel), *rel, std::move(ne));
      changed = true;
    } else {
      stillMissing.emplace(*rel, t);
    }
  }
  bool pending = !stillMissing.empty();
  missing_ = std::move(stillMissing);
  if (changed) bumpLocked();

  if (w.fresh || pending || w.retry) {
    std::weak_ptr<FolderState> weak = weak_from_this();
    rescan_.cancel();
    rescan_ = Timers::shared().after(opts_.rescanDelay, [weak] {
      if (auto s = weak.lock()) s->requestScan();
    });
  }
}

void FolderState::addRec(Walk& w, std::string&& rel, uint8_t kind, int64_t size, int64_t mtime, uint64_t seq) {
  w.recs.push_back(Walk::Rec{std::move(rel), size, mtime, seq, kind});
  if (w.recs.size() < kInstallBatch) return;
  std::lock_guard lk(mu_);
  installLocked(w);
}

bool FolderState::markedSinceLocked(const std::string& rel, uint64_t seq) const {
  if (marked_.empty()) return false;
  auto m = marked_.find(rel);
  return m != marked_.end() && m->second > seq;
}

void FolderState::installLocked(Walk& w) {
  if (removed_) {
    w.aborted = true;
    w.recs.clear();
    return;
  }
  auto see = [&](const Entry& e) {
    w.seen.push_back(&e);
    if (!e.Deleted) ++w.seenLive;
  };
  for (auto& r : w.recs) {
    Index::iterator it;
    bool found;
    if (r.kind == kRecFile) {
      // One lookup, and a new entry takes the record's path as its key: a
      // first scan copies no path twice. (The key moves only when added.)
      auto [at, added] = files_.try_emplace(std::move(r.rel));
      if (added) {
        Entry ne;
        ne.Size = r.size;
        ne.MTime = r.mtime;
        ne.Origin = me_;
        if (!away_.empty()) away_.erase(at->first);
        ++w.live;
        ++edits_;
        countLocked(ne, 1);
        at->second = std::move(ne);
        see(at->second);
        w.changed = true;
        continue;
      }
      it = at;
      found = true;
    } else {
      it = files_.find(r.rel);
      found = it != files_.end();
    }
    if (found && markedSinceLocked(r.rel, r.seq)) {
      // A pull recorded this path after the walk looked at it: what the
      // walk saw may be the disk before that change.
      see(it->second);
      if (!it->second.Deleted) ++w.live;
      w.retry = true;
      continue;
    }
    const Entry* prev = found ? &it->second : nullptr;
    switch (r.kind) {
      case kRecDir: {
        if (prev && !prev->Deleted && prev->Dir) {
          see(*prev);
          if (!w.prevEmptied) ++w.live;
          break;
        }
        Entry ne;
        ne.Dir = true;
        ne.MTime = w.T;
        ne.Origin = me_;
        ne.Base = baseFor(prev, ne.MTime);
        it = storeLocked(it, r.rel, std::move(ne));
        see(it->second);
        w.changed = true;
        break;
      }
      case kRecFile: {
        // Present again. (Writing the on-request state belongs to its bookkeeping.)
        if (!away_.empty()) away_.erase(r.rel);
        ++w.live;
        if (prev && !prev->Deleted && !prev->Dir && prev->Size == r.size && sameTime(prev->MTime, r.mtime)) {
          see(*prev);
          break;
        }
        Entry ne;
        ne.Size = r.size;
        ne.MTime = r.mtime;
        ne.Origin = me_;
        ne.Base = baseFor(prev, r.mtime);
        it = storeLocked(it, r.rel, std::move(ne));
        see(it->second);
        w.changed = true;
        break;
      }
      case kRecFresh:
        if (!away_.empty()) away_.erase(r.rel);
        if (prev) see(*prev);
        break;
      case kRecSeen:
        if (prev) see(*prev);
        break;
      case kRecStatErr:
        if (prev) see(*prev);
        ++w.live;
        break;
      case kRecIgnored:
        if (prev && !prev->Deleted) {
          see(*prev);
          ++w.live;
        }
        break;
    }
  }
  w.recs.clear();
}

void FolderState::walkDir(Walk& w, int fd, const std::string& rel, const std::string& abs) {
  {
    // A stop does not wait for the rest of a large tree.
    std::lock_guard wl(wakeMu_);
    if (stopping_) w.aborted = true;
  }
  if (w.aborted) return;
  if (opts_.walkHook) opts_.walkHook(rel);
  if (w.watcher) {
    if (auto st = w.watcher->add(abs); !st) {
      // Kept for the folder's status after the walk; the walk goes on.
      if (!w.watchErr || (st.error().is(fs::errWatchLimit) && !w.watchErr->is(fs::errWatchLimit)))
        w.watchErr = st.error();
      w.unwatched++;
    }
  }
  // Read before the listing: a change marked later than this may postdate
  // what the walk sees here.
  uint64_t seq = changeSeq_.load(std::memory_order_acquire);
  auto list = fs::listDir(fd);
  if (!list) {
    w.unscanned.push_back(rel.empty() ? "." : rel);
    return;
  }
  std::string child;
  for (const auto& d : *list) {
    if (w.aborted) return;
    child.assign(rel);
    if (!child.empty()) child.push_back('/');
    child += d.name;

    struct stat st;
    bool haveStat = false;
    unsigned char type = d.type;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Status error without a kind: keep it, so it is never taken as deleted.
        if (safeRel(child)) addRec(w, std::string(child), kRecStatErr, 0, 0, seq);
        continue;
      }
      haveStat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }

    if (type == DT_DIR) {
      if (skippedDirName(d.name)) {
        w.unscanned.push_back(child);
        continue;
      }
      if (!safeRel(child)) continue;
      addRec(w, std::string(child), kRecDir, 0, 0, seq);
      auto sub = fs::openDirAt(fd, d.name);
      if (!sub) {
        w.unscanned.push_back(child);
        continue;
      }
      Fd subFd(*sub);
      std::string subAbs = abs;
      subAbs.push_back('/');
      subAbs += d.name;
      walkDir(w, subFd.get(), child, subAbs);
      continue;
    }

    bool safe = safeRel(child);
    if (!safe || ignoredName(d.name)) {
      if (w.sweep && type == DT_REG && std::string_view(d.name).starts_with(".quillmere-tmp-")) {
        if (::unlinkat(fd, d.name.c_str(), 0) == 0) continue;
      }
      if (safe) addRec(w, std::string(child), kRecIgnored, 0, 0, seq);
      continue;
    }

    if (type != DT_REG) {
      addRec(w, std::string(child), kRecSeen, 0, 0, seq);
      w.unscanned.push_back(child);
      continue;
    }
    if (!haveStat && ::fstatat(fd, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      addRec(w, std::string(child), kRecSeen, 0, 0, seq);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      addRec(w, std::string(child), kRecSeen, 0, 0, seq);
      w.unscanned.push_back(child);
      continue;
    }
    int64_t mt = mtimeNs(st);
    if (mt > w.T - kTimeSlackNs) {
      w.fresh = true;
      addRec(w, std::string(child), kRecFresh, 0, 0, seq);
      continue;
    }
    addRec(w, std::string(child), kRecFile, st.st_size, mt, seq);
  }
}

}  // namespace qm
