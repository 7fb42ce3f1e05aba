// The recovery bin: "<data>/trash/<folder ID>/<directory of rel>/<name>".
//
// A file that sync removes or overwrites is moved here with the local time of
// the move in its name: "stem (YYYY-MM-DD hh-mm-ss).ext", or
// "stem (YYYY-MM-DD hh-mm-ss N).ext" (N = 2..998) when that name is taken.
// Bin files older than 30 days are pruned. moveToTrash runs under the owning
// folder's lock; pruneTrash needs no lock.
#pragma once

#include <cstdint>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qm {

using SysTime = std::chrono::system_clock::time_point;

inline constexpr auto kTrashKeep = std::chrono::hours(24 * 30);
inline constexpr auto kTrashPruneEvery = std::chrono::hours(6);

// Recognises an unnumbered bin name: group 1 stem, 2 stamp, 3 extension.
inline constexpr const char* kTrashNamePattern =
    R"(^(.*) \((\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2})\)(\.[^.]*)?$)";

// The same match as kTrashNamePattern without a regex engine (the listing
// runs on every poll of the window): fills stem, stamp and ext (ext may be
// empty) and returns true for an unnumbered bin name.
bool matchTrashName(std::string_view name, std::string& stem, std::string& stamp,
                    std::string& ext);

std::string trashDir(const std::string& dataDir);

// "YYYY-MM-DD hh-mm-ss" in local time.
std::string trashStamp(SysTime t);
// Parses exactly that layout as local time.
std::optional<SysTime> parseTrashStamp(std::string_view s);

// Splits a base name at its last "." (the extension keeps the dot).
void splitExt(std::string_view base, std::string& stem, std::string& ext);

// Moves folderPath/rel into the bin of folderID and returns the bin path.
// rel must be a safe relative path and folderID a single path component.
// Where the bin lies on another file system the file is copied (through a
// temporary name in the bin, so no bin name ever holds a partial copy) and
// then removed.
Result<std::string> moveToTrash(const std::string& dataDir, const std::string& folderID,
                                const std::string& folderPath, const std::string& rel,
                                SysTime now = std::chrono::system_clock::now());
// Puts the file at folderPath/rel into the bin as moveToTrash does but leaves
// it in place: a hard link where the file system allows one, else a copy.
// Done before a new version is renamed over the name, so the name is never
// empty and the old version is never lost, whenever the process stops.
Result<std::string> keepInTrash(const std::string& dataDir, const std::string& folderID,
                                const std::string& folderPath, const std::string& rel,
                                SysTime now = std::chrono::system_clock::now());

// Temporary names of copies on their way into the bin.
inline constexpr std::string_view kTrashTmpPrefix = ".quillmere-tmp-";
// Removes the partial copies a stopped process left in the bin of folderID.
// Only while nothing copies into that bin (before the folder's first scan).
void sweepTrashTemps(const std::string& dataDir, const std::string& folderID);

// When a bin file was put there: the stamp after the last " (" in its name,
// else its modification time.
SysTime trashedAt(std::string_view name, const struct stat& st);

// Bumped whenever this process puts a file into a bin or prunes one, so a
// kept count of bin files can tell that it may be stale.
uint64_t trashChanges();

// Deletes every bin file put there more than 30 days before now; leaves
// directories. Errors are ignored.
void pruneTrash(const std::string& dataDir, SysTime now = std::chrono::system_clock::now());

// Calls fn for every non-directory below root, depth first, without following
// symbolic links: its full path, its path below root and its lstat. Entries
// that cannot be read are skipped.
void walkFiles(const std::string& root,
               const std::function<void(const std::string& path, const std::string& rel,
                                        const struct stat& st)>& fn);

}  // namespace qm
