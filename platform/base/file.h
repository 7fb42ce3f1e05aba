// Files the program owns: written whole through "<name>.tmp" (mode 0600) and
// renamed over the final name, so a crash leaves either the old or the new
// file, never a torn one. Folders are made with mode 0755.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qm {

Status makeDirs(const std::string& path, unsigned mode = 0755);
// Writes data to path+".tmp" (fsynced), then renames it over path.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
Result<std::string> readFile(const std::string& path);
// Keeps a damaged file aside for the user: renames path to path+".broken", or
// to ".broken.2", ".broken.3", ... when that is taken, so no earlier copy is
// ever replaced. Returns the copy's path.
Result<std::string> setAside(const std::string& path);
bool pathExists(const std::string& path);
// Joins two path pieces with exactly one "/".
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace qm
