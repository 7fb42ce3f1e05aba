// The core's change signal: a one-slot queue that the engine and the commands
// raise and the desktop poller waits on. Thread safe; notify() never blocks.
#pragma once

#include <chrono>
#include <thread>

#include "platform/base/sync.h"

namespace qm {

class ChangeSignal {
public:
  // Raises the signal; a raise while one is already waiting is dropped.
  void notify() { sig_.notify(); }

  // Waits up to timeout for a change; false on timeout. After a change it
  // lets further changes gather for a moment and takes them too, so a burst
  // costs one wake-up.
  bool WaitChanged(Duration timeout) {
    if (!sig_.waitFor(timeout)) return false;
    std::this_thread::sleep_for(gather);
    sig_.tryTake();
    return true;
  }

  Duration gather = std::chrono::milliseconds(50);

private:
  Signal sig_;
};

}  // namespace qm
