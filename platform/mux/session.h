// A yamux session: many independent byte streams over one Conn.
//
// Speaks the yamux framing of version 0 (see frame.h) so that it talks to any
// other yamux implementation. The client numbers its streams odd, the server
// even. One reader thread per session demultiplexes frames: into the buffer
// of a stream's reader when one is waiting, else into per-stream buffers that
// never hold more than the window the stream granted, so a stream whose reader
// stops only stalls its own sender. Writers queue their data frames and take
// turns; each frame goes out as its header and the caller's bytes, uncopied.
// Control frames (window updates, acknowledgements, pings) go through a small
// queue written ahead of the next frames, or by the session's send thread, so
// the reader thread never blocks on the connection.
//
// The session ends when close() is called, the connection breaks, a write
// takes longer than the write timeout, a keep-alive ping goes unanswered, an
// opened stream is not acknowledged within the open timeout, or the peer sends
// a malformed frame (answered with Go Away "protocol error"). done() fires then,
// and every stream's pending and later calls fail.
//
// Thread safety: all Session methods may be called from any thread. Streams
// are Conns: one reader and one writer at a time; close() and deadlines from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/io/conn.h"
#include "platform/mux/frame.h"

namespace qm::mux {

extern const Error& errSessionShutdown;   // "session shutdown"
extern const Error& errProtocol;          // "yamux protocol error"
extern const Error& errRemoteGoAway;      // "remote end is not accepting connections"
extern const Error& errStreamReset;       // "stream reset"
extern const Error& errStreamsExhausted;  // "streams exhausted"
extern const Error& errKeepAliveTimeout;  // "keepalive timeout"
extern const Error& errOpenTimeout;       // "stream open timed out"

struct Config {
  // Streams the peer may have opened that we have not accepted yet; more are reset.
  // Also the number of our own opens that may wait for the peer's acknowledgement.
  uint32_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  Duration keepAliveInterval = 30s;
  // Bound on every write to the connection, and on a ping's answer.
  Duration connectionWriteTimeout = 10s;
  // A stream's receive window starts at kInitialStreamWindow and grows up to this.
  uint32_t maxStreamWindowSize = kInitialStreamWindow;
  // An opened stream not acknowledged by then ends the session.
  Duration streamOpenTimeout = 75s;
  // After our FIN, how long we wait for the peer's before resetting the stream.
  Duration streamCloseTimeout = 5min;
  // The largest Data payload we send in one frame (the peer's window bounds it
  // too). Large frames cut the work per byte; they hold the connection longer.
  uint32_t maxFramePayload = 256 * 1024;
};

class Stream;

class Session {
public:
  // Starts a session over conn, taking ownership of it.
  static std::shared_ptr<Session> client(ConnPtr conn, const Config& cfg);
  static std::shared_ptr<Session> server(ConnPtr conn, const Config& cfg);
  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream. Returns at once without waiting for the peer's answer
  // (data may be written right away); waits only while acceptBacklog opens are
  // unanswered, up to the open timeout.
  Result<ConnPtr> open();
  // Waits for the peer's next stream until the session ends or ctx is done.
  Result<ConnPtr> accept(const Context& ctx = Context::background());
  // Sends a ping and returns the round-trip time; errTimeout after the write timeout.
  Result<Duration> ping();
  // Tells the peer we accept no more streams; existing ones continue.
  Status goAway();
  // Ends the session: closes the connection and every stream. Idempotent.
  void close();

  bool isClosed() const;
  // Fires once when the session has ended, for any reason.
  std::shared_ptr<Done> done() const;
  // Why the session ended; std::nullopt while it runs.
  std::optional<Error> closeError() const;
  // Streams still known to the session (open, or half-closed).
  size_t numStreams() const;

  struct Impl;

private:
  explicit Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

using SessionPtr = std::shared_ptr<Session>;

// The Conn of one stream. Obtained from open()/accept() as a ConnPtr; a caller
// may downcast to reach reset() and id().
class Stream : public Conn {
public:
  struct State;
  Stream(std::shared_ptr<Session::Impl> sess, std::shared_ptr<State> st);
  // Closes the stream (see close()).
  ~Stream() override;

  // Reads buffered data; errEOF after the peer's FIN, errStreamReset after a
  // reset, errClosed after our close(), the session's error after it ended.
  // A read whose buffer is being filled by a frame that is still arriving
  // returns when that piece of the frame is in, even past its deadline.
  Result<size_t> read(void* buf, size_t n) override;
  // Sends all n bytes as the peer's window allows.
  Status write(const void* buf, size_t n) override;
  // Sends FIN (what we wrote is still delivered) and stops our reads. The
  // stream is forgotten once the peer's FIN arrives, or reset after the close
  // timeout.
  void close() override;
  // Sends FIN; reading goes on until the peer's FIN.
  Status closeWrite() override;
  // Aborts both directions at both ends (RST).
  void reset();

  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  uint32_t id() const;

private:
  std::shared_ptr<Session::Impl> sess_;
  std::shared_ptr<State> st_;
};

}  // namespace qm::mux
