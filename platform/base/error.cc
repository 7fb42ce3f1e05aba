#include "platform/base/error.h"

#include <cstring>
#include <cerrno>

namespace qm {

const Error& errDiskFull = Error::fixed("the disk is full");

Error errnoError(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += std::strerror(err);
  if (err == ENOSPC || err == EDQUOT) return Error::withCause(std::move(m), errDiskFull);
  return Error(std::move(m));
}

Error errnoError(std::string_view what) { return errnoError(what, errno); }

}  // namespace qm
