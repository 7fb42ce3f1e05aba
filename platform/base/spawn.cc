#include "platform/base/spawn.h"

#include <pthread.h>

namespace qm {

std::thread spawn(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  });
}

void spawnDetached(std::string name, std::function<void()> fn) {
  spawn(std::move(name), std::move(fn)).detach();
}

}  // namespace qm
