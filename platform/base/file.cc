#include "platform/base/file.h"

#include "platform/base/crashpoint.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

namespace qm {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status Fd::close(std::string_view what) {
  int fd = release();
  if (fd < 0) return ok();
  // Linux releases the descriptor even when close fails: never retry it.
  if (::close(fd) != 0 && errno != EINTR) return fail(errnoError("close " + std::string(what)));
  return ok();
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir " + path + ": not a directory");
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) QM_TRY(makeDirs(path.substr(0, slash), mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoError("mkdir " + path));
  return ok();
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(errnoError("open " + tmp));
  // The mode asked for, whatever the umask or an older file had.
  if (::fchmod(fd.get(), mode) != 0) {
    int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(errnoError("chmod " + tmp, e));
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd.get(), p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      fd.reset();
      ::unlink(tmp.c_str());
      return fail(errnoError("write " + tmp, e));
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  Status done = ::fsync(fd.get()) == 0 ? fd.close(tmp) : fail(errnoError("write " + tmp));
  if (!done) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(done.error());
  }
  crashPoint("atomic.rename", path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("rename " + tmp, e));
  }
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errnoError("open " + path));
  // Read in place, sized from the file (a large index grown chunk by chunk
  // was copied over and over as the string doubled); more rounds only when
  // the file grew meanwhile or tells no size.
  struct stat st;
  size_t cap = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 0;
  std::string out;
  size_t want = cap > 0 ? cap : 4096;
  int err = 0;
  for (bool more = true; more && !err; want = std::max<size_t>(out.size(), 4096)) {
    size_t len = out.size();
    out.resize_and_overwrite(len + want, [&](char* p, size_t n) {
      while (len < n) {
        ssize_t r = ::read(fd.get(), p + len, n - len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) {
          more = r < 0;
          break;
        }
        len += static_cast<size_t>(r);
      }
      return len;
    });
  }
  if (err) return fail(errnoError("read " + path, err));
  return out;
}

Result<std::string> setAside(const std::string& path) {
  for (int n = 1; n < 1000; n++) {
    std::string copy = path + ".broken" + (n == 1 ? "" : "." + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) == 0) return copy;
    if (errno != EEXIST) return fail(errnoError("rename " + path));
  }
  return fail("no free name to keep " + path + " aside");
}

namespace {

std::string randomHex(size_t bytes) {
  unsigned char b[16];
  bytes = std::min(bytes, sizeof b);
  size_t got = 0;
  while (got < bytes) {
    ssize_t r = ::getrandom(b + got, bytes - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // Without randomness the pid and a counter still keep names apart.
  static std::atomic<unsigned> counter{0};
  if (got < bytes) return std::to_string(::getpid()) + "-" + std::to_string(counter++);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; i++) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Writes all n bytes at off, through short writes and EINTR.
Status pwriteAll(int fd, const char* p, size_t n, off_t off, const std::string& what) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errnoError("write " + what));
    if (w == 0) return fail(errnoError("write " + what, EIO));
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return ok();
}

// Copies [from, to) of in to the same offsets of out. copy_file_range lets
// the kernel (or the file system, by sharing extents) do it without a round
// trip through user space; read/write when it cannot.
Status copyRange(int in, int out, off_t from, off_t to, const std::string& src, const std::string& dst,
                 bool& kernelCopy, std::unique_ptr<char[]>& buf) {
  constexpr size_t kBuf = 1 << 20;
  off_t at = from;
  while (at < to) {
    size_t want = static_cast<size_t>(std::min<off_t>(to - at, off_t(1) << 30));
    if (kernelCopy) {
      loff_t ri = at, ro = at;
      ssize_t n = ::copy_file_range(in, &ri, out, &ro, want, 0);
      if (n > 0) {
        at += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // 0 is the end of src, or a file system that copies nothing this way:
      // read() tells which.
      if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
        return fail(errnoError("copy " + src + " to " + dst));
      kernelCopy = false;
    }
    if (!buf) buf.reset(new char[kBuf]);
    ssize_t r = ::pread(in, buf.get(), std::min(want, kBuf), at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errnoError("read " + src));
    if (r == 0) return ok();  // src shrank meanwhile: the copy ends where it does
    QM_TRY(pwriteAll(out, buf.get(), static_cast<size_t>(r), at, dst));
    at += r;
  }
  return ok();
}

// The copy itself, into the open file out; holes of in are skipped.
Status copyData(int in, int out, off_t size, const std::string& src, const std::string& dst) {
  bool kernelCopy = true;
  std::unique_ptr<char[]> buf;
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
    if (data < 0) data = at;                // no hole support: copy it all
    if (data >= size) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    QM_TRY(copyRange(in, out, data, hole, src, dst, kernelCopy, buf));
    at = hole;
  }
  // The length, with any hole at the end.
  if (::ftruncate(out, size) != 0) return fail(errnoError("write " + dst));
  return ok();
}

}  // namespace

Status copyFile(const std::string& src, const std::string& dst, const CopyOptions& opt) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail(errnoError("open " + src));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(errnoError("stat " + src));
  if (!S_ISREG(st.st_mode)) return fail("copy " + src + ": not a regular file", ErrorKind::InvalidInput);

  auto slash = dst.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dst.substr(0, slash);
  std::string tmp;
  Fd out;
  for (int tries = 0; !out; tries++) {
    tmp = joinPath(dir, opt.tmpPrefix + randomHex(6));
    out.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out && (errno != EEXIST || tries >= 8)) return fail(errnoError("create " + tmp));
  }
  auto drop = [&](Error e) {
    out.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto c = copyData(in.get(), out.get(), st.st_size, src, tmp); !c) return drop(c.error());
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return drop(errnoError("chmod " + tmp));
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return drop(errnoError("set times of " + tmp));
  if (::fsync(out.get()) != 0) return drop(errnoError("sync " + tmp));
  if (auto c = out.close(tmp); !c) return drop(c.error());
  in.reset();

  crashPoint(opt.crashPoint, dst);
  int rc = opt.replace ? ::rename(tmp.c_str(), dst.c_str())
                       : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !opt.replace && errno == EINVAL) {
    // A file system without no-replace renames: a hard link refuses an existing name too.
    rc = ::link(tmp.c_str(), dst.c_str());
    if (rc == 0) ::unlink(tmp.c_str());
  }
  if (rc != 0) {
    Error e = errnoError("rename " + tmp + " to " + dst);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  // The new name on disk too: callers delete src next.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d && ::fsync(d.get()) != 0 && errno != EINVAL) return fail(errnoError("sync " + dir));
  return ok();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  size_t i = 0;
  while (i < b.size() && b[i] == '/') i++;
  if (out != "/") out.push_back('/');
  out.append(b.substr(i));
  return out;
}

}  // namespace qm
