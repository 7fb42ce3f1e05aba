/*
 * Lets a coroutine sleep until another thread wakes it, and builds the bounded outgoing queue on
 * that. The sleep is a wait on a timer that never expires, and cancelling the timer is the wake.
 * push() and close() change the queue under its lock and then wake the writer; pop() checks the
 * queue again after each wake.
 */
#include "service/net.h"

#include <boost/asio/redirect_error.hpp>

namespace qm::svc {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Waker makeWaker(const asio::any_io_executor& ex) {
  auto t = std::make_shared<asio::steady_timer>(ex);
  t->expires_at(asio::steady_timer::time_point::max());
  return t;
}

void wake(const Waker& w) {
  if (w) asio::post(w->get_executor(), [w] { w->cancel(); });
}

Task<void> park(const Waker& w) {
  // A wake ends the wait with an "aborted" error; catching it in ec keeps it from being thrown
  // into the waiter.
  boost::system::error_code ec;
  co_await w->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Outbox::Outbox(const asio::any_io_executor& writerEx, size_t limit) : limit_(limit), writer_(makeWaker(writerEx)) {}

bool Outbox::push(std::string data, bool binary) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || bytes_ + data.size() > limit_) return false;
    bytes_ += data.size();
    q_.push_back({std::move(data), binary});
  }
  wake(writer_);
  return true;
}

void Outbox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake(writer_);
}

bool Outbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Outbox::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

Task<bool> Outbox::pop(Msg& out) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!q_.empty()) {
        out = std::move(q_.front());
        q_.pop_front();
        bytes_ -= out.data.size();
        co_return true;
      }
      if (closed_) co_return false;
    }
    co_await park(writer_);
  }
}

}  // namespace qm::svc
