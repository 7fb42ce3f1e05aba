#include "core/folder/wants.h"

namespace qm {

namespace {

// a - b without overflow: times come from peers and may be anything.
__int128 diff(int64_t a, int64_t b) { return static_cast<__int128>(a) - static_cast<__int128>(b); }

}  // namespace

bool wants(const Entry* local, const Entry& remote) {
  static const Entry kMissing = [] {
    Entry e;
    e.Deleted = true;
    return e;
  }();
  const Entry& l = local ? *local : kMissing;

  if (l.Deleted && remote.Deleted) return false;
  if (remote.Deleted) return remote.MTime > l.order();
  if (l.Deleted) return l.MTime <= remote.order();
  if (l.Dir || remote.Dir) return false;

  __int128 d = diff(remote.MTime, l.MTime);
  if (d >= kTimeSlackNs) return true;
  if (d <= -kTimeSlackNs) return false;
  if (remote.Size != l.Size) return remote.Size > l.Size;
  // Equal sizes within the clock slack. From one device: the same version.
  // From two: both sides must still pick the same winner, or neither ever
  // takes the other's edit: the later time, then the lower device ID.
  if (remote.Origin == l.Origin) return false;
  if (d != 0) return d > 0;
  return remote.Origin < l.Origin;
}

}  // namespace qm
