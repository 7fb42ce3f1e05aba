/*
 * Listens on a netlink socket for address, route and link events and passes them to a callback in
 * merged batches. open() prepares the descriptors and starts one thread, which runs loop() and is
 * the only caller of the callback. The first event of a batch fixes the time of its report, and
 * later ones only add to the counters. close() wakes the thread through an eventfd, waits for it
 * and then releases the descriptors.
 */
#include "platform/io/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/log.h"
#include "platform/base/spawn.h"

namespace qm {

Result<std::unique_ptr<NetWatcher>> NetWatcher::open(Callback cb, Duration merge) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return fail(errnoError("netlink socket"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved because ::close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(errnoError("netlink bind", err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("eventfd", err));
  }
  std::unique_ptr<NetWatcher> w(new NetWatcher());
  w->cb_ = std::move(cb);
  w->merge_ = merge;
  w->fd_ = fd;
  w->wake_ = wake;
  // Started last, since the thread reads the callback, the window and both descriptors without a
  // lock.
  w->th_ = spawn("netwatch", [p = w.get()] { p->loop(); });
  return w;
}

NetWatcher::~NetWatcher() { close(); }

void NetWatcher::close() {
  std::lock_guard lk(closeMu_);
  if (fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The join comes before the descriptors are closed, so the thread never polls a number that has
  // been reused. Setting fd_ to -1 afterwards turns later calls into no-ops.
  if (th_.joinable()) th_.join();
  ::close(fd_);
  ::close(wake_);
  fd_ = wake_ = -1;
}

namespace {

// Counts the messages of one datagram into ch; false when the kernel says
// events were lost (the caller then reports a change anyway).
void count(const char* buf, size_t n, NetChange& ch) {
  size_t len = n;
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    switch (h->nlmsg_type) {
      case RTM_NEWADDR: ch.addrAdded++; break;
      case RTM_DELADDR: ch.addrRemoved++; break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: ch.routes++; break;
      case RTM_NEWLINK:
      case RTM_DELLINK: ch.links++; break;
      default: break;
    }
  }
}

}  // namespace

void NetWatcher::loop() {
  alignas(nlmsghdr) char buf[16384];
  NetChange pending;
  bool have = false;
  TimePoint flushAt{};
  for (;;) {
    int timeout = -1;
    if (have) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(flushAt - Clock::now()).count();
      // The cast drops the fraction, so 2.7 ms left becomes 2, and adding 1 keeps poll from
      // returning just before flushAt.
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) {
      log::warn("network watcher stopped: {}", std::strerror(errno));
      break;
    }
    // Checked before the flush, so a batch still pending at close is dropped without a callback.
    if (fds[1].revents) break;
    if (r > 0 && fds[0].revents) {
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          // ENOBUFS: the kernel dropped events; something changed all the same.
          if (errno == ENOBUFS) {
            // Counted as a link change so that the report is not empty.
            pending.links++;
            goto got;
          }
          break;
        }
        if (n == 0) break;
        count(buf, static_cast<size_t>(n), pending);
      got:
        if (!have) {
          have = true;
          // Set once per batch and not moved by later events. With a 500 ms window, events at 0,
          // 200 and 450 ms give one call at about 500 ms, and a steady stream cannot postpone it.
          flushAt = Clock::now() + merge_;
        }
      }
    }
    if (have && Clock::now() >= flushAt) {
      NetChange out = pending;
      pending = {};
      have = false;
      if (cb_) cb_(out);
    }
  }
  // Reached after close() and after a poll failure alike, so running() turns false in both cases.
  done_.store(true);
}

}  // namespace qm
