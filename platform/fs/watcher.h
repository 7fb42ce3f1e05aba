// A file-change watcher over inotify: one watch per directory, added by the
// caller as it walks a tree. Events carry only a path (the watched directory
// joined with the name the kernel reported); kinds are not distinguished.
//
// Thread safe: add() and close() may be called from any thread while another
// thread blocks in next(). After close(), next() returns nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/base/error.h"
#include "platform/base/file.h"

namespace qm::fs {

struct WatchEvent {
  std::string path;  // empty after a kernel queue overflow: anything may have changed
};

class Watcher {
public:
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> create();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory dir (not its subdirectories). Watching a directory
  // again is harmless and updates the path its events carry. Past the
  // system's limit of watches (fs.inotify.max_user_watches) the error is
  // errWatchLimit.
  [[nodiscard]] Status add(const std::string& dir);

  // Tests: every later add() fails with err as inotify_add_watch would (the
  // kernel's limit cannot be lowered for one process). 0 ends it.
  void failAddsWith(int err);

  // Blocks until an event or an error report; nothing once closed.
  std::optional<std::variant<WatchEvent, Error>> next();

  // Wakes next() and makes it return nothing from then on. Idempotent.
  void close();

  size_t watchCount() const;

private:
  Watcher(Fd ifd, Fd efd) : ifd_(std::move(ifd)), efd_(std::move(efd)) {}
  bool fill();  // reads a batch of kernel events into buf_; false when closed

  const Fd ifd_;
  const Fd efd_;  // eventfd that wakes next() on close
  mutable std::mutex mu_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
  bool closed_ = false;
  int failAdds_ = 0;
  // Reader-side state (only the thread in next() touches it).
  alignas(8) char buf_[16384];
  size_t len_ = 0, off_ = 0;
  std::optional<Error> pendingErr_;
};

// "the system's limit of watched folders is reached": add() past
// fs.inotify.max_user_watches (inotify's ENOSPC, which is no full disk).
extern const Error& errWatchLimit;

}  // namespace qm::fs
