/*
 * Reads directories through the raw getdents64 call and opens children relative to a parent
 * descriptor. A tree walk can pass a descriptor from openDirAt to listDir, and the names found
 * there back to openDirAt.
 */
#include "platform/fs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::fs {

namespace {
struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
}  // namespace

Result<std::vector<DirEntry>> listDir(int fd) {
  std::vector<DirEntry> out;
  alignas(linux_dirent64) char buf[32768];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("readdir"));
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<linux_dirent64*>(buf + off);
      // Records vary in length, so the step is d_reclen. It comes before the continue below, or a
      // "." entry would be read again forever.
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      out.push_back(DirEntry{std::string(nm), d->d_type});
    }
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The caller owns the returned descriptor and must close it.
Result<int> openDirAt(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + name));
  return fd;
}

}  // namespace qm::fs
