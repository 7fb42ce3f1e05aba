// Named threads. The spec's tasks are threads; naming them makes gdb, top and
// crash reports readable.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm {

// Starts fn on a new thread named name (cut to 15 bytes, the kernel's limit).
std::thread spawn(std::string name, std::function<void()> fn);
// Same, detached: for tasks that end by their own stop signal.
void spawnDetached(std::string name, std::function<void()> fn);

// The tasks of one owner (an engine, a LAN layer, a folder). The owner's stop
// closes the group and joins every task in it, so nothing of the owner runs
// after its stop returns. Finished tasks are joined as new ones start, so a
// long-lived group does not collect threads.
//
// Thread safety: all methods may be called from any thread, spawn also from
// the group's own tasks; stopAndJoin from one of them joins every other task
// and leaves the caller to end by itself.
class TaskGroup {
public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops and joins; a task that destroys its own group is left to end by
  // itself (its thread is detached, the group's state outlives it).
  ~TaskGroup();

  // Starts fn on a named thread of the group; false (fn not run) once the
  // group is stopped.
  bool spawn(std::string name, std::function<void()> fn);
  // Refuses new tasks, then waits for every task of the group but the
  // caller's own to end.
  void stopAndJoin();
  bool stopped() const;
  // Tasks started and not yet joined (tests).
  size_t size() const;

private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::list<std::thread> running;                   // guarded by mu
    std::vector<std::list<std::thread>::iterator> done;  // guarded by mu: ended, to join
    void reapLocked(std::vector<std::thread>& out);
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace qm
