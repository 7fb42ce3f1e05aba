/*
 * Turns inotify records into changed paths. add() stores each watch descriptor with its directory,
 * fill() sleeps until it has a batch of records or an error, and next() takes the batch apart one
 * record at a time, looking the directory up again. The map and the closed flag are shared under
 * mu_, which is not held during the blocking poll, so add() and close() can get in while a reader
 * sleeps.
 */
#include "platform/fs/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace qm::fs {

const Error& errWatchLimit = Error::fixed("the system's limit of watched folders is reached");

static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR | IN_DONT_FOLLOW;

Result<std::unique_ptr<Watcher>> Watcher::create() {
  Fd ifd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ifd) return fail(errnoError("inotify_init1"));
  Fd efd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!efd) return fail(errnoError("eventfd"));
  return std::unique_ptr<Watcher>(new Watcher(std::move(ifd), std::move(efd)));
}

Watcher::~Watcher() = default;

Status Watcher::add(const std::string& dir) {
  // Held across the kernel call and the map insert: an event of the new watch may be read at once,
  // and next() must not look it up before its path is stored.
  std::lock_guard lk(mu_);
  if (closed_) return fail("watcher closed", ErrorKind::Closed);
  int wd = failAdds_ ? -1 : inotify_add_watch(ifd_.get(), dir.c_str(), kMask);
  if (wd < 0) {
    int err = failAdds_ ? failAdds_ : errno;
    if (err == ENOSPC)
      return fail(Error::withCause("watch " + dir + ": the system's limit of watched folders is reached "
                                   "(fs.inotify.max_user_watches)",
                                   errWatchLimit));
    return fail(errnoError("watch " + dir, err));
  }
  // The kernel gives the same descriptor for a directory already watched, so this overwrites the
  // old path instead of adding an entry.
  dirs_[wd] = dir;
  return ok();
}

void Watcher::failAddsWith(int err) {
  std::lock_guard lk(mu_);
  failAdds_ = err;
}

size_t Watcher::watchCount() const {
  std::lock_guard lk(mu_);
  return dirs_.size();
}

void Watcher::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // The eventfd's counter is not read back anywhere, so it stays readable and later polls return
  // at once too.
  uint64_t one = 1;
  (void)!::write(efd_.get(), &one, sizeof one);
}

// True means that next() has something to look at: either a fresh batch or pendingErr_.
bool Watcher::fill() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
    }
    ssize_t n = ::read(ifd_.get(), buf_, sizeof buf_);
    if (n > 0) {
      len_ = static_cast<size_t>(n);
      off_ = 0;
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      pendingErr_ = errnoError("inotify read");
      return true;
    }
    pollfd p[2] = {{ifd_.get(), POLLIN, 0}, {efd_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      pendingErr_ = errnoError("inotify poll");
      return true;
    }
  }
}

std::optional<std::variant<WatchEvent, Error>> Watcher::next() {
  for (;;) {
    if (pendingErr_) {
      Error e = *pendingErr_;
      pendingErr_.reset();
      // Do not spin on a broken descriptor: give the closer a chance.
      pollfd p{efd_.get(), POLLIN, 0};
      ::poll(&p, 1, 100);
      return e;
    }
    if (off_ >= len_) {
      if (!fill()) return std::nullopt;
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) return std::nullopt;
    }
    auto* ev = reinterpret_cast<const inotify_event*>(buf_ + off_);
    off_ += sizeof(inotify_event) + ev->len;
    // An overflow record belongs to no watch (its wd is -1), so it must be caught before the
    // lookup, which would drop it.
    if (ev->mask & IN_Q_OVERFLOW) return WatchEvent{};
    std::string path;
    {
      std::lock_guard lk(mu_);
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      // The kernel has removed this watch, for example because the directory was deleted, so its
      // descriptor no longer stands for a path.
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(it);
        continue;
      }
      path = it->second;
    }
    // A record about the watched directory itself has no name, and the directory's own path is
    // reported. For a child "x" of "/a" the result is "/a/x".
    if (ev->len > 0 && ev->name[0] != '\0') {
      path += '/';
      path += ev->name;
    }
    return WatchEvent{std::move(path)};
  }
}

}  // namespace qm::fs
