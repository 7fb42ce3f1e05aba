#include "platform/mux/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/spawn.h"
#include "platform/base/timer.h"

namespace qm::mux {

const Error& errSessionShutdown = Error::fixed("session shutdown", ErrorKind::Conn);
const Error& errProtocol = Error::fixed("yamux protocol error", ErrorKind::Conn);
const Error& errRemoteGoAway = Error::fixed("remote end is not accepting connections", ErrorKind::Conn);
const Error& errStreamReset = Error::fixed("stream reset", ErrorKind::Conn);
const Error& errStreamsExhausted = Error::fixed("streams exhausted");
const Error& errKeepAliveTimeout = Error::fixed("keepalive timeout", ErrorKind::Timeout);
const Error& errOpenTimeout = Error::fixed("stream open timed out", ErrorKind::Timeout);

namespace {

Error protocolError(std::string_view detail) {
  return Error::withCause(fmt::format("yamux protocol error: {}", detail), errProtocol);
}

// The session's end after a connection failure. It unwraps to
// errSessionShutdown, not to the connection's errEOF or errTimeout, so that a
// stream's caller never mistakes a broken session for a clean end or for its
// own deadline.
Error connectionLost(std::string_view what, const Error& e) {
  return Error::withCause(fmt::format("session shutdown: {}: {}", what, e.message()), errSessionShutdown);
}

bool passed(const Deadline& d) { return d && Clock::now() >= *d; }

template <class Lock>
void waitUntil(std::condition_variable& cv, Lock& lk, const Deadline& d) {
  if (d)
    cv.wait_until(lk, *d);
  else
    cv.wait(lk);
}

// Frame reads with few system calls: small reads (headers, small payloads)
// come out of a buffer, large payloads are read straight into place.
class BufReader {
public:
  explicit BufReader(Conn& c) : c_(c), buf_(new char[kSize]) {}

  Status readFull(void* dst, size_t n) {
    auto* p = static_cast<char*>(dst);
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(p, buf_.get() + pos_, k);
    pos_ += k;
    p += k;
    n -= k;
    if (n == 0) return ok();
    if (n >= kDirect) return qm::readFull(c_, p, n);
    pos_ = end_ = 0;
    while (end_ < n) {
      auto r = c_.read(buf_.get() + end_, kSize - end_);
      if (!r) return fail(r.error());
      end_ += *r;
    }
    std::memcpy(p, buf_.get(), n);
    pos_ = n;
    return ok();
  }

  // Returns once at least one byte is buffered; a failure consumes nothing,
  // so a time-out here leaves the framing intact.
  Status awaitData() {
    if (pos_ < end_) return ok();
    auto r = c_.read(buf_.get(), kSize);
    if (!r) return fail(r.error());
    pos_ = 0;
    end_ = *r;
    return ok();
  }

  // At least one byte, at most n: what one read of the connection gives.
  Result<size_t> readSome(void* dst, size_t n) {
    if (pos_ == end_ && n >= kDirect) return c_.read(dst, n);
    if (pos_ == end_) {
      auto r = c_.read(buf_.get(), kSize);
      if (!r) return fail(r.error());
      pos_ = 0;
      end_ = *r;
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.get() + pos_, k);
    pos_ += k;
    return k;
  }

  bool buffered() const { return pos_ < end_; }

  Status discard(size_t n) {
    char scratch[4096];
    while (n > 0) {
      size_t k = std::min(n, sizeof scratch);
      QM_TRY(readFull(scratch, k));
      n -= k;
    }
    return ok();
  }

private:
  static constexpr size_t kSize = 64 * 1024;
  // A TLS record's worth: larger reads bypass the buffer.
  static constexpr size_t kDirect = 16 * 1024;
  Conn& c_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Frame buffers are recycled: allocating and freeing one per frame made the
// allocator hand memory back and fault it in again on every frame.
struct BufPool {
  explicit BufPool(size_t sz) : size(sz), keep(std::max<size_t>(2, (1 << 20) / sz)) {}
  ~BufPool() {
    for (char* p : free) delete[] p;
  }
  char* get() {
    {
      std::lock_guard lk(mu);
      if (!free.empty()) {
        char* p = free.back();
        free.pop_back();
        return p;
      }
    }
    return new char[size];
  }
  void put(char* p) {
    {
      std::lock_guard lk(mu);
      if (free.size() < keep) {
        free.push_back(p);
        return;
      }
    }
    delete[] p;
  }
  const size_t size;
  const size_t keep;  // about 1 MiB
  std::mutex mu;
  std::vector<char*> free;
};

struct ChunkFree {
  std::shared_ptr<BufPool> pool;  // null: allocated on its own
  void operator()(char* p) const {
    if (pool)
      pool->put(p);
    else
      delete[] p;
  }
};

struct Chunk {
  std::unique_ptr<char[], ChunkFree> data;
  size_t cap = 0;
  size_t size = 0;
  size_t off = 0;
};

// Buffered payloads never take much more memory than their bytes, however a
// peer cuts them into frames: small ones are packed together, large ones get
// a pooled buffer only when they fill at least half of it.
constexpr size_t kSmallPayload = 4 * 1024;

// Payloads up to this size are copied behind their header when sent, rather
// than costing a record of their own.
constexpr size_t kCopyPayload = 4 * 1024;

// A data frame waiting for the connection. Writers queue their frames and
// one of them, the leader, writes the queue in order, several frames per
// write: streams take turns, and the connection never waits for a sleeping
// writer to wake up and take a lock.
struct WriteReq {
  uint8_t header[kHeaderSize];
  const void* payload;
  size_t n;
  std::condition_variable cv;
  bool done = false;  // written, or failed with st
  bool lead = false;  // handed the queue: write it
  Status st = ok();
};

struct PingWait {
  Done done;
  bool answered = false;  // false when the session ended first
};

void putHeader(std::vector<uint8_t>& out, Type t, uint16_t flags, uint32_t id, uint32_t len) {
  size_t at = out.size();
  out.resize(at + kHeaderSize);
  encodeHeader(Header{kVersion, t, flags, id, len}, out.data() + at);
}

}  // namespace

struct Stream::State {
  explicit State(uint32_t i, bool out) : id(i), outbound(out) {}
  const uint32_t id;
  const bool outbound;  // opened by this side

  std::mutex mu;
  std::condition_variable cv;  // readers and writers of this stream
  // Guarded by mu.
  std::deque<Chunk> chunks;
  size_t buffered = 0;
  // A reader waiting with nothing buffered lends its buffer, and the session's
  // reader fills it straight from the connection, sparing a copy. While
  // `filling` the session's reader writes into it unlocked, so read() must
  // not return; `stopFill` asks it to stop after the piece in progress.
  char* lent = nullptr;
  size_t lentCap = 0;
  size_t lentGot = 0;
  bool filling = false;
  std::atomic<bool> stopFill{false};
  uint32_t recvWindow = kInitialStreamWindow;  // what the peer may still send
  uint32_t window = kInitialStreamWindow;      // current window size, grows to the maximum
  uint32_t sendWindow = kInitialStreamWindow;
  bool acked = false;      // the peer answered our SYN
  bool closed = false;     // close(): no more reads or writes here
  bool localFin = false;   // no more writes
  bool finSent = false;
  bool writing = false;    // a data frame is between window reservation and the wire
  bool remoteFin = false;
  bool reset = false;
  bool dead = false;       // the session ended
  std::optional<Error> sessErr;
  Deadline readDl, writeDl;
  TimerHandle openTimer, closeTimer;

  // Guarded by the session's mu.
  bool synHeld = false;  // counted among our unanswered opens
};

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  Impl(ConnPtr c, const Config& cf, bool cl)
      : cfg(cf), conn(std::move(c)), client(cl), local(conn->localAddr()),
        remote(conn->remoteAddr()), reader(*conn), nextID(cl ? 1 : 2) {
    maxWindow = std::max(cfg.maxStreamWindowSize, kInitialStreamWindow);
    if (cfg.maxFramePayload == 0) cfg.maxFramePayload = Config{}.maxFramePayload;
  }

  // Constant after construction.
  Config cfg;
  uint32_t maxWindow;
  ConnPtr conn;
  const bool client;
  const std::string local, remote;
  const std::shared_ptr<Done> doneSig = std::make_shared<Done>();

  BufReader reader;  // whoever holds the reading side (below)

  // The connection's reading side is held by one thread at a time: the
  // session's reader thread, or the reader of a stream that reads frames
  // itself while it waits for its own data. A busy stream's reader thus
  // decrypts and takes its data without a hand-off between threads per
  // frame. The session's thread takes over when the side has been free for
  // kLeadGrace, at once when other readers, writers out of window or pings
  // wait, and stays until it hands a frame straight to a waiting reader.
  // While a stream's reader holds the side, the session's thread sleeps
  // until that reader lets go. The grace outlasts a busy reader's time away
  // (another layer's work, a blocked write, a time slice lost on a loaded
  // machine): every take-over costs wake-ups and copies per frame.
  static constexpr Duration kLeadGrace = std::chrono::milliseconds(20);
  std::mutex tmu;
  std::condition_variable tcv;
  // Guarded by tmu.
  const Stream::State* leader = nullptr;
  bool bgReading = false;
  bool headerWait = false;  // the leader waits, under its deadline, for a frame to begin
  bool urgent = false;      // readers wait: the session's thread takes over at once
  bool bgParked = false;    // the session's thread sleeps until the leader lets go
  bool interrupted = false;  // the leader's stream was closed or got a new deadline
  // The read deadline last set on the connection. Setting one costs a system
  // call or two in some transports, so it is set only when it changes.
  Deadline connReadDl;
  std::atomic<int> waiting{0};  // readers blocked while someone else reads (changed under tmu)
  int frameWaiters = 0;  // writers out of window and pings, waiting for the peer's frames
  TimePoint released{};
  // Set by handleStreamFrame when it filled a waiting reader's buffer.
  bool deliveredDirect = false;
  std::shared_ptr<BufPool> pool = std::make_shared<BufPool>(cfg.maxFramePayload);

  mutable std::mutex mu;
  std::condition_variable acceptCv, synCv;
  // Guarded by mu.
  std::unordered_map<uint32_t, std::shared_ptr<Stream::State>> streams;
  std::deque<std::shared_ptr<Stream::State>> acceptQ;
  uint64_t nextID;
  uint32_t synPending = 0;
  bool shutdown = false;
  std::optional<Error> shutdownErr;
  bool localGoAway = false, remoteGoAway = false;
  std::atomic<bool> dead{false};

  std::timed_mutex wmu;  // the connection's write side
  // Guarded by wmu.
  std::vector<uint8_t> wbuf;
  std::optional<TimePoint> writeDl;  // the deadline last set on the connection
  std::vector<ConstBuf> gather;

  std::mutex qmu;
  // Guarded by qmu.
  std::deque<std::shared_ptr<WriteReq>> wq;
  bool leading = false;  // a leader is writing the queue; true whenever it is not empty
  // The leader's. Requests are shared so that their writers can be woken
  // after the unlock without one leaving and freeing its request first.
  std::vector<std::shared_ptr<WriteReq>> batch;
  std::vector<WriteReq*> batchFrames;

  std::mutex cmu;
  std::condition_variable ccv;
  // Guarded by cmu.
  std::vector<uint8_t> ctrl;  // encoded control frames waiting for the wire
  bool stopSend = false;
  uint32_t nextPing = 1;
  std::unordered_map<uint32_t, std::shared_ptr<PingWait>> pings;
  bool kaOut = false;
  uint32_t kaID = 0;

  // The session's own threads (reader, sender, open time-outs): close()
  // joins them, so nothing of the session runs after it returns.
  TaskGroup tasks;

  void start() {
    auto self = shared_from_this();
    tasks.spawn("mux-read", [self] { self->readLoop(); });
    tasks.spawn("mux-send", [self] { self->sendLoop(); });
  }

  Error deadError() {
    std::lock_guard lk(mu);
    return shutdownErr.value_or(errSessionShutdown);
  }

  // Ends the session with err (the first error wins).
  void end(const Error& err) {
    std::vector<std::shared_ptr<Stream::State>> all;
    {
      std::lock_guard lk(mu);
      if (shutdown) return;
      shutdown = true;
      shutdownErr = err;
      dead = true;
      for (auto& [id, s] : streams) all.push_back(s);
      streams.clear();
      acceptQ.clear();
    }
    acceptCv.notify_all();
    synCv.notify_all();
    {
      std::lock_guard lk(cmu);
      stopSend = true;
      ctrl.clear();
      for (auto& [id, p] : pings) p->done.fire();
    }
    ccv.notify_all();
    {
      std::lock_guard lk(tmu);
    }
    tcv.notify_all();
    conn->close();
    for (auto& s : all) {
      {
        std::lock_guard lk(s->mu);
        s->dead = true;
        s->sessErr = err;
        s->openTimer.cancel();
        s->closeTimer.cancel();
      }
      s->cv.notify_all();
    }
    doneSig->fire();
  }

  void enqueue(Type t, uint16_t flags, uint32_t id, uint32_t len) {
    {
      std::lock_guard lk(cmu);
      if (stopSend) return;
      putHeader(ctrl, t, flags, id, len);
    }
    ccv.notify_one();
  }

  // Writes waiting control frames, then the frame h with its payload, as one
  // gathered write (the payload is not copied). REQUIRES: wmu held.
  Status writeLocked(const Header* h, const void* payload, size_t n, Duration timeout) {
    if (!h) return writeFramesLocked(nullptr, 0, timeout);
    WriteReq r;
    encodeHeader(*h, r.header);
    r.payload = payload;
    r.n = n;
    WriteReq* one = &r;
    return writeFramesLocked(&one, 1, timeout);
  }

  // Waiting control frames, then the frames, in one gathered write.
  // REQUIRES: wmu held.
  Status writeFramesLocked(WriteReq* const* frames, size_t count, Duration timeout) {
    if (dead) return fail(deadError());
    wbuf.clear();
    {
      std::lock_guard lk(cmu);
      std::swap(wbuf, ctrl);
    }
    // Headers and small payloads are copied together into wbuf (over TLS,
    // each piece of a gathered write is a record of its own); large payloads
    // go out from the caller's memory. A piece with no data pointer is a
    // stretch of wbuf, placed once wbuf stops growing.
    gather.clear();
    size_t from = 0;
    auto cutWbuf = [&] {
      if (wbuf.size() > from) gather.push_back({nullptr, wbuf.size() - from});
      from = wbuf.size();
    };
    for (size_t i = 0; i < count; i++) {
      wbuf.insert(wbuf.end(), frames[i]->header, frames[i]->header + kHeaderSize);
      const auto* p = static_cast<const uint8_t*>(frames[i]->payload);
      if (frames[i]->n <= kCopyPayload) {
        wbuf.insert(wbuf.end(), p, p + frames[i]->n);
      } else {
        cutWbuf();
        gather.push_back({p, frames[i]->n});
      }
    }
    cutWbuf();
    if (gather.empty()) return ok();
    size_t at = 0;
    for (auto& g : gather) {
      if (g.data) continue;
      g.data = wbuf.data() + at;
      at += g.size;
    }
    // Moving a connection's deadline may cost a system call, so it moves only
    // when less than the timeout is left: every write gets between the
    // timeout and an eighth more.
    auto now = Clock::now();
    if (!writeDl || *writeDl - now < timeout || *writeDl - now > timeout + timeout / 8) {
      writeDl = now + timeout + timeout / 8;
      conn->setWriteDeadline(writeDl);
    }
    auto st = conn->writeGather(gather.data(), gather.size());
    if (!st) {
      end(connectionLost("connection write", st.error()));
      return fail(deadError());
    }
    return ok();
  }

  // Sends one data frame; waits for its turn until lockDl at most.
  Status writeData(uint32_t id, const void* p, size_t n, const Deadline& lockDl) {
    auto req = std::make_shared<WriteReq>();
    WriteReq& me = *req;
    encodeHeader(Header{kVersion, Type::Data, 0, id, static_cast<uint32_t>(n)}, me.header);
    me.payload = p;
    me.n = n;
    std::unique_lock ql(qmu);
    wq.push_back(req);
    if (!leading) {
      leading = true;
    } else {
      while (!me.done && !me.lead) {
        if (!lockDl) {
          me.cv.wait(ql);
        } else if (me.cv.wait_until(ql, *lockDl) == std::cv_status::timeout && !me.done && !me.lead) {
          // Still queued: it never goes out. Taken by the leader: wait for it.
          if (auto it = std::find(wq.begin(), wq.end(), req); it != wq.end()) {
            wq.erase(it);
            return fail(errTimeout);
          }
          while (!me.done && !me.lead) me.cv.wait(ql);
        }
      }
      if (me.done) return me.st;
    }
    lead(ql);
    return me.st;
  }

  // Writes the queue, the leader's own frame first, in batches; after a
  // while hands the rest to the next writer in line.
  // REQUIRES: qmu held by ql, leading, and our frame at the front.
  void lead(std::unique_lock<std::mutex>& ql) {
    constexpr size_t kBatchBytes = 256 * 1024;
    constexpr size_t kLeadBytes = 1 << 20;
    size_t written = 0;
    while (!wq.empty()) {
      if (written >= kLeadBytes) {
        auto next = wq.front();
        next->lead = true;
        ql.unlock();
        next->cv.notify_one();
        return;
      }
      batch.clear();
      batchFrames.clear();
      size_t bytes = 0;
      while (!wq.empty() && (batch.empty() || bytes + wq.front()->n <= kBatchBytes)) {
        bytes += wq.front()->n;
        batchFrames.push_back(wq.front().get());
        batch.push_back(std::move(wq.front()));
        wq.pop_front();
      }
      ql.unlock();
      Status st;
      {
        std::lock_guard wl(wmu);
        st = writeFramesLocked(batchFrames.data(), batchFrames.size(), cfg.connectionWriteTimeout);
      }
      written += bytes;
      ql.lock();
      for (auto& r : batch) {
        r->st = st;
        r->done = true;
      }
      ql.unlock();
      for (auto& r : batch) r->cv.notify_one();
      ql.lock();
    }
    leading = false;
  }

  // From a stream's reader: written at once when the connection is free,
  // sparing the send thread a wake-up; queued otherwise. Never from the
  // session's reader, which must not wait on the connection.
  void sendWindowUpdate(uint32_t id, uint32_t delta) {
    std::unique_lock<std::timed_mutex> wl(wmu, std::try_to_lock);
    if (!wl.owns_lock()) {
      enqueue(Type::WindowUpdate, 0, id, delta);
      return;
    }
    Header h{kVersion, Type::WindowUpdate, 0, id, delta};
    (void)writeLocked(&h, nullptr, 0, cfg.connectionWriteTimeout);
  }

  void flushControl() {
    std::lock_guard wl(wmu);
    (void)writeLocked(nullptr, nullptr, 0, cfg.connectionWriteTimeout);
  }

  // Best effort before ending the session: the peer learns why.
  void sendGoAwayNow(GoAwayCode code) {
    std::unique_lock<std::timed_mutex> wl(wmu, std::defer_lock);
    if (!wl.try_lock_for(std::chrono::seconds(1))) return;
    Header h{kVersion, Type::GoAway, 0, 0, static_cast<uint32_t>(code)};
    (void)writeLocked(&h, nullptr, 0, std::chrono::seconds(1));
  }

  void sendLoop() {
    TimePoint nextKA = Clock::now() + cfg.keepAliveInterval;
    TimePoint kaDeadline{};
    for (;;) {
      std::unique_lock cl(cmu);
      auto ready = [&] { return stopSend || !ctrl.empty(); };
      if (cfg.enableKeepAlive)
        ccv.wait_until(cl, kaOut ? kaDeadline : nextKA, ready);
      else
        ccv.wait(cl, ready);
      if (stopSend) return;
      if (cfg.enableKeepAlive) {
        auto now = Clock::now();
        if (kaOut && now >= kaDeadline) {
          cl.unlock();
          end(errKeepAliveTimeout);
          return;
        }
        if (!kaOut && now >= nextKA) {
          kaOut = true;
          kaID = nextPing++;
          kaDeadline = now + cfg.connectionWriteTimeout;
          nextKA = now + cfg.keepAliveInterval;
          putHeader(ctrl, Type::Ping, kFlagSYN, 0, kaID);
        }
      }
      if (ctrl.empty()) continue;
      cl.unlock();
      flushControl();
    }
  }

  // Reads and handles one frame; a failure has ended the session.
  Status readFrame() {
    uint8_t hb[kHeaderSize];
    auto st = reader.readFull(hb, kHeaderSize);
    if (!st) {
      Error e = connectionLost("connection read", st.error());
      end(e);
      return fail(e);
    }
    Header h = decodeHeader(hb);
    Status r = h.version != kVersion ? fail(protocolError(fmt::format("version {}", h.version)))
                                     : dispatch(h);
    if (!r) {
      if (r.error().is(errProtocol)) sendGoAwayNow(GoAwayCode::ProtocolError);
      end(r.error());
      return r;
    }
    return ok();
  }

  void readLoop() {
    for (;;) {
      {
        std::unique_lock l(tmu);
        for (;;) {
          if (dead) return;
          if (leader) {
            bgParked = true;
            tcv.wait(l);
            bgParked = false;
            continue;
          }
          if (urgent) break;
          TimePoint at = released + kLeadGrace;
          if (Clock::now() >= at) break;
          tcv.wait_until(l, at);
        }
        bgReading = true;
        urgent = false;
      }
      // Until a reader took a frame straight into its buffer: it will be
      // back for more, and can read that itself. Unless others wait too
      // (that reader may still be counted among the waiting).
      bool ok = true;
      do {
        deliveredDirect = false;
        ok = static_cast<bool>(readFrame());
      } while (ok && !(deliveredDirect && waiting.load() <= 1));
      {
        std::lock_guard l(tmu);
        bgReading = false;
        released = Clock::now();
      }
      if (!ok) return;
    }
  }

  // Takes the reading side for s's reader when it is free; otherwise counts
  // the caller among the waiting readers (see doneWaiting).
  bool tryLead(const Stream::State& s) {
    std::lock_guard l(tmu);
    if (!leader && !bgReading && !dead) {
      leader = &s;
      interrupted = false;
      return true;
    }
    waiting++;
    return false;
  }

  void doneWaiting() {
    std::lock_guard l(tmu);
    waiting--;
  }

  // While one waits for the peer's frames without reading them itself
  // (a writer out of window, a ping), frames are read without the grace.
  void startFrameWait() {
    std::lock_guard l(tmu);
    frameWaiters++;
    if (!leader && !bgReading && !urgent) {
      urgent = true;
      tcv.notify_all();
    }
  }

  void endFrameWait() {
    std::lock_guard l(tmu);
    frameWaiters--;
  }

  // As s's leader: reads frames until s has data or ends, or s's read
  // deadline passes before a frame begins.
  void lead(Stream::State& s) {
    for (;;) {
      Deadline dl;
      {
        std::lock_guard lk(s.mu);
        if (s.lentGot > 0 || s.buffered > 0 || s.closed || s.reset || s.remoteFin || s.dead || passed(s.readDl))
          break;
        dl = s.readDl;
      }
      Status st = ok();
      if (!reader.buffered()) {
        {
          std::lock_guard l(tmu);
          // A close() or deadline since the checks above: check again.
          if (std::exchange(interrupted, false)) continue;
          headerWait = true;
          setConnReadDeadlineLocked(dl);
        }
        st = reader.awaitData();
        {
          std::lock_guard l(tmu);
          headerWait = false;
          // A frame's rest is read without a deadline, or the framing breaks.
          setConnReadDeadlineLocked(std::nullopt);
        }
      }
      if (!st) {
        // A time-out (the deadline, or close() interrupting) consumed
        // nothing; the loop's checks decide.
        if (st.error().is(errTimeout) && !dead) continue;
        end(connectionLost("connection read", st.error()));
        break;
      }
      if (!readFrame()) break;
    }
    bool wake;
    {
      std::lock_guard l(tmu);
      leader = nullptr;
      released = Clock::now();
      urgent = waiting > 0 || frameWaiters > 0;
      wake = urgent || bgParked;
    }
    if (wake) tcv.notify_all();
  }

  // close() or a new deadline must reach a leader blocked before a frame.
  void interruptLeader(const Stream::State& s, Deadline d) {
    std::lock_guard l(tmu);
    if (leader != &s) return;
    interrupted = true;
    if (headerWait) setConnReadDeadlineLocked(d);
  }

  // REQUIRES: tmu held.
  void setConnReadDeadlineLocked(Deadline d) {
    if (d == connReadDl) return;
    connReadDl = d;
    conn->setReadDeadline(d);
  }

  Status dispatch(const Header& h) {
    switch (h.type) {
      case Type::Data:
      case Type::WindowUpdate:
        return handleStreamFrame(h);
      case Type::Ping:
        if (h.flags & kFlagSYN) {
          enqueue(Type::Ping, kFlagACK, 0, h.length);
        } else if (h.flags & kFlagACK) {
          std::lock_guard lk(cmu);
          if (kaOut && h.length == kaID) kaOut = false;
          if (auto it = pings.find(h.length); it != pings.end()) {
            it->second->answered = true;
            it->second->done.fire();
          }
        }
        return ok();
      case Type::GoAway:
        switch (static_cast<GoAwayCode>(h.length)) {
          case GoAwayCode::Normal: {
            std::lock_guard lk(mu);
            remoteGoAway = true;
            return ok();
          }
          case GoAwayCode::ProtocolError:
            return fail(Error("peer ended the session: protocol error"));
          case GoAwayCode::InternalError:
            return fail(Error("peer ended the session: internal error"));
        }
        return fail(protocolError(fmt::format("go away code {}", h.length)));
    }
    return fail(protocolError(fmt::format("frame type {}", static_cast<int>(h.type))));
  }

  // A SYN from the peer: a new stream, or a reset when we take no more.
  Status incoming(uint32_t id) {
    {
      std::lock_guard lk(mu);
      if (shutdown) return ok();
      if (id == 0 || ((id % 2) == 1) == client)
        return fail(protocolError(fmt::format("stream {} opened by the wrong side", id)));
      if (streams.count(id)) return fail(protocolError(fmt::format("duplicate stream {}", id)));
      if (!localGoAway && acceptQ.size() < cfg.acceptBacklog) {
        auto s = std::make_shared<Stream::State>(id, false);
        s->acked = true;
        streams.emplace(id, s);
        acceptQ.push_back(std::move(s));
        acceptCv.notify_one();
        return ok();
      }
    }
    enqueue(Type::WindowUpdate, kFlagRST, id, 0);
    return ok();
  }

  std::shared_ptr<Stream::State> find(uint32_t id) {
    std::lock_guard lk(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Drops a finished or reset stream from the session.
  void forget(const std::shared_ptr<Stream::State>& s) {
    {
      std::lock_guard lk(s->mu);
      s->openTimer.cancel();
      s->closeTimer.cancel();
    }
    std::lock_guard lk(mu);
    auto it = streams.find(s->id);
    if (it != streams.end() && it->second == s) streams.erase(it);
    releaseSynLocked(*s);
  }

  // REQUIRES: mu held.
  void releaseSynLocked(Stream::State& s) {
    if (!s.synHeld) return;
    s.synHeld = false;
    synPending--;
    synCv.notify_one();
  }

  struct FlagResult {
    bool acked = false;
    bool forget = false;
  };

  // REQUIRES: s.mu held.
  FlagResult processFlagsLocked(Stream::State& s, uint16_t flags) {
    FlagResult r;
    if ((flags & kFlagACK) && s.outbound && !s.acked) {
      s.acked = true;
      s.openTimer.cancel();
      r.acked = true;
    }
    if (flags & kFlagFIN) {
      s.remoteFin = true;
      if (s.localFin) r.forget = true;
    }
    if (flags & kFlagRST) {
      s.reset = true;
      s.chunks.clear();
      s.buffered = 0;
      r.forget = true;
    }
    if (flags & (kFlagFIN | kFlagRST)) s.cv.notify_all();
    return r;
  }

  void afterFlags(const std::shared_ptr<Stream::State>& s, FlagResult r) {
    if (r.forget) {
      forget(s);
    } else if (r.acked) {
      std::lock_guard lk(mu);
      releaseSynLocked(*s);
    }
  }

  Status handleStreamFrame(const Header& h) {
    if (h.flags & kFlagSYN) QM_TRY(incoming(h.streamID));
    auto s = find(h.streamID);
    if (!s) {
      // Frames for a stream we reset or forgot are expected; drain their data.
      if (h.type != Type::Data || h.length == 0) return ok();
      if (h.length > maxWindow)
        return fail(protocolError(fmt::format("data frame of {} bytes", h.length)));
      auto st = reader.discard(h.length);
      if (!st) return fail(connectionLost("connection read", st.error()));
      return ok();
    }
    if (h.type == Type::WindowUpdate) {
      FlagResult r;
      {
        std::lock_guard lk(s->mu);
        if (uint64_t(s->sendWindow) + h.length > std::numeric_limits<uint32_t>::max())
          return fail(protocolError(fmt::format("window overflow on stream {}", h.streamID)));
        s->sendWindow += h.length;
        r = processFlagsLocked(*s, h.flags);
      }
      // Woken after the unlock, a waiter need not block again on the mutex.
      if (h.length) s->cv.notify_all();
      afterFlags(s, r);
      return ok();
    }

    char* dst = nullptr;
    size_t want = 0;
    bool keep;
    {
      std::lock_guard lk(s->mu);
      if (h.length > s->recvWindow)
        return fail(protocolError(fmt::format("stream {} exceeded its receive window", h.streamID)));
      if (s->remoteFin && h.length > 0)
        return fail(protocolError(fmt::format("data after FIN on stream {}", h.streamID)));
      keep = !s->closed && !s->reset;
      if (keep && h.length > 0 && s->lent && !s->filling && s->lentGot == 0 && s->buffered == 0 &&
          !s->stopFill) {
        dst = s->lent;
        want = std::min<size_t>(h.length, s->lentCap);
        s->filling = true;
      }
    }
    size_t got = 0;
    if (dst) {
      deliveredDirect = true;
      Status st = ok();
      while (got < want) {
        auto r = reader.readSome(dst + got, want - got);
        if (!r) {
          st = fail(r.error());
          break;
        }
        got += *r;
        if (s->stopFill.load(std::memory_order_relaxed)) break;
      }
      {
        std::lock_guard lk(s->mu);
        s->filling = false;
        s->lentGot = got;
        s->recvWindow -= static_cast<uint32_t>(got);
      }
      s->cv.notify_all();
      if (!st) return fail(connectionLost("connection read", st.error()));
    }
    size_t rest = h.length - got;
    Chunk c;
    char small[kSmallPayload];
    if (rest > 0 && keep && rest <= kSmallPayload) {
      auto st = reader.readFull(small, rest);
      if (!st) return fail(connectionLost("connection read", st.error()));
    } else if (rest > 0 && keep) {
      if (rest <= pool->size && rest >= pool->size / 2) {
        c.data = std::unique_ptr<char[], ChunkFree>(pool->get(), ChunkFree{pool});
        c.cap = pool->size;
      } else {
        c.data = std::unique_ptr<char[], ChunkFree>(new char[rest], ChunkFree{});
        c.cap = rest;
      }
      c.size = rest;
      auto st = reader.readFull(c.data.get(), rest);
      if (!st) return fail(connectionLost("connection read", st.error()));
    } else if (rest > 0) {
      auto st = reader.discard(rest);
      if (!st) return fail(connectionLost("connection read", st.error()));
    }
    FlagResult r;
    {
      std::lock_guard lk(s->mu);
      s->recvWindow -= static_cast<uint32_t>(rest);
      if (rest > 0 && keep && !s->closed && !s->reset) {
        if (!c.data) {
          // Packed behind the last buffered payload when it has room.
          if (s->chunks.empty() || s->chunks.back().cap - s->chunks.back().size < rest) {
            c.data = std::unique_ptr<char[], ChunkFree>(new char[kSmallPayload], ChunkFree{});
            c.cap = kSmallPayload;
            s->chunks.push_back(std::move(c));
          }
          Chunk& t = s->chunks.back();
          std::memcpy(t.data.get() + t.size, small, rest);
          t.size += rest;
        } else {
          s->chunks.push_back(std::move(c));
        }
        s->buffered += rest;
      }
      r = processFlagsLocked(*s, h.flags);
    }
    if (rest > 0) s->cv.notify_all();
    afterFlags(s, r);
    return ok();
  }

  // The window update owed after a read, or 0. Doubles the window up to the
  // maximum each time the reader has taken half of it.
  // REQUIRES: s.mu held.
  uint32_t windowDeltaLocked(Stream::State& s) {
    if (s.remoteFin || s.closed || s.reset) return 0;
    uint64_t used = uint64_t(s.buffered) + s.recvWindow;
    if (used >= s.window || s.window - used < s.window / 2) return 0;
    if (s.window < maxWindow) s.window = static_cast<uint32_t>(std::min<uint64_t>(maxWindow, uint64_t(s.window) * 2));
    auto delta = static_cast<uint32_t>(s.window - used);
    s.recvWindow += delta;
    return delta;
  }

  void startCloseTimer(const std::shared_ptr<Stream::State>& s) {
    std::weak_ptr<Impl> wi = weak_from_this();
    std::weak_ptr<Stream::State> ws = s;
    auto t = Timers::shared().after(cfg.streamCloseTimeout, [wi, ws] {
      auto i = wi.lock();
      auto st = ws.lock();
      if (!i || !st) return;
      {
        std::lock_guard lk(st->mu);
        if (st->remoteFin || st->reset || st->dead) return;
        st->reset = true;
      }
      // Forgotten first: once the peer sees the RST, the stream is gone here.
      i->forget(st);
      i->enqueue(Type::WindowUpdate, kFlagRST, st->id, 0);
    });
    std::lock_guard lk(s->mu);
    s->closeTimer = t;
  }
};

// ---- Session ----

std::shared_ptr<Session> Session::client(ConnPtr conn, const Config& cfg) {
  auto impl = std::make_shared<Impl>(std::move(conn), cfg, true);
  impl->start();
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

std::shared_ptr<Session> Session::server(ConnPtr conn, const Config& cfg) {
  auto impl = std::make_shared<Impl>(std::move(conn), cfg, false);
  impl->start();
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

Session::~Session() { close(); }

void Session::close() {
  impl_->end(errSessionShutdown);
  // From one of the session's own threads this joins the others; that one
  // ends by itself.
  impl_->tasks.stopAndJoin();
}

bool Session::isClosed() const { return impl_->dead; }

std::shared_ptr<Done> Session::done() const { return impl_->doneSig; }

std::optional<Error> Session::closeError() const {
  std::lock_guard lk(impl_->mu);
  return impl_->shutdownErr;
}

size_t Session::numStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}

Result<ConnPtr> Session::open() {
  auto& m = *impl_;
  std::shared_ptr<Stream::State> s;
  {
    std::unique_lock lk(m.mu);
    auto until = Clock::now() + m.cfg.streamOpenTimeout;
    if (!m.synCv.wait_until(lk, until, [&] { return m.shutdown || m.synPending < m.cfg.acceptBacklog; }))
      return fail(errTimeout);
    if (m.shutdown) return fail(m.shutdownErr.value_or(errSessionShutdown));
    if (m.remoteGoAway) return fail(errRemoteGoAway);
    if (m.nextID > std::numeric_limits<uint32_t>::max()) return fail(errStreamsExhausted);
    auto id = static_cast<uint32_t>(m.nextID);
    m.nextID += 2;
    s = std::make_shared<Stream::State>(id, true);
    s->synHeld = true;
    m.synPending++;
    m.streams.emplace(id, s);
  }
  std::weak_ptr<Impl> wi = impl_;
  std::weak_ptr<Stream::State> ws = s;
  auto t = Timers::shared().after(m.cfg.streamOpenTimeout, [wi, ws] {
    auto i = wi.lock();
    auto st = ws.lock();
    if (!i || !st) return;
    {
      std::lock_guard lk(st->mu);
      if (st->acked || st->reset || st->dead) return;
    }
    // Closing the connection may block (TLS); keep the timer thread free.
    i->tasks.spawn("mux-timeout", [i] { i->end(errOpenTimeout); });
  });
  {
    std::lock_guard lk(s->mu);
    s->openTimer = t;
  }
  m.enqueue(Type::WindowUpdate, kFlagSYN, s->id, 0);
  return ConnPtr(new Stream(impl_, s));
}

Result<ConnPtr> Session::accept(const Context& ctx) {
  auto& m = *impl_;
  std::weak_ptr<Impl> wi = impl_;
  auto token = ctx.onDone([wi] {
    if (auto i = wi.lock()) {
      std::lock_guard lk(i->mu);
      i->acceptCv.notify_all();
    }
  });
  std::shared_ptr<Stream::State> s;
  {
    std::unique_lock lk(m.mu);
    m.acceptCv.wait(lk, [&] { return m.shutdown || !m.acceptQ.empty() || ctx.done(); });
    if (!m.acceptQ.empty() && !m.shutdown) {
      s = std::move(m.acceptQ.front());
      m.acceptQ.pop_front();
    }
  }
  ctx.removeOnDone(token);
  if (!s) {
    if (m.dead) return fail(m.deadError());
    return fail(ctx.err().error());
  }
  m.enqueue(Type::WindowUpdate, kFlagACK, s->id, 0);
  return ConnPtr(new Stream(impl_, s));
}

Result<Duration> Session::ping() {
  auto& m = *impl_;
  auto w = std::make_shared<PingWait>();
  uint32_t id;
  auto start = Clock::now();
  {
    std::lock_guard lk(m.cmu);
    if (m.stopSend) return fail(m.deadError());
    id = m.nextPing++;
    m.pings.emplace(id, w);
    putHeader(m.ctrl, Type::Ping, kFlagSYN, 0, id);
  }
  m.ccv.notify_one();
  m.startFrameWait();
  bool fired = w->done.waitFor(m.cfg.connectionWriteTimeout);
  m.endFrameWait();
  auto rtt = Clock::now() - start;
  {
    std::lock_guard lk(m.cmu);
    m.pings.erase(id);
  }
  if (!fired) return fail(errTimeout);
  if (!w->answered) return fail(m.deadError());
  return rtt;
}

Status Session::goAway() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shutdown) return fail(impl_->shutdownErr.value_or(errSessionShutdown));
    impl_->localGoAway = true;
  }
  impl_->enqueue(Type::GoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::Normal));
  return ok();
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session::Impl> sess, std::shared_ptr<State> st)
    : sess_(std::move(sess)), st_(std::move(st)) {}

Stream::~Stream() { close(); }

uint32_t Stream::id() const { return st_->id; }
std::string Stream::localAddr() const { return sess_->local; }
std::string Stream::remoteAddr() const { return sess_->remote; }

void Stream::setReadDeadline(Deadline d) {
  {
    std::lock_guard lk(st_->mu);
    st_->readDl = d;
  }
  st_->cv.notify_all();
  sess_->interruptLeader(*st_, d);
}

void Stream::setWriteDeadline(Deadline d) {
  {
    std::lock_guard lk(st_->mu);
    st_->writeDl = d;
  }
  st_->cv.notify_all();
}

Result<size_t> Stream::read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  auto& s = *st_;
  std::unique_lock lk(s.mu);
  size_t done = 0;
  for (;;) {
    if (s.filling) {
      // Our buffer is being written to: wait for that piece even when leaving.
      if (s.closed || s.reset || s.dead || passed(s.readDl)) {
        s.stopFill = true;
        s.cv.wait(lk);
      } else {
        waitUntil(s.cv, lk, s.readDl);
      }
      continue;
    }
    done = std::exchange(s.lentGot, 0);
    s.lent = nullptr;
    if (s.closed) return fail(errClosed);
    if (s.reset) return fail(errStreamReset);
    // Bytes already in buf are the caller's; buffered ones wait for the
    // deadline to move, as in any Conn.
    if (done == 0 && passed(s.readDl)) return fail(errTimeout);
    if (done > 0 || s.buffered > 0) break;
    if (s.remoteFin) return fail(errEOF);
    if (s.dead) return fail(s.sessErr.value_or(errSessionShutdown));
    s.lent = static_cast<char*>(buf);
    s.lentCap = n;
    s.stopFill = false;
    if (sess_->tryLead(s)) {
      lk.unlock();
      sess_->lead(s);
      lk.lock();
      continue;
    }
    waitUntil(s.cv, lk, s.readDl);
    lk.unlock();
    sess_->doneWaiting();
    lk.lock();
  }
  auto* out = static_cast<char*>(buf);
  while (done < n && !s.chunks.empty()) {
    Chunk& c = s.chunks.front();
    size_t k = std::min(n - done, c.size - c.off);
    std::memcpy(out + done, c.data.get() + c.off, k);
    c.off += k;
    done += k;
    s.buffered -= k;
    if (c.off == c.size) s.chunks.pop_front();
  }
  uint32_t delta = sess_->windowDeltaLocked(s);
  lk.unlock();
  if (delta) sess_->sendWindowUpdate(s.id, delta);
  return done;
}

Status Stream::write(const void* buf, size_t n) {
  auto& s = *st_;
  auto* p = static_cast<const char*>(buf);
  // Counted among those waiting for frames while out of window.
  struct FrameWait {
    Session::Impl* sess = nullptr;
    ~FrameWait() {
      if (sess) sess->endFrameWait();
    }
  } frameWait;
  while (n > 0) {
    std::unique_lock lk(s.mu);
    for (;;) {
      if (s.closed || s.localFin) return fail(errClosed);
      if (s.reset) return fail(errStreamReset);
      if (s.dead) return fail(s.sessErr.value_or(errSessionShutdown));
      if (passed(s.writeDl)) return fail(errTimeout);
      if (s.sendWindow > 0) break;
      if (!frameWait.sess) {
        frameWait.sess = sess_.get();
        sess_->startFrameWait();
      }
      waitUntil(s.cv, lk, s.writeDl);
    }
    if (frameWait.sess) std::exchange(frameWait.sess, nullptr)->endFrameWait();
    auto k = static_cast<uint32_t>(std::min<size_t>({n, s.sendWindow, sess_->cfg.maxFramePayload}));
    s.sendWindow -= k;
    s.writing = true;
    Deadline dl = s.writeDl;
    lk.unlock();

    auto st = sess_->writeData(s.id, p, k, dl);

    lk.lock();
    s.writing = false;
    if (!st && st.error().is(errTimeout)) s.sendWindow += k;  // never left
    bool fin = s.localFin && !s.finSent && !s.reset && !s.dead;
    if (fin) s.finSent = true;
    lk.unlock();
    // A close() from another thread during the frame left its FIN to us, so
    // that it follows the data.
    if (fin) sess_->enqueue(Type::WindowUpdate, kFlagFIN, s.id, 0);
    if (!st) return st;
    p += k;
    n -= k;
  }
  return ok();
}

Status Stream::closeWrite() {
  auto& s = *st_;
  bool fin = false, both = false;
  {
    std::lock_guard lk(s.mu);
    if (s.reset) return fail(errStreamReset);
    if (s.localFin) return ok();
    s.localFin = true;
    if (!s.writing && !s.dead) fin = s.finSent = true;
    both = s.remoteFin;
    s.cv.notify_all();
  }
  if (fin) sess_->enqueue(Type::WindowUpdate, kFlagFIN, s.id, 0);
  if (both) sess_->forget(st_);
  return ok();
}

void Stream::close() {
  auto& s = *st_;
  bool fin = false, finished = false;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.chunks.clear();
    s.buffered = 0;
    if (!s.localFin) {
      s.localFin = true;
      if (!s.writing && !s.reset && !s.dead) fin = s.finSent = true;
    }
    finished = s.remoteFin || s.reset || s.dead;
    s.cv.notify_all();
  }
  sess_->interruptLeader(s, Clock::now());
  if (fin) sess_->enqueue(Type::WindowUpdate, kFlagFIN, s.id, 0);
  if (finished)
    sess_->forget(st_);
  else
    sess_->startCloseTimer(st_);
}

void Stream::reset() {
  auto& s = *st_;
  {
    std::lock_guard lk(s.mu);
    if (s.reset || s.dead) return;
    s.reset = true;
    s.chunks.clear();
    s.buffered = 0;
    s.cv.notify_all();
  }
  sess_->interruptLeader(s, Clock::now());
  sess_->forget(st_);
  sess_->enqueue(Type::WindowUpdate, kFlagRST, s.id, 0);
}

}  // namespace qm::mux
