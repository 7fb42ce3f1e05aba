// Detecting folders on case-insensitive file systems.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The case-swapped twin of name: each upper-case letter lowered, every other
// character upper-cased (Unicode-aware; bytes that are not valid UTF-8 are
// kept as they are).
std::string swapCase(std::string_view name);

// Whether the directory at path lies on a case-insensitive file system: a name
// found in it (among its first 64 entries), looked up under its case-swapped
// twin, names the same file. When none of those names has letters, the
// folder's own name is tried within its parent. False when nothing decides.
bool caseInsensitive(const std::string& path);

}  // namespace qm
