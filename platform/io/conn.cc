/*
 * Provides the shared connection errors, the read and write helpers built on Conn, and an
 * in-memory connection pair. Each pipe direction is a bounded queue with its own lock and
 * condition variable, and the two ends hold the same two queues crosswise. A write fills one queue
 * and wakes the peer's read; a read drains it and wakes a writer waiting for room. Closing and
 * deadline changes go through the same queues, so blocked calls notice them.
 */
#include "platform/io/conn.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qm {

const Error& errTimeout = Error::fixed("i/o timeout", ErrorKind::Timeout);
const Error& errClosed = Error::fixed("use of closed connection", ErrorKind::Closed);
const Error& errEOF = Error::fixed("EOF", ErrorKind::Conn);

Status readFull(Conn& c, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    // read gives between 1 and n bytes or an error, so each pass makes progress and the loop ends.
    auto r = c.read(p, n);
    if (!r) return fail(r.error());
    p += *r;
    n -= *r;
  }
  return ok();
}

Status Conn::writeGather(const ConstBuf* bufs, size_t count) {
  // Empty buffers are skipped, and the first failing write ends the call with earlier buffers
  // already written.
  for (size_t i = 0; i < count; i++)
    if (bufs[i].size > 0) QM_TRY(write(bufs[i].data, bufs[i].size));
  return ok();
}

namespace {

// One direction of a pipe: a bounded byte queue.
struct PipeBuf {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> data;
  size_t cap;
  bool writerClosed = false;  // EOF once drained
  bool readerClosed = false;  // writes fail
  Deadline readDl, writeDl;
  explicit PipeBuf(size_t c) : cap(c) {}
};

class PipeConn : public Conn {
public:
  PipeConn(std::shared_ptr<PipeBuf> in, std::shared_ptr<PipeBuf> out, std::string name)
      : in_(std::move(in)), out_(std::move(out)), name_(std::move(name)) {}
  ~PipeConn() override { close(); }

  Result<size_t> read(void* buf, size_t n) override {
    if (n == 0) return size_t{0};
    std::unique_lock lk(in_->mu);
    for (;;) {
      if (closed_) return fail(errClosed);
      // Checked before the data, so a past deadline fails the read even when bytes are queued.
      if (in_->readDl && Clock::now() >= *in_->readDl) return fail(errTimeout);
      // Queued bytes come before the writer's close: the reader gets everything sent, and only
      // then errEOF.
      if (!in_->data.empty()) break;
      if (in_->writerClosed) return fail(errEOF);
      if (in_->readDl)
        in_->cv.wait_until(lk, *in_->readDl);
      else
        in_->cv.wait(lk);
    }
    size_t k = std::min(n, in_->data.size());
    std::copy_n(in_->data.begin(), k, static_cast<char*>(buf));
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<long>(k));
    // Readers and writers of a queue wait on one condition variable, so all are woken and each
    // rechecks its own condition.
    in_->cv.notify_all();
    return k;
  }

  Status write(const void* buf, size_t n) override {
    auto* p = static_cast<const char*>(buf);
    std::unique_lock lk(out_->mu);
    while (n > 0) {
      if (closed_ || out_->writerClosed) return fail(errClosed);
      if (out_->readerClosed) return fail(Error("write: broken pipe", ErrorKind::Conn));
      if (out_->writeDl && Clock::now() >= *out_->writeDl) return fail(errTimeout);
      // With cap 4, 3 bytes queued and 10 to write, this pass moves 1 byte and the next waits
      // until the reader frees room.
      size_t room = out_->cap > out_->data.size() ? out_->cap - out_->data.size() : 0;
      if (room == 0) {
        if (out_->writeDl)
          out_->cv.wait_until(lk, *out_->writeDl);
        else
          out_->cv.wait(lk);
        continue;
      }
      size_t k = std::min(room, n);
      out_->data.insert(out_->data.end(), p, p + k);
      p += k;
      n -= k;
      out_->cv.notify_all();
    }
    return ok();
  }

  void close() override {
    {
      // The two locks are taken one after the other, never together. One end's in_ is the other's
      // out_, so nesting them could deadlock when both ends close at once.
      std::lock_guard lk(in_->mu);
      if (closed_) return;
      closed_ = true;
      in_->readerClosed = true;
    }
    in_->cv.notify_all();
    {
      std::lock_guard lk(out_->mu);
      out_->writerClosed = true;
    }
    out_->cv.notify_all();
  }

  Status closeWrite() override {
    {
      std::lock_guard lk(out_->mu);
      // closed_ stays false, so this end can go on reading while the peer drains the queue and
      // then sees errEOF.
      out_->writerClosed = true;
    }
    out_->cv.notify_all();
    return ok();
  }

  void setReadDeadline(Deadline d) override {
    {
      std::lock_guard lk(in_->mu);
      in_->readDl = d;
    }
    // A blocked read wakes, loops and waits again with the new deadline.
    in_->cv.notify_all();
  }
  void setWriteDeadline(Deadline d) override {
    {
      std::lock_guard lk(out_->mu);
      out_->writeDl = d;
    }
    out_->cv.notify_all();
  }
  std::string localAddr() const override { return name_; }
  std::string remoteAddr() const override { return name_ == "pipe-a" ? "pipe-b" : "pipe-a"; }

private:
  std::shared_ptr<PipeBuf> in_, out_;
  std::string name_;
  // Guarded by in_->mu; read under out_->mu only as a hint, closes wake both.
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<ConnPtr, ConnPtr> pipePair(size_t capacity) {
  auto ab = std::make_shared<PipeBuf>(capacity);
  auto ba = std::make_shared<PipeBuf>(capacity);
  return {ConnPtr(new PipeConn(ba, ab, "pipe-a")), ConnPtr(new PipeConn(ab, ba, "pipe-b"))};
}

}  // namespace qm
