// Asio pieces shared by the service's network code: running blocking work on
// the storage pool from a coroutine, a bounded outgoing queue, and the
// WebSocket seam that hides whether a connection is plain or TLS.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace qm::svc {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

int64_t nowMs();

// Runs job on pool and resumes the calling coroutine on its own executor with
// the result. The network threads never wait on storage or mail.
//
// job is the caller's named local, taken by reference and called through a
// pointer: g++ 12 relocates lambda temporaries of a co_await expression (and
// lambdas copied into a coroutine frame) bitwise, which corrupts captured
// strings. So no closure with such captures is ever copied into a frame.
template <class F>
auto onPool(asio::thread_pool& pool, F& job) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool, fn = &job](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [h = std::move(handler), fn, work = std::move(work)]() mutable {
          R r = (*fn)();
          auto ex = work.get_executor();
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable);
}

// Wakes a coroutine parked on a timer of its own strand. The wake is posted to
// that strand, so it lands after the waiter's check-then-wait step.
using Waker = std::shared_ptr<asio::steady_timer>;
Waker makeWaker(const asio::any_io_executor& ex);
void wake(const Waker& w);
Task<void> park(const Waker& w);

// Messages waiting to be written to one WebSocket. Producers on any thread;
// one writer coroutine. Bounded in bytes: push() refuses what does not fit.
class Outbox {
public:
  struct Msg {
    std::string data;
    bool binary = false;
  };
  Outbox(const asio::any_io_executor& writerEx, size_t limit);

  // False when closed or over the limit (nothing queued then).
  bool push(std::string data, bool binary = false);
  // Queues nothing more; the writer drains what is queued and then stops.
  void close();
  bool closed() const;
  // Next message, or false once closed and drained.
  Task<bool> pop(Msg& out);
  size_t bytes() const;

private:
  mutable std::mutex mu_;
  std::deque<Msg> q_;  // guarded by mu_
  size_t bytes_ = 0;   // guarded by mu_
  bool closed_ = false;
  size_t limit_;
  Waker writer_;
};

// One accepted WebSocket, plain or TLS. All calls run on its strand.
class WsIo {
public:
  virtual ~WsIo() = default;
  // One whole message; false when the connection ended or failed.
  virtual Task<bool> read(std::string& out, bool& binary) = 0;
  virtual Task<bool> write(const std::string& data, bool binary) = 0;
  // Closing handshake (bounded in time), then the socket is shut.
  virtual Task<void> close(uint16_t code) = 0;
  // Shuts the socket at once, failing pending reads and writes. On the strand.
  virtual void abort() = 0;
  virtual void setReadLimit(size_t bytes) = 0;
  // Large messages back to back (a relay room): the read buffer is kept
  // between messages instead of given back.
  virtual void carryBulk() = 0;
  virtual asio::any_io_executor executor() = 0;
};

}  // namespace qm::svc
