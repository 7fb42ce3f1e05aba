// The rule every relative path from outside passes before it touches a disk.
#pragma once

#include <string_view>

namespace qm {

bool validUtf8(std::string_view s);

// A relative path usable as an index key or below a synced folder: not
// empty, not absolute, "/" separated, no backslash, ":" or NUL, valid UTF-8,
// and no empty, "." or ".." component.
bool safeRel(std::string_view rel);

}  // namespace qm
