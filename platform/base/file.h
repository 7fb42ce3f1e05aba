// Files the program owns: written whole through "<name>.tmp" (mode 0600) and
// renamed over the final name, so a crash leaves either the old or the new
// file, never a torn one. Folders are made with mode 0755.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qm {

// Owns a file descriptor: closes it when destroyed or replaced. Move only.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1);
  // Closes now and reports the error close(2) gives: after writes whose
  // failure matters (NFS and some quotas only tell at close).
  [[nodiscard]] Status close(std::string_view what);
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

[[nodiscard]] Status makeDirs(const std::string& path, unsigned mode = 0755);
// Writes data to path+".tmp" (fsynced), then renames it over path.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
[[nodiscard]] Result<std::string> readFile(const std::string& path);
// Keeps a damaged file aside for the user: renames path to path+".broken", or
// to ".broken.2", ".broken.3", ... when that is taken, so no earlier copy is
// ever replaced. Returns the copy's path.
[[nodiscard]] Result<std::string> setAside(const std::string& path);
bool pathExists(const std::string& path);
struct CopyOptions {
  // The temporary name beside dst is this prefix and random hex digits.
  std::string tmpPrefix = ".tmp-";
  // An existing dst is replaced; otherwise the copy fails with ErrorKind::Exists
  // and dst is left as it is.
  bool replace = false;
  // Crash point marked between the flushed copy and its rename (test builds).
  std::string_view crashPoint = "copy.copied";
};

// Copies the regular file src to dst the way a rename would have moved it:
// the bytes go to a temporary name in dst's directory, holes stay holes,
// permission bits and modification time follow src; the copy is flushed to
// disk before it takes dst's name, and the name before this returns, so the
// caller may delete src then. On failure no temporary file is left and dst is
// untouched. A full disk is ErrorKind::DiskFull (and is(errDiskFull)).
[[nodiscard]] Status copyFile(const std::string& src, const std::string& dst, const CopyOptions& opt = {});

// Joins two path pieces with exactly one "/".
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace qm
