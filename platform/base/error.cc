/*
 * Turns errno values into errors that carry a kind, so callers can decide without parsing text.
 * errnoError builds the message from a prefix and the system's text, and errnoKind picks the kind;
 * a full disk or quota takes a path of its own to gain a shared cause.
 */
#include "platform/base/error.h"

#include <cstring>
#include <cerrno>

namespace qm {

const Error& errDiskFull = Error::fixed("the disk is full", ErrorKind::DiskFull);

const char* kindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::Other: return "other";
    case ErrorKind::Conn: return "connection";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Canceled: return "canceled";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::Transfer: return "transfer";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Exists: return "exists";
    case ErrorKind::DiskFull: return "disk full";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::FolderInWay: return "folder in the way";
  }
  // The switch has no default, so a compiler can warn about a kind left out; only a value outside
  // the enum gets here.
  return "?";
}

ErrorKind errnoKind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::Exists;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::PermissionDenied;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return ErrorKind::Conn;
    case EINVAL:
    case ENAMETOOLONG:
      return ErrorKind::InvalidInput;
    default:
      return ErrorKind::Other;
  }
}

Error errnoError(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += std::strerror(err);
  // The text keeps the system's wording, while the cause makes is(errDiskFull) true for ENOSPC and
  // EDQUOT alike.
  if (err == ENOSPC || err == EDQUOT) return Error::withCause(std::move(m), errDiskFull, ErrorKind::DiskFull);
  return Error(std::move(m), errnoKind(err));
}

Error errnoError(std::string_view what) { return errnoError(what, errno); }

}  // namespace qm
