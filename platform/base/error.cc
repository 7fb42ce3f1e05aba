#include "platform/base/error.h"

#include <cstring>
#include <cerrno>

namespace qm {

Error errnoError(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += std::strerror(err);
  return Error(std::move(m));
}

Error errnoError(std::string_view what) { return errnoError(what, errno); }

}  // namespace qm
