// Detecting folders on case-insensitive file systems.
#pragma once

#include <locale.h>

#include <string>
#include <string_view>

namespace qm {

// The case-swapped twin of name: each upper-case letter lowered, every other
// character upper-cased (Unicode-aware; bytes that are not valid UTF-8 are
// kept as they are).
std::string swapCase(std::string_view name);

// name with every letter lowered (Unicode simple case folding); invalid
// UTF-8 bytes are kept as they are.
std::string foldCase(std::string_view name);

// A C.UTF-8 character-type locale, whatever the process locale is.
locale_t utf8Locale();

// Whether the directory at path lies on a case-insensitive file system: a name
// found in it (among its first 64 entries), looked up under its case-swapped
// twin, names the same file. When none of those names has letters, the
// folder's own name is tried within its parent. False when nothing decides.
bool caseInsensitive(const std::string& path);

}  // namespace qm
