// FolderState: one synced folder's index, kept on disk and kept true to the
// disk by scanning and watching.
//
// The scan is the folder's safety guard: a vanished, swapped, unreadable or
// suddenly emptied folder never turns into deletions that would spread to
// every other device. Deletions are confirmed only by a scan at least 2 s
// after the first miss, and files changed less than 1.5 s before a scan are
// left for the re-scan that follows 2.5 s later.
//
// Lock order: the engine's lock, then orderMu_, then mu_, then the summary's
// leaf lock (sumMu_); nothing else is taken under mu_.
//
// Thread safety: one mutex (mu_) guards the index and the fields below it.
// Methods ending in Locked expect it held (take it with lock()). The change
// callback always runs on a new thread, never under mu_, so the engine may
// take its own lock first and then a folder's. A scan walks the tree without
// mu_ and installs what it saw in short locked steps; every change of an
// entry made meanwhile (putLocked) carries a mark, and a marked path is left
// for the next scan instead of being overwritten with what the walk saw.
// Gen() and summary() never wait for mu_.
//
// On disk, under <dataDir>/index: "<ID>.json" holds {"gen":N,"files":{rel:
// Entry}} (not indented) and "<ID>.root" the recorded root identity; both are
// written to "<name>.tmp" (0600) and renamed into place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/folder/entry.h"
#include "core/folder/trash.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/file.h"
#include "platform/base/spawn.h"
#include "platform/base/timer.h"

// --- Applying remote changes: includes ---------------------------------------
#include <optional>

#include "platform/io/stream.h"
// --- end ------------------------------------------------------------------------

namespace qm {

namespace fs {
class Watcher;
}

// What the configuration says of a folder (the engine copies its Folder
// record into this).
struct FolderRecord {
  std::string ID;
  std::string Label;
  std::string Path;  // absolute, or "source:..." for a source folder
  std::string Rel;
  bool OnRequest = false;
};

using Index = std::unordered_map<std::string, Entry>;

// Clock and delays, injectable so tests need no long sleeps.
struct FolderOptions {
  std::function<int64_t()> now;     // wall clock, ns since 1970 UTC; default: system clock
  Duration debounce = std::chrono::milliseconds(400);   // quiet period after watcher events
  Duration rescanDelay = std::chrono::milliseconds(2500);  // re-scan after fresh files/pending deletions
  Duration tick = std::chrono::minutes(2);               // periodic full scan
  // Tests: called by a scan's walk, without any lock held, as it enters each
  // directory ("" for the root).
  std::function<void(const std::string& dir)> walkHook;
  // Tests: makes the folder's watcher instead of fs::Watcher::create (a
  // failing one stands in for the system's limits).
  std::function<Result<std::unique_ptr<fs::Watcher>>()> newWatcher;
};

// What the engine announces of a folder: its generation and the live files
// and bytes of the index at that generation.
struct FolderSummary {
  int64_t gen = 0;
  int64_t liveFiles = 0;  // live entries that are files (not directories)
  int64_t liveBytes = 0;  // their sizes added up
  bool operator==(const FolderSummary&) const = default;
};

// The root identity of the directory at path: "<inode>:<device>:<fsid>", the
// inode number and st_dev in decimal and statfs's f_fsid as 16 hex digits
// (its two words in order; zeros when statfs fails), or "" when path is not
// an existing directory. Tells the synced folder from another one created at
// the same path, or from another file system mounted there: the roots of
// all ext4 disks share one inode number, as do the roots of all tmpfs
// mounts, which may even get the same device number one after the other.
std::string folderIdentity(const std::string& path);
// Whether the recorded identity names the same folder as the current one.
// An identity without ':' is one recorded before the device and fsid were
// part of it (the inode number alone): it matches any identity with that
// inode, until a clean scan records the full one. An empty identity matches
// nothing.
bool sameFolderIdentity(std::string_view recorded, std::string_view current);
// Folder names a scan never enters (compared exactly).
bool skippedDirName(std::string_view name);
// File names that are never indexed (temporary, lock and system files).
bool ignoredName(std::string_view name);

// Problem texts a scan sets (shown unchanged as the folder's status).
extern const char* const kProblemNotFound;
extern const char* const kProblemWrongFolder;
extern const char* const kProblemUnreadable;
extern const char* const kProblemEmptied;
// Status texts of a folder that is synced but not (wholly) watched; a scan's
// problem takes precedence.
extern const char* const kProblemWatchLimit;
extern const char* const kProblemUnwatched;

// The refusal of a file where the folder has a directory (its errors are of
// kind ErrorKind::FolderInWay: test that, not the text).
inline constexpr const char* kFolderInWay = "a folder with that name is in the way";

// A received file body in its temporary file, not yet in place.
class StagedFile {
public:
  StagedFile() = default;
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedFile();

  const std::string& rel() const { return rel_; }
  int64_t size() const { return remote_.Size; }

private:
  friend class FolderState;
  void drop();
  std::string rel_, tmp_;
  Entry remote_;
  Fd fd_;
  bool flushed_ = false;
};

class FolderState : public std::enable_shared_from_this<FolderState> {
public:
  using ChangedFn = std::function<void()>;

  // Loads the index and root identity from dataDir; starts nothing.
  static std::shared_ptr<FolderState> create(std::string dataDir, std::string me, ChangedFn changed,
                                             FolderRecord folder, FolderOptions opts = {});
  ~FolderState();
  FolderState(const FolderState&) = delete;
  FolderState& operator=(const FolderState&) = delete;

  // Constant after construction.
  const FolderRecord& folder() const { return folder_; }
  const std::string& me() const { return me_; }
  const std::string& dataDir() const { return dataDir_; }
  // Where the index file was kept aside when it could not be read at
  // creation ("" when it read fine or was absent).
  const std::string& damagedCopy() const { return damagedCopy_; }

  // The folder task: watcher, first scan, then scans on request and every
  // tick until stop. Blocks; start() runs it on a thread of its own.
  void run();
  void start();
  // Fires the stop signal without waiting (safe under the engine's lock: a
  // scan in progress finishes on its own).
  void requestStop();
  // Fires the stop signal and waits for the task to end. Idempotent.
  void stop();

  // Asks for a scan without blocking; dropped if one is already pending.
  void requestScan();
  // Blocks until the first scan finished or stop fired.
  void waitScanned();
  // Whether the first scan has finished.
  bool scannedOnce() const;

  // One full scan. Walks the tree without the lock and installs the result
  // in short locked steps; scans run one at a time.
  void scan();

  // Never block: readable while a scan runs or the lock is held elsewhere.
  int64_t Gen() const { return gen_.load(std::memory_order_acquire); }
  FolderSummary summary() const;
  // The scan's problem, else why the folder is not (wholly) watched; "" when
  // all is well.
  std::string Problem() const;
  Index snapshot() const;
  void setRemoved();
  // Writes the index file when it changed. The index is encoded under the
  // lock in short steps (started again if it changed in between); the write
  // and flush happen without it.
  void save();
  // Raises a live entry's Base to base when it is lower (no generation change).
  void adoptBase(const std::string& rel, int64_t base);
  // What peers are served: the index without the files this device holds
  // only as "away" (it cannot send them), as a copy taken under the lock.
  std::map<std::string, Entry> servedIndex() const;
  // One page of the served index: fn gets the entries after `after` in byte
  // order, at most maxEntries of them, ending once their paths and origins
  // reach about maxBytes; true when more follow. fn runs under the lock (it
  // encodes the page: no copy of it is made) and must not call back into the
  // folder. Entries added since the folder's path order was last built wait
  // for the next pull (they change the generation anyway).
  using PageEntryFn = std::function<void(const std::string& rel, const Entry& e)>;
  bool servedPage(const std::string& after, size_t maxEntries, size_t maxBytes, const PageEntryFn& fn) const;
  // Runs fn for each entry of page (in path order, as a std::map keeps it)
  // with this device's entry for the same path, or nullptr, under the lock;
  // fn must not call back into the folder. Cheaper than a lookup per path
  // when the page is large and the index too.
  using MatchFn = std::function<void(std::pair<const std::string, Entry>& peer, const Entry* local)>;
  void matchPage(std::map<std::string, Entry>& page, const MatchFn& fn) const;
  // The entry of a file that can be served: none when rel is not indexed, is
  // a deletion or a directory, or is away.
  std::optional<Entry> servedFile(const std::string& rel) const;

  // --- Under the lock -------------------------------------------------------
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  // The gate every write from the network passes; deletions pass an emptied
  // folder (allowEmptied).
  Status checkRootLocked(bool allowEmptied) const;
  // Live, not-away index entries missing on disk or of the other kind.
  size_t lackingLocked() const;
  void saveLocked();
  // New generation; publishes the summary.
  void bumpLocked();
  // Records e as rel's entry: keeps the live counts and marks the path as
  // changed, so a scan walking meanwhile does not overwrite it with what it
  // saw before the change. Every change of an entry goes through here (or
  // adoptBase).
  void putLocked(const std::string& rel, const Entry& e);
  void adoptRootLocked(const std::string& id);
  int64_t nowNs() const { return opts_.now(); }
  SysTime nowTime() const;

  const Index& filesLocked() const { return files_; }
  // Tests only: a change made through it bypasses the live counts and the
  // change marks (use putLocked).
  Index& filesLocked() { return files_; }
  bool removedLocked() const { return removed_; }
  bool foldCaseLocked() const { return foldCase_; }
  bool emptiedLocked() const { return emptied_; }
  bool isSourceLocked() const { return isSource_; }
  const std::string& rootIDLocked() const { return rootID_; }
  std::unordered_set<std::string>& awayLocked() { return away_; }
  std::unordered_set<std::string>& pinnedLocked() { return pinned_; }

  // --- Applying remote changes (apply.cc, realname_other.cc) ------------------
  // Every write from a peer re-reads its path first, goes through a temporary
  // file next to the target, never follows or replaces links, and keeps the
  // replaced local version in the recovery bin.

  // What a no-follow status of a path found (a directory or a regular file).
  struct FileInfo {
    bool Dir = false;
    int64_t Size = 0;
    int64_t MTime = 0;  // ns since 1970 UTC
  };
  // refreshLocked's answer: the index entry (found says whether there is
  // one) and what look found on disk, or look's error.
  struct Refreshed {
    Entry local;
    bool found = false;
    std::optional<FileInfo> info;  // none: the path is absent (or err is set)
    std::optional<Error> err;
    std::string clash;  // with a case-clash err: the clashing path as on disk
  };

  // The path on disk: none when absent; errNotRegular for links, devices,
  // pipes and sockets; a caseClashError on a case-insensitive folder when a
  // name differing only in case is in the way. look takes the lock.
  Result<std::optional<FileInfo>> look(const std::string& rel) const;
  Result<std::optional<FileInfo>> lookLocked(const std::string& rel, std::string* clash = nullptr) const;
  // Brings the index entry of rel up to date with the disk (a local edit not
  // yet scanned) and returns it with look's answer.
  Refreshed refreshLocked(const std::string& rel);

  // Apply a peer's deletion, directory or file; each re-checks wants under
  // the lock. errNotSynced, errWrongFolder and errFolderEmpty stop a pull.
  Status applyDelete(const std::string& rel, const Entry& remote);
  Status applyDir(const std::string& rel, const Entry& remote);
  // body delivers exactly remote.Size bytes; the transfer runs unlocked.
  Status receive(const std::string& rel, Reader& body, const Entry& remote);
  // receive in two steps, so that several files can be staged and their
  // flushes overlap: stage writes the body to a temporary file beside the
  // target ("transfer: ..." when the body fails); commit flushes it and, if
  // wants still holds, renames it into place. A staged file dropped without
  // commit leaves nothing behind.
  Result<StagedFile> stage(const std::string& rel, Reader& body, const Entry& remote);
  Status commit(StagedFile& s);
  // Puts the bodies of several staged files on disk at once (one flush of
  // the file system instead of one per file), so their commits need no flush
  // of their own. On failure nothing is marked and each commit flushes alone.
  static void flushStaged(std::vector<StagedFile>& batch);

  // Renames the directory other to rel when only the case of the last
  // component differs and no indexed live file lies below other.
  Status renameCaseLocked(const std::string& other, const std::string& rel);
  // Moves the file at rel into the recovery bin. Runs under the lock, so two
  // moves of one folder never race for a bin name.
  Status toTrash(const std::string& rel);

  // The path below root, as spelled on disk, that differs from rel only in
  // letter case; "" when there is none.
  static Result<std::string> caseClash(const std::string& root, const std::string& rel);
  // The entry of dir equal to name, else the first equal under case folding,
  // else ""; "" also when dir is missing or not a directory.
  static Result<std::string> realName(const std::string& dir, const std::string& name);
  // "<errCaseClash> (\"other\" is on disk)"; is(errCaseClash) holds.
  static Error caseClashError(const std::string& other);

  // Tests: act as on a case-insensitive file system (until the next scan).
  void setFoldCaseForTest(bool on) {
    std::lock_guard lk(mu_);
    foldCase_ = on;
  }
  // --- end of applying remote changes ----------------------------------------

private:
  FolderState(std::string dataDir, std::string me, ChangedFn changed, FolderRecord folder, FolderOptions opts);
  struct Walk;
  void loadIndex();
  void scanNormal(bool& changed);
  void walkDir(Walk& w, int fd, const std::string& rel, const std::string& abs);
  void addRec(Walk& w, std::string&& rel, uint8_t kind, int64_t size = 0, int64_t mtime = 0, uint64_t seq = 0);
  void installLocked(Walk& w);
  bool markedSinceLocked(const std::string& rel, uint64_t seq) const;
  Index::iterator storeLocked(Index::iterator it, const std::string& rel, Entry e);
  void countLocked(const Entry& e, int sign);
  void publishLocked();
  std::string indexTextLocked() const;
  // Writes the index file; clears dirty_ once the text is one state of the
  // index. REQUIRES: saveMu_ held, mu_ not.
  [[nodiscard]] Status writeIndex();
  void watchLoop(fs::Watcher* w);
  void setWatchProblem(std::string text, const std::optional<Error>& why, size_t unwatched);
  void notifyChanged();
  std::string indexPath() const;
  std::string rootPath() const;

  // Constant after construction.
  const FolderRecord folder_;
  const std::string me_;
  const std::string dataDir_;
  const ChangedFn changed_;
  FolderOptions opts_;
  std::string damagedCopy_;  // set once by the constructor

  // Wake-ups of the folder task; its own small lock so requestScan never
  // waits for a scan.
  mutable std::mutex wakeMu_;
  mutable std::condition_variable wakeCv_;
  bool scanPending_ = false;
  bool stopping_ = false;
  bool scanned_ = false;
  std::thread task_;
  std::mutex joinMu_;  // serialises joins of task_
  TimerHandle debounce_;  // touched only by the watcher thread
  TaskGroup tasks_;       // change callbacks; stop joins them

  // Held for a whole scan, so scans run one at a time; guards watcher_.
  // Taken before mu_.
  std::mutex scanMu_;
  fs::Watcher* watcher_ = nullptr;
  // Held while the index file is written; taken before mu_.
  std::mutex saveMu_;

  // Written under mu_ (bumpLocked), read anywhere.
  std::atomic<int64_t> gen_{0};
  // Counts changes of entries (putLocked); read by the walk without mu_.
  std::atomic<uint64_t> changeSeq_{0};
  // The summary of the current generation; a leaf lock held only to copy it.
  mutable std::mutex sumMu_;
  FolderSummary summary_;

  // The index's entries in path order, for serving it in pages; rebuilt
  // when entries were added. Entries are never erased from files_ and their
  // keys never change, so these pointers stay valid and their keys can be
  // compared without mu_. orderMu_ is taken before mu_.
  mutable std::mutex orderMu_;
  mutable std::vector<const Index::value_type*> order_;
  // Brings order_ up to date with files_ (orderMu_ held); true when rebuilt.
  bool refreshOrder() const;

  mutable std::mutex mu_;
  // Guarded by mu_. Entries are never erased (a deletion is an entry).
  Index files_;
  int64_t liveAll_ = 0, liveFiles_ = 0, liveBytes_ = 0;  // live entries; of them files, their bytes
  bool walking_ = false;
  // While a scan walks: path -> changeSeq_ of its last change.
  std::unordered_map<std::string, uint64_t> marked_;
  bool dirty_ = false;
  uint64_t edits_ = 0;  // every change of files_, so an encoding done in steps sees one
  std::unordered_map<std::string, int64_t> missing_;  // rel -> first noticed missing (ns)
  bool foldCase_ = false;
  std::string problem_;
  std::string watchProblem_;  // kProblemWatchLimit, kProblemUnwatched or ""
  bool removed_ = false;
  std::string rootID_;
  bool emptied_ = false;
  bool isSource_ = false;
  std::unordered_set<std::string> away_;    // on-request: live entries with no local copy
  std::unordered_set<std::string> pinned_;  // on-request: paths fetched all the same
  TimerHandle rescan_;
};

inline std::shared_ptr<FolderState> newFolderState(std::string dataDir, std::string me,
                                                   FolderState::ChangedFn changed, FolderRecord folder,
                                                   FolderOptions opts = {}) {
  return FolderState::create(std::move(dataDir), std::move(me), std::move(changed), std::move(folder),
                             std::move(opts));
}

}  // namespace qm
