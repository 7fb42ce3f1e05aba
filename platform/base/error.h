// Error values and Result<T>.
//
// An Error is a message, a kind, an optional wrapped cause and an optional
// identity. Code tells errors apart by kind (isKind) or, for the few fixed
// errors made once with Error::sentinel, by identity (is); both walk the cause
// chain. Never by text: texts are for people. Errors are cheap to copy
// (shared immutable state).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// What went wrong, as far as a caller decides anything on it.
enum class ErrorKind : uint8_t {
  Other,             // nothing a caller tells apart
  Conn,              // the connection broke: reset, refused, ended early, peer or session gone
  Timeout,           // a deadline passed
  Canceled,          // the caller's context was canceled
  Closed,            // used after it was closed here
  Transfer,          // a file's body did not arrive whole: the link's fault, not the disk's
  NotFound,          // ENOENT and the like
  Exists,            // EEXIST, ENOTEMPTY
  DiskFull,          // ENOSPC, EDQUOT
  PermissionDenied,  // EACCES, EPERM, EROFS
  InvalidInput,      // a malformed address, message or file
  FolderInWay,       // a folder stands where a file is to go
};

const char* kindName(ErrorKind k);

class Error {
public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : msg_(std::move(message)), kind_(kind) {}

  // A fixed error with an identity of its own; copies share that identity.
  static Error sentinel(std::string message, ErrorKind kind = ErrorKind::Other) {
    Error e(std::move(message), kind);
    e.id_ = std::make_shared<const char>(0);
    return e;
  }

  // A fixed error that is never destroyed: threads still running while the
  // process exits may return it after static destructors ran.
  static const Error& fixed(std::string message, ErrorKind kind = ErrorKind::Other) {
    return *new Error(sentinel(std::move(message), kind));
  }

  // "prefix: <cause message>", keeping cause for is() and isKind(); kind, when
  // given, is this layer's own reading of the failure.
  static Error wrap(std::string_view prefix, const Error& cause, ErrorKind kind = ErrorKind::Other) {
    Error e(std::string(prefix) + ": " + cause.msg_, kind);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // An error with its own text that still unwraps to cause.
  static Error withCause(std::string message, const Error& cause, ErrorKind kind = ErrorKind::Other) {
    Error e(std::move(message), kind);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return msg_; }
  const char* what() const { return msg_.c_str(); }
  const Error* cause() const { return cause_.get(); }

  // The outermost kind other than Other along the cause chain; Other if none.
  ErrorKind kind() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ != ErrorKind::Other) return e->kind_;
    return ErrorKind::Other;
  }

  // True when this error or any error it wraps is of kind k ("transfer: i/o
  // timeout" is both Transfer and Timeout).
  bool isKind(ErrorKind k) const {
    if (k == ErrorKind::Other) return kind() == ErrorKind::Other;
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ == k) return true;
    return false;
  }

  // True when this error or any error it wraps has target's identity.
  bool is(const Error& target) const {
    if (!target.id_) return false;
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->id_ == target.id_) return true;
    return false;
  }

private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const char> id_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

// Error text of the current errno, prefixed: "open /x: No such file or directory",
// of the kind errnoKind gives. ENOSPC and EDQUOT also unwrap to errDiskFull.
Error errnoError(std::string_view what, int err);
Error errnoError(std::string_view what);

// The kind of an errno value; Other for those no caller tells apart.
ErrorKind errnoKind(int err);

// "the disk is full": a write failed for want of space (or quota).
extern const Error& errDiskFull;

}  // namespace qm

// Propagates the error of an expression yielding Result/Status.
#define QM_TRY(expr)                                        \
  do {                                                      \
    auto qm_try_r_ = (expr);                                \
    if (!qm_try_r_) return std::unexpected(qm_try_r_.error()); \
  } while (0)
