// NetWatcher: tells when the machine's addresses, routes or links change.
//
// A NETLINK_ROUTE socket subscribed to the IPv4/IPv6 address and route
// groups and the link group, read by one thread. Events arriving within the
// merge window are reported together in one call, so a Wi-Fi switch (links,
// addresses and routes in a burst) wakes the listener once.
//
// The socket watches the network namespace it was opened in: open it on the
// thread (and so in the namespace) whose network matters.
//
// Thread safety: close() may be called from any thread but the callback's,
// is idempotent and waits for the reading thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qm {

// What changed during one merge window.
struct NetChange {
  int addrAdded = 0;
  int addrRemoved = 0;
  int routes = 0;  // routes added or removed
  int links = 0;   // link state changes
};

class NetWatcher {
public:
  using Callback = std::function<void(const NetChange&)>;
  static Result<std::unique_ptr<NetWatcher>> open(Callback cb, Duration merge = std::chrono::milliseconds(500));
  ~NetWatcher();  // close()s
  NetWatcher(const NetWatcher&) = delete;
  NetWatcher& operator=(const NetWatcher&) = delete;

  void close();
  bool running() const { return !done_.load(); }

private:
  NetWatcher() = default;
  void loop();

  Callback cb_;
  Duration merge_{};
  int fd_ = -1;
  int wake_ = -1;  // eventfd: close() wakes the poll
  std::atomic<bool> done_{false};
  std::mutex closeMu_;  // one close() at a time
  std::thread th_;
};

}  // namespace qm
