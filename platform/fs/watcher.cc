#include "platform/fs/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace qm::fs {

static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR | IN_DONT_FOLLOW;

Result<std::unique_ptr<Watcher>> Watcher::create() {
  int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return fail(errnoError("inotify_init1"));
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    Error e = errnoError("eventfd");
    ::close(ifd);
    return fail(e);
  }
  return std::unique_ptr<Watcher>(new Watcher(ifd, efd));
}

Watcher::~Watcher() {
  ::close(ifd_);
  ::close(efd_);
}

Status Watcher::add(const std::string& dir) {
  std::lock_guard lk(mu_);
  if (closed_) return fail("watcher closed");
  int wd = inotify_add_watch(ifd_, dir.c_str(), kMask);
  if (wd < 0) return fail(errnoError("watch " + dir));
  dirs_[wd] = dir;
  return ok();
}

size_t Watcher::watchCount() const {
  std::lock_guard lk(mu_);
  return dirs_.size();
}

void Watcher::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);
}

bool Watcher::fill() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
    }
    ssize_t n = ::read(ifd_, buf_, sizeof buf_);
    if (n > 0) {
      len_ = static_cast<size_t>(n);
      off_ = 0;
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      pendingErr_ = errnoError("inotify read");
      return true;
    }
    pollfd p[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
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
      pollfd p{efd_, POLLIN, 0};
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
    if (ev->mask & IN_Q_OVERFLOW) return WatchEvent{};
    std::string path;
    {
      std::lock_guard lk(mu_);
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(it);
        continue;
      }
      path = it->second;
    }
    if (ev->len > 0 && ev->name[0] != '\0') {
      path += '/';
      path += ev->name;
    }
    return WatchEvent{std::move(path)};
  }
}

}  // namespace qm::fs
