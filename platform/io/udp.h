// UDP sockets: the one dual-stack socket that carries QUIC, STUN and probes.
//
// The socket is non-blocking; recv() never waits, waitReadable() does (and
// close() wakes it). IPv4 peers of a dual-stack socket are reported as plain
// IPv4 addresses, and plain IPv4 destinations are mapped on send, so callers
// never see the IPv4-mapped IPv6 form.
//
// GSO (one sendmsg carrying many equal datagrams) and GRO (one recvmsg
// returning several datagrams of one sender back to back) are used when the
// kernel has them; recv() then reports the segment size. Without them each
// call moves one datagram, and callers need not care which.
//
// Datagrams are never fragmented: one too big for the route's device fails
// to send, one too big for a link further on is lost.
//
// Thread safety: sends may come from any thread at once; one thread receives.
// close() may be called from any thread and is idempotent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/io/addr.h"
#include "platform/io/conn.h"

namespace qm {

// What one recv() gets: a GRO batch holds several datagrams of segSize bytes
// each (the last may be shorter); without GRO, segSize == len.
inline constexpr size_t kUdpRecvBuffer = 64 << 10;
// The most datagrams one GSO send carries (the kernel's limit).
inline constexpr size_t kUdpMaxSegments = 64;

class UdpSocket {
public:
  // A dual-stack socket on port; else a dual-stack socket on any port; else
  // an IPv4 socket on any port. port 0 means any port from the start.
  static Result<std::unique_ptr<UdpSocket>> listen(int port);
  // A socket bound to exactly "ip:port" (port 0: any), of that IP's family.
  static Result<std::unique_ptr<UdpSocket>> bind(const std::string& hostport);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return local_.port(); }
  // The bound address ("[::]:port" for a dual-stack socket).
  const SockAddr& localAddr() const { return local_; }
  bool dualStack() const { return dual_; }
  bool gso() const { return gso_.load(); }
  bool gro() const { return gro_; }

  // Sends one datagram. ttl > 0 sets the TTL (IPv6: hop limit) of this
  // datagram alone, through ancillary data.
  Status sendTo(const void* p, size_t n, const SockAddr& to, int ttl = 0);
  // Sends n bytes as datagrams of segSize bytes (the last may be shorter),
  // at most kUdpMaxSegments of them, all to one address: one GSO send where
  // the kernel takes it, else one send each.
  Status sendBatch(const void* p, size_t n, size_t segSize, const SockAddr& to);

  struct Packet {
    size_t len = 0;
    size_t segSize = 0;
    SockAddr from;
  };
  // Takes one datagram (or GRO batch) into buf without waiting; none when
  // nothing waits. cap should be kUdpRecvBuffer: a GRO batch longer than cap
  // is cut. errClosed after close().
  Result<std::optional<Packet>> recv(void* buf, size_t cap);
  // Waits until a datagram can be read, the deadline passes (errTimeout) or
  // close() is called (errClosed).
  Status waitReadable(Deadline d);
  void close();

private:
  UdpSocket(int fd, bool dual);
  int fd_;
  int closeFd_;  // eventfd, signalled once by close()
  bool dual_;
  std::atomic<bool> gso_{false};
  bool gro_ = false;
  std::atomic<bool> closed_{false};
  SockAddr local_;
};

// The IPv4 form of an IPv4-mapped IPv6 address (same port); anything else as is.
SockAddr unmapAddr(const SockAddr& a);

}  // namespace qm
