// Relayed byte streams: the pieces that carry a link through a third party.
//
// A relay only copies bytes; the two devices run their own TLS handshake and
// multiplexer through it (relayHandshake). A peer relay joins two streams of
// its own links with splice; the mesh service's relay rooms are WebSockets
// whose binary messages carry the stream (dialRoom).
//
// Thread safety: bufConn is a Conn (one reader, one writer, close and the
// deadlines from any thread). splice blocks its caller until both directions
// have ended. dialRoom and relayHandshake block for the network and take a
// Context that cuts them short.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/connect/identity.h"
#include "core/connect/link.h"
#include "platform/base/context.h"
#include "platform/io/conn.h"

namespace qm {

// Each direction of a splice copies through a buffer of this size.
inline constexpr size_t kSpliceBuf = 32u << 10;
// The largest relay room message accepted; our own writes stay far below it.
inline constexpr size_t kRoomMessageLimit = 2u << 20;
inline constexpr Duration kRoomLimit = 20s;

// "the relay didn't pair the devices": the room's first message was not the text "ready".
extern const Error& errRelayNotPaired;

// A stream together with the bytes its previous reader had buffered: reads
// return those first, then go to the stream. Everything else goes to the
// stream. The stream is shared so a canceller can close it while a
// handshake owns the bufConn.
class bufConn final : public Conn {
public:
  bufConn(std::shared_ptr<Conn> stream, std::string buffered = {})
      : s_(std::move(stream)), pre_(std::move(buffered)) {}

  Result<size_t> read(void* buf, size_t n) override;
  Status write(const void* buf, size_t n) override { return s_->write(buf, n); }
  Status writeGather(const ConstBuf* bufs, size_t count) override { return s_->writeGather(bufs, count); }
  void close() override { s_->close(); }
  Status closeWrite() override { return s_->closeWrite(); }
  void setReadDeadline(Deadline d) override { s_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { s_->setWriteDeadline(d); }
  std::string localAddr() const override { return s_->localAddr(); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }

private:
  std::shared_ptr<Conn> s_;
  std::string pre_;
  size_t off_ = 0;
};

// Closes a stream when ctx ends, for as long as this object lives. The
// stream is shared so that a close racing with its owner's teardown stays
// valid.
class closeOnDone {
public:
  closeOnDone(const Context& ctx, std::shared_ptr<Conn> c);
  ~closeOnDone();
  closeOnDone(const closeOnDone&) = delete;
  closeOnDone& operator=(const closeOnDone&) = delete;

private:
  struct Cut;
  Context ctx_;
  std::shared_ptr<Cut> cut_;
  uint64_t token_ = 0;
};

// Copies bytes both ways until either direction ends (end of stream or an
// error), then closes both streams, once; returns when both copies have
// stopped. One extra thread copies b to a, the caller copies a to b.
void splice(Conn& a, Conn& b);

// The relay room URL for the mesh service base: trailing slashes dropped,
// "http" -> "ws", "https" -> "wss" (other schemes stay), path "/v1/relay",
// query room then t, form-encoded.
std::string relayURL(std::string_view base, std::string_view room, std::string_view token);

// Joins a relay room: the WebSocket opens and says "ready" within `limit`
// (and ctx). Anything other than the text "ready" first closes it with 1008
// and fails with errRelayNotPaired. Incoming messages are limited to
// kRoomMessageLimit. Error texts never contain the token.
Result<ConnPtr> dialRoom(const Context& ctx, std::string_view base, const std::string& room,
                         const std::string& token, Duration limit = kRoomLimit);

// secureMux over a relayed stream (path "relay" via `via`, net "relay"), cut
// short when ctx ends: the stream is closed then. `buffered` are bytes already
// read from the stream by its previous reader.
Result<std::shared_ptr<muxLink>> relayHandshake(const Identity& id, const TrustFunc& trust,
                                                std::shared_ptr<Conn> stream, std::string buffered,
                                                bool initiator, const std::string& expect,
                                                const std::string& via, const Context& ctx,
                                                Duration limit = kLinkHandshakeTimeout);

}  // namespace qm
