/*
 * Keeps the latest core snapshot for the GUI and runs slow work away from the GUI thread. poll()
 * waits on its own task, takes a snapshot and posts it with postIdle, so that snap_ is replaced
 * and the subscribers run in the main loop; Refresh() does the same at once in the caller's
 * thread. runAsync follows the same path for single jobs: work on a task, then done in the main
 * loop.
 */
#include "app/linux/state.h"

#include <glib.h>

#include "core/app/app.h"
#include "platform/base/spawn.h"

namespace qm::gui {

void postIdle(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::shared_ptr<State> State::create(Source src) {
  std::shared_ptr<State> s(new State());
  s->src_ = std::move(src);
  s->started_ = Clock::now();
  s->snap_ = s->src_.snapshot();
  s->taken_++;
  return s;
}

std::shared_ptr<State> State::forCore(std::shared_ptr<App> core) {
  App* c = core.get();
  // The lambdas hold a raw pointer; core_ keeps the App alive for as long as the State.
  auto s = create({[c] { return c->Snapshot(); }, [c](Duration d) { return c->WaitChanged(d); },
                   [c] { c->notify(); }});
  s->core_ = std::move(core);
  return s;
}

State::~State() {
  stopped_ = true;
  tasks_.stopAndJoin();  // the group leaves the task's own thread to end by itself
}

void State::start() {
  // The task keeps the State alive while it polls; stop() ends it.
  std::weak_ptr<State> weak = shared_from_this();
  tasks_.spawn("gui-poll", [weak] {
    if (auto s = weak.lock()) s->poll();
  });
}

void State::poll() {
  TimePoint last = Clock::now();
  while (!stopped_) {
    bool changed = src_.waitChanged(pollWait);
    // stop() may have ended the wait, so the flag is read again before a snapshot is taken.
    if (stopped_) return;
    if (changed || Clock::now() - last > maxAge) {
      TimePoint t = Clock::now();
      auto snap = std::make_shared<qm::Snapshot>(src_.snapshot());
      taken_++;
      postIdle([self = shared_from_this(), snap] { self->apply(std::move(*snap)); });
      last = t;
    }
  }
}

void State::Refresh() {
  auto s = src_.snapshot();
  taken_++;
  apply(std::move(s));
}

void State::apply(qm::Snapshot s) {
  if (stopped_) return;
  snap_ = std::move(s);
  for (auto& fn : subs_) fn();
}

void State::stop() {
  // With the flag set before the wake, poll() sees it on waking and returns, which lets the join
  // finish.
  stopped_ = true;
  if (src_.wake) src_.wake();
  tasks_.stopAndJoin();
}

namespace {

struct AsyncTasks {
  TaskGroup group;
  std::atomic<bool> stopped{false};
};

AsyncTasks& asyncTasks() {
  static AsyncTasks t;
  return t;
}

}  // namespace

void runAsync(std::function<Status()> work, std::function<void(Status)> done) {
  auto& t = asyncTasks();
  bool started = t.group.spawn("gui-async", [work = std::move(work), done = std::move(done)]() mutable {
    Status r = work();
    if (!done) return;
    // stopped is read on delivery, so a result still queued when stopAsync runs is dropped.
    postIdle([done = std::move(done), r = std::move(r)]() mutable {
      if (!asyncTasks().stopped) done(std::move(r));
    });
  });
  (void)started;  // refused only after stopAsync, when nothing is to show
}

void stopAsync() {
  auto& t = asyncTasks();
  t.stopped = true;
  t.group.stopAndJoin();
}

}  // namespace qm::gui
