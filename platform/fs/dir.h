// Directory listing helpers for fast tree walks relative to directory
// descriptors (openat/fstatat), so a walk does not resolve full paths again
// for every file.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace qm::fs {

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* from the kernel; DT_UNKNOWN when the file system does not say
};

// Lists the directory open at fd (without "." and ".."), sorted by name in
// byte order. The descriptor's position is consumed.
Result<std::vector<DirEntry>> listDir(int fd);

// Opens name inside dirfd as a directory without following a final symbolic
// link. Returns the descriptor or the error.
Result<int> openDirAt(int dirfd, const std::string& name);

// RAII owner of a file descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

}  // namespace qm::fs
