// Listing, restoring and deleting the files of the recovery bin. Stateless:
// every call reads the bin afresh. The App's commands wrap these; the caller
// copies the folder list under the engine lock and passes it in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "platform/base/error.h"
#include "platform/base/json.h"

namespace qm {

// One file of the bin. Times are milliseconds since 1970.
struct RecoveredFile {
  std::string Path;      // full path of the bin file; what the other calls take
  std::string Folder;    // the synced folder's label, or "A folder no longer synced"
  std::string FolderID;  // first directory below "trash"
  std::string Rel;       // where it belongs inside its folder
  std::string Name;      // file name without the bin stamp
  int64_t When = 0;      // when it was put into the bin
  int64_t Size = 0;
  int64_t Expires = 0;   // When + 30 days

  OJson toJson() const;
  bool operator==(const RecoveredFile&) const = default;
};

inline constexpr int64_t kRecoveredKeepMs = 2'592'000'000;

// Every bin file, newest first.
std::vector<RecoveredFile> Recovered(const std::string& dataDir, const std::vector<Folder>& folders);

// How many files Recovered would list, without building the records.
size_t RecoveredCount(const std::string& dataDir);

// Puts the bin file at path back into its folder, beside anything already
// there ("name (recovered).ext", "name (recovered 2).ext", ...), and returns
// where it went. notify is called on success.
Result<std::string> RestoreRecovered(const std::string& dataDir,
                                     const std::vector<Folder>& folders, const std::string& path,
                                     const std::function<void()>& notify);

// Deletes a bin file (or an empty bin directory). Paths outside the bin are
// refused with "not a recovered file". notify is called whenever a deletion
// was tried.
Status DeleteRecovered(const std::string& dataDir, const std::string& path,
                       const std::function<void()>& notify);

}  // namespace qm
