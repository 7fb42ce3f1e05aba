// Directory listing helpers for fast tree walks relative to directory
// descriptors (openat/fstatat), so a walk does not resolve full paths again
// for every file.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/file.h"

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

// The descriptor owner is the one in platform/base/file.h.
using qm::Fd;

}  // namespace qm::fs
