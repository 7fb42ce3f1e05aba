// Named threads. The spec's tasks are threads; naming them makes gdb, top and
// crash reports readable.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qm {

// Starts fn on a new thread named name (cut to 15 bytes, the kernel's limit).
std::thread spawn(std::string name, std::function<void()> fn);
// Same, detached: for tasks that end by their own stop signal.
void spawnDetached(std::string name, std::function<void()> fn);

}  // namespace qm
