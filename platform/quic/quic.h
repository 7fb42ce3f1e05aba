// QUIC (RFC 9000) over a UDP socket the caller owns, with ngtcp2 and GnuTLS.
//
// A Transport reads the socket on a thread of its own. Datagrams whose first
// byte has either of the two top bits set are QUIC and go to their
// connection by destination connection ID; a QUIC datagram for no connection
// is dropped, except an Initial when a Listener exists and fewer than
// kMaxHandshaking accepted connections are still in their handshake. The
// other datagrams (STUN, probes) wait for readNonQUIC, at most
// kMaxNonQUIC bytes each. writeTo sends any datagram on the same socket.
//
// TLS is TLS 1.3 as for TCP links: the tls::Config's credentials, ALPN list,
// server name, client-certificate demand and peer check. A dial returns once
// the server has confirmed the handshake, so a refusal by the server's peer
// check fails the dial rather than the first stream. The server's
// anti-amplification limit, ngtcp2's congestion control (BBR) and pacing
// are on, and path MTU discovery, which lets packets grow to what the path
// carries (to 64 KiB on loopback).
//
// Streams are bidirectional QUIC streams behind the Conn interface, with
// deadlines. Each buffers what its reader has not taken (up to its flow
// control window) and what its writer gave that the peer has not
// acknowledged (up to kStreamSendBuffer): a slow reader stalls only its own
// stream. Sending takes the ready streams in turn.
//
// Thread safety: every method may be called from any thread. One mutex per
// Transport guards all of its connections; no call holds it across a wait
// except on a condition variable, and the peer check of tls::Config runs
// under it (it must not call back into the Transport).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/io/conn.h"
#include "platform/io/udp.h"
#include "platform/tls/tls.h"

namespace qm::quic {

struct Config {
  Duration handshakeTimeout = 8s;
  Duration maxIdleTimeout = 45s;
  Duration keepAlive = 10s;  // zero: none
  uint64_t maxIncomingStreams = 1000;  // bidirectional, open at once
  uint64_t initialStreamWindow = 1 << 20;
  uint64_t maxStreamWindow = 16 << 20;
  uint64_t initialConnWindow = 2 << 20;
  uint64_t maxConnWindow = 64 << 20;
};

inline constexpr size_t kMaxHandshaking = 64;
inline constexpr size_t kMaxNonQUIC = 1500;
inline constexpr size_t kStreamSendBuffer = 8 << 20;

// The connection went silent for its idle timeout.
extern const Error& errIdleTimeout;
// The handshake did not finish in time.
extern const Error& errHandshakeTimeout;

struct TransportImpl;
struct ConnImpl;

// Counters for tests and logs.
struct Stats {
  uint64_t droppedNoConn = 0;     // QUIC datagrams for no connection
  uint64_t refusedHandshakes = 0; // Initials dropped at the handshake limit
  uint64_t nonQUIC = 0;           // datagrams queued for readNonQUIC
  uint64_t accepted = 0;          // connections whose handshake finished as server
};

class Connection {
public:
  explicit Connection(std::shared_ptr<ConnImpl> c) : c_(std::move(c)) {}
  ~Connection();

  // Opens a bidirectional stream, waiting for the peer's stream credit until
  // ctx ends. The peer learns of it with the first byte (or FIN) written.
  Result<ConnPtr> openStream(const Context& ctx);
  // The peer's next bidirectional stream.
  Result<ConnPtr> acceptStream(const Context& ctx);
  // Sends CONNECTION_CLOSE with an application error code; every stream
  // fails with errClosed from then on. Idempotent.
  void close(uint64_t appCode, std::string_view reason = {});
  // Fires when the connection has ended for any reason.
  std::shared_ptr<qm::Done> done() const;
  // Why it ended; none while it lives.
  std::optional<Error> error() const;

  const tls::ConnectionState& state() const;
  // The RFC 8446 exporter over the finished handshake.
  Result<std::string> exportKeyingMaterial(std::string_view label, std::string_view context, size_t n) const;
  std::string localAddr() const;
  std::string remoteAddr() const;
  SockAddr remote() const;
  bool isClient() const;

private:
  std::shared_ptr<ConnImpl> c_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

class Listener {
public:
  explicit Listener(std::shared_ptr<TransportImpl> t) : t_(std::move(t)) {}
  ~Listener();
  // The next connection whose handshake finished; errClosed once closed.
  Result<ConnectionPtr> accept(const Context& ctx);
  // Stops accepting; connections not yet taken are closed. Idempotent.
  void close();

private:
  std::shared_ptr<TransportImpl> t_;
};

class Transport {
public:
  // Starts reading sock, which must outlive close().
  static Result<std::shared_ptr<Transport>> create(UdpSocket& sock);
  ~Transport();  // close()s

  // Dials to and runs the handshake as client until ctx ends (and within
  // cfg.handshakeTimeout). The peer check's error is the dial's error.
  Result<ConnectionPtr> dial(const SockAddr& to, const tls::Config& tlsCfg, const Config& cfg,
                             const Context& ctx = Context::background());
  // Accepts connections as server; one listener per transport.
  Result<std::shared_ptr<Listener>> listen(const tls::Config& tlsCfg, const Config& cfg);

  // The next datagram that is not QUIC, cut to n bytes; errClosed after close().
  Result<size_t> readNonQUIC(void* buf, size_t n, SockAddr* from, const Context& ctx);
  Status writeTo(const void* p, size_t n, const SockAddr& to);

  // Closes every connection with application error code 0 and the listener,
  // and stops reading. The socket stays open. Idempotent.
  void close();

  UdpSocket& socket() const;
  Stats stats() const;

private:
  explicit Transport(std::shared_ptr<TransportImpl> t) : t_(std::move(t)) {}
  std::shared_ptr<TransportImpl> t_;
};

}  // namespace qm::quic
