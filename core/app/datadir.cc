/*
 * Renames the data directory and the log files from their old names to the current ones, skipping
 * what is already found under the new name.
 */
#include "core/app/datadir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/base/file.h"

namespace qm {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string MoveDataDir(const std::string& oldDir, const std::string& newDir) {
  if (exists(newDir)) return newDir;
  if (!exists(oldDir)) return newDir;
  auto slash = newDir.find_last_of('/');
  // For "/data" the slash is at 0 and the parent is the root, which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (!makeDirs(newDir.substr(0, slash), 0755)) return oldDir;
  }
  if (::rename(oldDir.c_str(), newDir.c_str()) != 0) return oldDir;
  return newDir;
}

void MigrateLog(const std::string& dataDir) {
  for (const char* suffix : {"", ".1", ".old"}) {
    std::string to = joinPath(dataDir, std::string("quillmere.log") + suffix);
    std::string from = joinPath(dataDir, std::string("qmplus.log") + suffix);
    if (pathExists(to)) continue;
    // RENAME_NOREPLACE closes the gap between the check and the rename, so a
    // log created meanwhile is never replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 &&
        errno == EINVAL) {
      // EINVAL here means the file system does not support the flag, so a second check and a plain
      // rename stand in.
      if (!pathExists(to)) ::rename(from.c_str(), to.c_str());
    }
  }
}

}  // namespace qm
