// The rule that decides, path by path, whether a peer's version replaces this
// device's. Both sides run it with the roles swapped, so for any pair of
// versions at most one side pulls.
#pragma once

#include "core/folder/entry.h"

namespace qm {

// Whether remote should replace local (nullptr: this device has no entry,
// taken as a deletion at time 0). Origins only break the tie of two live
// files of equal size whose times are within the clock slack.
bool wants(const Entry* local, const Entry& remote);

}  // namespace qm
