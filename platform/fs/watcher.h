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

namespace qm::fs {

struct WatchEvent {
  std::string path;  // empty after a kernel queue overflow: anything may have changed
};

class Watcher {
public:
  static Result<std::unique_ptr<Watcher>> create();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory dir (not its subdirectories). Watching a directory
  // again is harmless and updates the path its events carry.
  Status add(const std::string& dir);

  // Blocks until an event or an error report; nothing once closed.
  std::optional<std::variant<WatchEvent, Error>> next();

  // Wakes next() and makes it return nothing from then on. Idempotent.
  void close();

  size_t watchCount() const;

private:
  Watcher(int ifd, int efd) : ifd_(ifd), efd_(efd) {}
  bool fill();  // reads a batch of kernel events into buf_; false when closed

  int ifd_;
  int efd_;  // eventfd that wakes next() on close
  mutable std::mutex mu_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
  bool closed_ = false;
  // Reader-side state (only the thread in next() touches it).
  alignas(8) char buf_[16384];
  size_t len_ = 0, off_ = 0;
  std::optional<Error> pendingErr_;
};

}  // namespace qm::fs
