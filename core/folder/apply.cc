// Writing a peer's deletions, directories and file bodies into a folder.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <memory>

#include "core/folder/folder.h"
#include "core/folder/trash.h"
#include "core/folder/wants.h"
#include "platform/base/crashpoint.h"
#include "platform/base/file.h"
#include "platform/fs/dir.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"

namespace qm {

namespace {

constexpr uint64_t kMaxFileSize = uint64_t(1) << 40;  // 1 TiB
constexpr size_t kCopyChunk = size_t(1) << 20;         // bytes per write of a body
constexpr uint64_t kWritebackStep = uint64_t(8) << 20;


int64_t mtimeNs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec; }

timespec toTimespec(int64_t ns) {
  int64_t sec = ns / 1'000'000'000, rem = ns % 1'000'000'000;
  if (rem < 0) sec -= 1, rem += 1'000'000'000;  // times before 1970
  return timespec{static_cast<time_t>(sec), static_cast<long>(rem)};
}

std::string parentOf(const std::string& path) {
  auto s = path.find_last_of('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : path.substr(0, s);
}

// A double-quoted string with Go-style escapes, so an odd name on disk shows
// unambiguously in a message.
std::string goQuote(std::string_view s) {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  }();
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out.push_back(char(c));
      }
      continue;
    }
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    std::string_view seq = len && i + len <= s.size() ? s.substr(i, len) : std::string_view();
    if (seq.empty() || !validUtf8(seq)) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    if (iswprint_l(static_cast<wint_t>(cp), loc)) out += seq;
    else if (cp < 0x10000) out += fmt::format("\\u{:04x}", uint32_t(cp));
    else out += fmt::format("\\U{:08x}", uint32_t(cp));
    i += len;
  }
  out.push_back('"');
  return out;
}

// Writes all of buf to fd.
Status writeAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write"));
    }
    buf += w;
    n -= size_t(w);
  }
  return ok();
}

// Copies exactly size bytes from body to fd, filling a large buffer from the
// reader's (possibly small) pieces before each write. A failed read is the
// transfer's ("transfer: ..."); a failed write is this disk's and leaves the
// rest of the body unread, so the stream can skip it and go on.
Status copyBody(Reader& body, int fd, uint64_t size) {
  size_t cap = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 1), kCopyChunk));
  std::unique_ptr<char[]> buf(new char[cap]);
  uint64_t left = size, kicked = 0;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, cap));
    size_t have = 0;
    while (have < want) {
      auto r = body.read(buf.get() + have, want - have);
      if (!r) return fail(Error::wrap("transfer", r.error(), ErrorKind::Transfer));
      if (*r == 0 || *r > want - have)
        return fail(Error::wrap("transfer", Error("reader returned a bad byte count"), ErrorKind::Transfer));
      have += *r;
    }
    QM_TRY(writeAll(fd, buf.get(), have));
    left -= have;
    // Start writing a large body out while the rest arrives, so little is
    // left for the final flush.
    uint64_t done = size - left;
    if (done - kicked >= kWritebackStep) {
      (void)::sync_file_range(fd, off_t(kicked), off_t(done - kicked), SYNC_FILE_RANGE_WRITE);
      kicked = done;
    }
  }
  return ok();
}

// Whether two files hold the same bytes (false when either cannot be read).
bool sameContent(const std::string& a, const std::string& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC)), fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fa.get() < 0 || fb.get() < 0) return false;
  constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> ba(new char[kChunk]), bb(new char[kChunk]);
  for (;;) {
    ssize_t ra = ::read(fa.get(), ba.get(), kChunk);
    if (ra < 0) return false;
    size_t got = 0;
    while (got < size_t(ra)) {
      ssize_t rb = ::read(fb.get(), bb.get() + got, size_t(ra) - got);
      if (rb <= 0) return false;
      got += size_t(rb);
    }
    if (std::memcmp(ba.get(), bb.get(), got) != 0) return false;
    if (ra == 0) {
      char c;
      return ::read(fb.get(), &c, 1) == 0;
    }
  }
}

}  // namespace

Error FolderState::caseClashError(const std::string& other) {
  return Error::withCause(errCaseClash.message() + " (" + goQuote(other) + " is on disk)", errCaseClash);
}

Result<std::string> FolderState::caseClash(const std::string& root, const std::string& rel) {
  std::string dir = root;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string comp = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    auto found = realName(dir, comp);
    if (!found) return fail(found.error());
    if (found->empty()) return std::string();
    if (*found != comp) return rel.substr(0, start) + *found;
    if (slash == std::string::npos) return std::string();
    dir = joinPath(dir, comp);
    start = slash + 1;
  }
}

Result<std::optional<FolderState::FileInfo>> FolderState::look(const std::string& rel) const {
  std::lock_guard lk(mu_);
  return lookLocked(rel);
}

Result<std::optional<FolderState::FileInfo>> FolderState::lookLocked(const std::string& rel,
                                                                     std::string* clash) const {
  // Source folders answer from their provider's listing; none exists on this
  // platform, and checkRootLocked refuses them before any write gets here.
  if (foldCase_) {
    auto other = caseClash(folder_.Path, rel);
    if (!other) return fail(other.error());
    if (!other->empty()) {
      if (clash) *clash = *other;
      return fail(caseClashError(*other));
    }
  }
  struct stat st;
  // A link standing where a parent directory should be would carry the
  // write or deletion outside the folder.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string parent = joinPath(folder_.Path, rel.substr(0, slash));
    if (::lstat(parent.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) return fail(errNotRegular);
    break;  // a file in the way: the path is absent
  }
  std::string abs = joinPath(folder_.Path, rel);
  if (::lstat(abs.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::optional<FileInfo>();
    return fail(errnoError("lstat " + abs, e));
  }
  if (S_ISDIR(st.st_mode)) return std::optional<FileInfo>(FileInfo{true, 0, mtimeNs(st)});
  if (S_ISREG(st.st_mode)) return std::optional<FileInfo>(FileInfo{false, int64_t(st.st_size), mtimeNs(st)});
  return fail(errNotRegular);
}

FolderState::Refreshed FolderState::refreshLocked(const std::string& rel) {
  Refreshed r;
  auto it = files_.find(rel);
  if (it != files_.end()) r.found = true, r.local = it->second;
  auto l = lookLocked(rel, &r.clash);
  if (!l) {
    r.err = l.error();
    return r;
  }
  r.info = *l;
  if (!r.info) return r;

  const Entry* prev = r.found ? &r.local : nullptr;
  Entry ne;
  bool record = false;
  if (r.info->Dir) {
    if (!r.found || r.local.Deleted || !r.local.Dir) {
      ne.Dir = true;
      ne.MTime = nowNs();
      record = true;
    }
  } else if (!r.found || r.local.Deleted || r.local.Dir || r.local.Size != r.info->Size ||
             !sameTime(r.local.MTime, r.info->MTime)) {
    // A file where the index has a directory counts as changed too, so the
    // index never calls a file a directory.
    ne.Size = r.info->Size;
    ne.MTime = r.info->MTime;
    record = true;
  }
  if (record) {
    ne.Origin = me_;
    ne.Base = baseFor(prev, ne.MTime);
    putLocked(rel, ne);
    r.local = std::move(ne);
    bumpLocked();
  }
  r.found = true;
  return r;
}

SysTime FolderState::nowTime() const {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nowNs())));
}

Status FolderState::toTrash(const std::string& rel) {
  auto moved = moveToTrash(dataDir_, folder_.ID, folder_.Path, rel, nowTime());
  if (!moved) return fail(moved.error());
  return ok();
}

Status FolderState::renameCaseLocked(const std::string& other, const std::string& rel) {
  auto parent = [](const std::string& p) {
    auto s = p.find_last_of('/');
    return s == std::string::npos ? std::string() : p.substr(0, s);
  };
  if (parent(other) != parent(rel)) return fail(caseClashError(other));
  std::string from = joinPath(folder_.Path, other);
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(caseClashError(other));
  std::string prefix = other + "/";
  for (const auto& [p, e] : files_)
    if (!e.Deleted && !e.Dir && p.starts_with(prefix)) return fail(caseClashError(other));
  std::string to = joinPath(folder_.Path, rel);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errnoError("rename " + from));
  return ok();
}

Status FolderState::applyDelete(const std::string& rel, const Entry& remote) {
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(mu_);
  if (removed_) return fail(errNotSynced);
  QM_TRY(checkRootLocked(true));
  Refreshed r = refreshLocked(rel);
  if (!wants(r.found ? &r.local : nullptr, remote)) return ok();

  if (r.err) {
    if (r.err->is(errNotRegular)) {
      log::info("[{}] {}: not deleted: {}", folder_.Label, rel, r.err->message());
      return ok();
    }
    // The file on disk carries another spelling, which is another index
    // path: record the deletion and leave the disk alone.
    if (!r.err->is(errCaseClash)) return fail(Error::wrap("not deleted, couldn't check it", *r.err));
  } else if (r.info && r.info->Dir) {
    // Only an empty directory goes; a later pull retries the rest.
    if (::rmdir(joinPath(folder_.Path, rel).c_str()) != 0) return ok();
  } else if (r.info) {
    // Source folders remove through their provider and skip the bin; they
    // never get here while checkRootLocked refuses them.
    QM_TRY(toTrash(rel));
    crashPoint("delete.binned", rel);
  }

  putLocked(rel, remote);
  // On-request bookkeeping: the path is no longer held away. (Writing the
  // on-request state joins here once it is persisted.)
  away_.erase(rel);
  bumpLocked();
  return ok();
}

Status FolderState::applyDir(const std::string& rel, const Entry& remote) {
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(mu_);
  if (removed_) return fail(errNotSynced);
  QM_TRY(checkRootLocked(false));
  if (isSource_) {
    // A source has no directories of its own to create.
    putLocked(rel, remote);
    bumpLocked();
    return ok();
  }
  Refreshed r = refreshLocked(rel);
  if (!wants(r.found ? &r.local : nullptr, remote)) return ok();
  if (r.err) {
    if (!r.err->is(errCaseClash)) return fail(*r.err);
    QM_TRY(renameCaseLocked(r.clash, rel));
  } else if (r.info && !r.info->Dir) {
    return ok();  // a file stays where it is; nothing recorded
  }
  QM_TRY(makeDirs(joinPath(folder_.Path, rel), 0755));
  putLocked(rel, remote);
  bumpLocked();
  return ok();
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : rel_(std::move(o.rel_)), tmp_(std::move(o.tmp_)), remote_(std::move(o.remote_)),
      fd_(std::move(o.fd_)), flushed_(o.flushed_) {
  o.tmp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    drop();
    rel_ = std::move(o.rel_);
    tmp_ = std::move(o.tmp_);
    remote_ = std::move(o.remote_);
    fd_ = std::move(o.fd_);
    flushed_ = o.flushed_;
    o.tmp_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() { drop(); }

void StagedFile::drop() {
  fd_.reset();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Status FolderState::receive(const std::string& rel, Reader& body, const Entry& remote) {
  auto staged = stage(rel, body, remote);
  if (!staged) return fail(staged.error());
  return commit(*staged);
}

Result<StagedFile> FolderState::stage(const std::string& rel, Reader& body, const Entry& remote) {
  if (!safeRel(rel) || remote.Size < 0 || uint64_t(remote.Size) > kMaxFileSize || remote.Dir)
    return fail("bad file header");
  // Source folders take their own path here once they exist; until then
  // checkRootLocked refuses them below.

  std::optional<FileInfo> info;
  {
    std::lock_guard lk(mu_);
    // A removed folder would refuse at the commit anyway: spare the transfer.
    if (removed_) return fail(errNotSynced);
    QM_TRY(checkRootLocked(false));
    auto l = lookLocked(rel);
    if (!l) return fail(l.error());
    info = *l;
  }
  if (info && info->Dir) return fail(kFolderInWay, ErrorKind::FolderInWay);

  std::string target = joinPath(folder_.Path, rel);
  std::string dir = parentOf(target);

  StagedFile out;
  out.rel_ = rel;
  out.remote_ = remote;
  bool madeDirs = false;
  for (int tries = 0; !out.fd_; ++tries) {
    out.tmp_ = joinPath(dir, ".quillmere-tmp-" + crypto::hexEncode(crypto::randomBytes(6)));
    out.fd_.reset(::open(out.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.fd_) {
      int err = errno;
      Error e = errnoError("create " + out.tmp_, err);
      out.tmp_.clear();
      // The directory is made only when missing: most files land in one
      // that exists.
      if (err == ENOENT && !madeDirs) {
        QM_TRY(makeDirs(dir, 0755));
        madeDirs = true;
      } else if (err != EEXIST || tries >= 3) {
        if (e.is(errDiskFull)) return fail(Error::withCause("the disk is full", e));
        return fail(e);
      }
    }
  }

  if (auto c = copyBody(body, out.fd_.get(), uint64_t(remote.Size)); !c) {
    if (c.error().is(errDiskFull)) return fail(Error::withCause("the disk is full", c.error()));
    return fail(c.error());
  }
  timespec ts[2] = {toTimespec(remote.MTime), toTimespec(remote.MTime)};
  (void)::futimens(out.fd_.get(), ts);  // a file time that cannot be set is not fatal
  // A large body starts writing out now (commit waits for it); small ones
  // are left to one flush of the whole batch, since every write started here
  // costs a round to the device.
  if (uint64_t(remote.Size) >= kWritebackStep) (void)::sync_file_range(out.fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return out;
}

void FolderState::flushStaged(std::vector<StagedFile>& batch) {
  std::vector<StagedFile*> open;
  for (auto& s : batch)
    if (s.fd_ && !s.flushed_) open.push_back(&s);
  if (open.size() < 2) return;
  // The temporaries all lie in one folder, on one file system. syncfs
  // reports a write-back error of any file there, which leaves it to each
  // commit's own fsync to say which.
  if (::syncfs(open.front()->fd_.get()) != 0) return;
  for (auto* s : open) s->flushed_ = true;
}

Status FolderState::commit(StagedFile& s) {
  if (!s.fd_ || s.tmp_.empty()) return fail("nothing staged");
  const std::string& rel = s.rel_;
  const Entry& remote = s.remote_;
  // The body must be on disk before the rename makes it the file.
  if (!s.flushed_ && ::fsync(s.fd_.get()) != 0) {
    Error e = errnoError("fsync " + s.tmp_);
    s.drop();
    return fail(e);
  }
  // What the index records: the file as it will stand once renamed.
  struct stat st;
  bool statted = ::fstat(s.fd_.get(), &st) == 0;
  if (auto c = s.fd_.close(s.tmp_); !c) {
    s.drop();
    return fail(c.error());
  }

  std::lock_guard lk(mu_);
  if (removed_) {
    s.drop();
    return fail(errNotSynced);
  }
  if (auto st = checkRootLocked(false); !st) {
    s.drop();
    return st;
  }
  // Re-read the path: a local edit made during the download is recorded
  // now and may win.
  Refreshed r = refreshLocked(rel);
  if (r.err) {
    s.drop();
    return fail(*r.err);
  }
  if (r.info && r.info->Dir) {
    s.drop();
    return fail(kFolderInWay, ErrorKind::FolderInWay);
  }
  // Fetched back on request: the version the index already has.
  bool onRequest = away_.count(rel) && r.found && !r.local.Deleted && !r.local.Dir && !remote.Deleted &&
                   r.local.Size == remote.Size && sameTime(r.local.MTime, remote.MTime);
  if (!wants(r.found ? &r.local : nullptr, remote) && !onRequest) {
    s.drop();
    return ok();
  }

  std::string target = joinPath(folder_.Path, rel);
  if (r.info && r.found && !r.local.Deleted && r.local.Origin == me_) {
    // A version made here is kept in the bin; versions from elsewhere
    // still exist on the device they came from. It is kept before the new
    // one takes its name, so the name never stands empty; one that cannot
    // be kept is not overwritten. Equal bytes (the same file under a
    // coarse clock) need no copy.
    bool tie = !r.local.Dir && r.local.Size == remote.Size && sameTime(r.local.MTime, remote.MTime);
    if (!tie || !sameContent(s.tmp_, target)) {
      auto kept = keepInTrash(dataDir_, folder_.ID, folder_.Path, rel, nowTime());
      if (!kept) {
        s.drop();
        return fail(Error::wrap("the replaced version could not be kept in the recovery bin", kept.error()));
      }
      crashPoint("commit.kept", rel);
    }
  }
  if (::rename(s.tmp_.c_str(), target.c_str()) != 0) {
    Error e = errnoError("rename " + s.tmp_);
    s.drop();
    return fail(e);
  }
  crashPoint("commit.replaced", rel);
  s.tmp_.clear();
  Entry rec = remote;
  if (statted) {
    rec.MTime = mtimeNs(st);
    rec.Size = int64_t(st.st_size);
  }
  putLocked(rel, rec);
  // On-request bookkeeping (writing its state joins here once persisted).
  away_.erase(rel);
  bumpLocked();
  return ok();
}

}  // namespace qm
