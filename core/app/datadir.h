// Moving the data directory and the log from their older places.
#pragma once

#include <string>

namespace qm {

// Moves the data directory from oldDir to newDir unless newDir already exists
// or oldDir does not. Returns the directory to use: newDir, or oldDir when
// the move failed.
std::string MoveDataDir(const std::string& oldDir, const std::string& newDir);

// Renames "qmplus.log" (and its ".1" and ".old" copies) in dataDir to
// "quillmere.log" with the same suffix, never over an existing file. Errors
// are ignored.
void MigrateLog(const std::string& dataDir);

}  // namespace qm
