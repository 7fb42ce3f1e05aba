// Error values and Result<T>.
//
// An Error is a message, an optional wrapped cause and an optional identity.
// Fixed errors that callers compare (folder errors, timeouts) are made once
// with Error::sentinel and compared with is(), which walks the cause chain the
// way errors.Is does. Errors are cheap to copy (shared immutable state).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

class Error {
public:
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // A fixed error with an identity of its own; copies share that identity.
  static Error sentinel(std::string message) {
    Error e(std::move(message));
    e.id_ = std::make_shared<const char>(0);
    return e;
  }

  // A fixed error that is never destroyed: threads still running while the
  // process exits may return it after static destructors ran.
  static const Error& fixed(std::string message) { return *new Error(sentinel(std::move(message))); }

  // "prefix: <cause message>", keeping cause for is().
  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + ": " + cause.msg_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // An error with its own text that still unwraps to cause.
  static Error withCause(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return msg_; }
  const char* what() const { return msg_.c_str(); }
  const Error* cause() const { return cause_.get(); }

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
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

// Error text of the current errno, prefixed: "open /x: No such file or directory".
// ENOSPC and EDQUOT also unwrap to errDiskFull, so callers can tell a full
// disk from other failures without reading the text.
Error errnoError(std::string_view what, int err);
Error errnoError(std::string_view what);

// "the disk is full": a write failed for want of space (or quota).
extern const Error& errDiskFull;

}  // namespace qm

// Propagates the error of an expression yielding Result/Status.
#define QM_TRY(expr)                                        \
  do {                                                      \
    auto qm_try_r_ = (expr);                                \
    if (!qm_try_r_) return std::unexpected(qm_try_r_.error()); \
  } while (0)
