// Conn: the one byte-stream interface.
//
// TCP sockets, TLS connections, yamux streams, QUIC streams, relayed streams
// and in-memory pipes all implement it, so TLS and yamux run over any of them.
//
// Thread safety: one reader and one writer may use a Conn at once; close() and
// the deadline setters may be called from any thread and wake blocked calls.
// A deadline applies to calls in progress and later ones; a past deadline makes
// them fail with errTimeout until it is moved. std::nullopt means none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qm {

extern const Error& errTimeout;  // "i/o timeout"
extern const Error& errClosed;   // "use of closed connection"
extern const Error& errEOF;      // "EOF"

using Deadline = std::optional<TimePoint>;

struct ConstBuf {
  const void* data;
  size_t size;
};

class Conn {
public:
  virtual ~Conn() = default;

  // Reads up to n bytes, blocking until at least one is there. End of stream
  // is the error errEOF (never a zero-byte success for n > 0).
  virtual Result<size_t> read(void* buf, size_t n) = 0;
  // Writes all n bytes or fails.
  virtual Status write(const void* buf, size_t n) = 0;
  // Writes the buffers in order, as one write would their concatenation. A
  // transport that can send them together without copying overrides it.
  virtual Status writeGather(const ConstBuf* bufs, size_t count);
  // Closes both directions; wakes blocked calls with errClosed. Idempotent.
  virtual void close() = 0;
  // Ends the writing direction where the transport can (FIN); default closes nothing.
  virtual Status closeWrite() { return ok(); }

  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  // "ip:port" ("[v6]:port" for IPv6), or a descriptive name for pipes.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly n bytes; errEOF if the stream ends first (even mid-way).
Status readFull(Conn& c, void* buf, size_t n);

// A connected in-memory pair for tests and in-process plumbing. Each side
// buffers up to `capacity` bytes written by the other before writes block.
std::pair<ConnPtr, ConnPtr> pipePair(size_t capacity = 1 << 20);

}  // namespace qm
