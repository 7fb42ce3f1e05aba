// WebSocket client over libcurl (CONNECT_ONLY 2), and the same socket as a
// Conn of binary messages.
//
// libcurl does the upgrade (and TLS); frames are built and parsed here over
// curl_easy_send and curl_easy_recv: libcurl's own encoder masks byte by byte
// and its decoder copies twice, which capped the throughput of a relayed link.
//
// One I/O thread per WebSocket owns the curl handle after the upgrade: it
// polls the socket and an eventfd, receives without blocking into a bounded
// queue of whole messages, answers pings and close frames, and sends the
// frames writers build and queue. So the handle is never used by two
// threads, a reader never delays a writer, and writers on several threads
// send whole messages in turn (never interleaved).
//
// Thread safety: one reader at a time (readMessage or read), any number of
// writers; close, closeWith, abort and the deadline setters from any thread,
// never blocking. A write deadline that passes while a message is half sent
// breaks the connection (the frame cannot be taken back).
//
// As a Conn: write sends binary messages, read returns their bytes in order.
// A zero-length binary message ends the sender's direction (closeWrite), so a
// relay that forwards binary messages unchanged carries half-closes too. A
// text message is an error for read. close sends the close frame 1000.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/io/conn.h"

namespace qm::http {

enum class MsgType : uint8_t { Text, Binary };

struct WsMessage {
  MsgType type = MsgType::Text;
  std::string data;
};

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseTooBig = 1009;

// An incoming message went past the read limit; the connection is closed
// with 1009.
extern const Error& errMessageTooBig;

struct WsOptions {
  Duration dialLimit = 20s;     // the upgrade, on top of the caller's context
  size_t maxMessage = 1 << 20;  // incoming message limit, checked as frames arrive
};

// One whole client frame (FIN set, masked with a fresh key from the kernel)
// into f, reusing its capacity: fresh megabyte buffers cost page faults per
// frame.
void clientFrameInto(std::string& f, uint8_t op, const char* p, size_t n);

class WebSocket final : public Conn {
public:
  // Opens url ("ws://" or "wss://"). When the server answers the upgrade
  // with another status, *status (if given) receives it and the error reads
  // "websocket: upgrade refused: 403 Forbidden"; otherwise *status is 0.
  static Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, const std::string& url,
                                                 const WsOptions& opt = {}, int* status = nullptr);
  ~WebSocket() override;

  void setReadLimit(size_t n) { limit_.store(n); }

  // The next whole message. After the peer's close frame: errEOF (wrapped,
  // "websocket: closed by peer (1000)"), once queued messages are read.
  Result<WsMessage> readMessage();
  // Queues one message and waits until it is sent, or until dl (or the write
  // deadline, whichever is earlier) passes.
  Status writeMessage(MsgType t, std::string_view data, Deadline dl = std::nullopt);

  // Sends what write() queued and then the close frame with code (best
  // effort, within a short grace), then drops the connection. Returns at once.
  void closeWith(int code, std::string_view reason = {});
  // Drops the connection without a close frame.
  void abort();
  // The peer's close code; 0 until its close frame arrived, 1005 for a
  // close frame without one.
  int peerCloseCode() const { return peerCode_.load(); }

  // Conn of binary messages. write() returns once its frames are queued
  // (it waits only while 2 MiB are queued already); a frame that fails later
  // fails the writes after it.
  Result<size_t> read(void* buf, size_t n) override;
  Status write(const void* buf, size_t n) override;
  void close() override { closeWith(kCloseNormal); }
  Status closeWrite() override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

private:
  struct Out;
  WebSocket() = default;
  void ioLoop();
  void wake();
  Status pumpSends(bool& blocked);
  Status pumpRecv();  // through libcurl's decoder, until the handover to pumpRaw
  Status pumpRaw();   // frames read here
  Result<bool> recvInto(char* buf, size_t n, size_t& got);  // false: nothing to read now
  Status controlFrame(uint8_t op);
  Status frameDone();
  Status admit(uint64_t n);
  void messageDone();
  bool readerFull();
  // Hands buf from off to the connection as far as it takes it; true once
  // all of it went.
  Result<bool> sendSome(const std::string& buf, size_t& off);
  void finish(const Error& inErr, const Error& outErr);
  Status enqueue(std::vector<std::shared_ptr<Out>> msgs, Deadline dl);
  // Queues msgs for the I/O thread (waking it if it sleeps) and unlocks lk.
  void handOver(std::unique_lock<std::mutex>& lk, const std::vector<std::shared_ptr<Out>>& msgs);

  void* h_ = nullptr;  // CURL*, used by the I/O thread alone after dial
  void* m_ = nullptr;  // CURLM* holding h_'s connection
  int fd_ = -1;
  int wake_ = -1;
  std::string local_, remote_;
  std::atomic<size_t> limit_{1 << 20};
  std::atomic<int> peerCode_{0};
  std::thread io_;

  // The I/O thread's own state.
  std::string cur_;          // message being assembled
  bool inMsg_ = false;
  MsgType curType_ = MsgType::Text;
  std::string ctl_;          // control frame payload being assembled
  std::string ctlWire_;      // control frame going out, from ctlOff_
  size_t ctlOff_ = 0;
  bool closeSent_ = false;
  bool discard_ = false;     // closing: incoming data is dropped, until drainUntil_
  TimePoint drainUntil_{};
  // libcurl decodes the frames that came with the upgrade and those after,
  // until it has handed out part of a payload and holds nothing unread; then
  // raw_ is set and the rest of the stream is read here (libcurl keeps no
  // raw bytes we could otherwise reach).
  int lastFlags_ = 0;        // its last frame piece
  uint64_t lastLeft_ = 0;
  bool raw_ = false;
  uint8_t op_ = 0;           // current frame: 0 for data, else the control opcode
  bool fin_ = false;
  uint64_t left_ = 0;        // its payload bytes still to come
  bool lastBig_ = false;     // the last data frame was big
  std::unique_ptr<char[]> rb_;
  size_t rpos_ = 0, rlen_ = 0;
  bool midMessage_ = false;  // a data frame is partly on the wire

  mutable std::mutex mu_;
  std::condition_variable inCv_, outCv_;
  // Guarded by mu_.
  std::deque<WsMessage> in_;
  size_t inBytes_ = 0;
  std::optional<Error> inErr_;   // what reads see once in_ is empty
  std::deque<std::shared_ptr<Out>> out_;
  size_t outBytes_ = 0;          // in out_, not yet sent
  std::vector<std::string> spare_;  // sent frames' buffers, for reuse
  std::vector<std::string> inSpare_;  // read messages' buffers, for the next ones
  size_t spareBytes_ = 0, inSpareBytes_ = 0;  // their capacities
  bool ioIdle_ = false;          // the I/O thread sleeps in poll: a write wakes it
  std::optional<Error> outErr_;  // what writes see
  bool closed_ = false;          // close/abort called here
  int closeCode_ = 0;            // close frame to send, 0: none
  bool ending_ = false;          // the I/O thread is to stop
  std::string pong_;             // ping payload to answer
  bool pongDue_ = false;
  Deadline readDl_, writeDl_;
  // Conn reads.
  std::string rbuf_;
  size_t roff_ = 0;
  bool rEOF_ = false;
  bool wClosed_ = false;
};

}  // namespace qm::http
