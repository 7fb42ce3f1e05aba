// The checks a folder passes before it is synced, and the notes shown to the
// user before confirming. The App's folder commands (CheckFolder, AddFolder,
// JoinFolderMode, AddSourceFolder) build on these; they live in safety.cc.
//
// checkPath judges the path as written and, when it (or a parent) exists,
// the path with its symbolic links resolved, so a link cannot smuggle a
// system folder or the program's own data past the lexical tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/context.h"

namespace qm {

// Where sizeUp stops counting; tests shorten them.
struct SizeLimits {
  Duration deadline = std::chrono::seconds(2);
  int64_t files = 50'000;
  int64_t bytes = 53'687'091'200;  // 50 GiB
};

// What CheckFolder found: a non-empty Problem forbids adding the folder;
// Note (possibly empty) is shown before confirming.
struct FolderCheck {
  std::string Problem;
  std::string Note;
};

// Both paths cleaned lexically; true when equal or when path lies below
// parent. No file-system access, no case folding.
bool sameOrInside(const std::string& parent, const std::string& path);

// The first reason path may not be synced, or "" (a missing path passes).
std::string checkPath(const std::string& path, const std::string& dataDir);

// A warning when the tree at path is very large (by time, count or size),
// else "". Follows no symbolic link and enters none of the folders a scan
// skips.
std::string sizeUp(const std::string& path, const SizeLimits& lim = {});

// How many items the directory already holds, as a sentence; "" when it is
// empty or unreadable. Folders a scan skips (".git", ...) are not counted:
// they are never copied.
std::string describeContents(const std::string& path);

}  // namespace qm
