#include "platform/io/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qm {
namespace {

// Big enough for a burst of full-size QUIC flights; the kernel caps it at
// its rmem_max/wmem_max.
constexpr int kSockBuf = 4 << 20;

std::optional<SockAddr> boundAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return SockAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// A bound non-blocking socket of family fam on port (0: any), or -1 with errno.
int openBound(int fam, const sockaddr* sa, socklen_t len, bool v6only) {
  int fd = socket(fam, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (fam == AF_INET6) {
    int v = v6only ? 1 : 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v) != 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  }
  if (::bind(fd, sa, len) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int openDual(uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  return openBound(AF_INET6, reinterpret_cast<sockaddr*>(&a), sizeof a, false);
}

int openV4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return openBound(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a, false);
}

// The address to hand to sendmsg on this socket: IPv4 destinations of a
// dual-stack socket in mapped form.
SockAddr destFor(const SockAddr& to, bool dual) {
  if (!dual || to.family() != AF_INET) return to;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&to.ss);
  SockAddr m;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&m.ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  m.len = sizeof(sockaddr_in6);
  return m;
}

bool isMappedV4(const SockAddr& a) {
  if (a.family() != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
}

}  // namespace

SockAddr unmapAddr(const SockAddr& a) {
  if (!isMappedV4(a)) return a;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  SockAddr r;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&r.ss);
  v4->sin_family = AF_INET;
  v4->sin_port = v6->sin6_port;
  std::memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
  r.len = sizeof(sockaddr_in);
  return r;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::listen(int port) {
  if (port < 0 || port > 65535) return fail("udp: bad port " + std::to_string(port), ErrorKind::InvalidInput);
  int fd = openDual(static_cast<uint16_t>(port));
  bool dual = fd >= 0;
  if (fd < 0 && port != 0) {
    fd = openDual(0);
    dual = fd >= 0;
  }
  if (fd < 0) fd = openV4(0);
  if (fd < 0) return fail(errnoError("udp listen"));
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, dual));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const std::string& hostport) {
  auto a = SockAddr::parse(hostport);
  if (!a) return fail("udp: bad address " + hostport, ErrorKind::InvalidInput);
  int fd = openBound(a->family(), a->sa(), a->len, true);
  if (fd < 0) return fail(errnoError("udp bind " + hostport));
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, false));
}

UdpSocket::UdpSocket(int fd, bool dual) : fd_(fd), closeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), dual_(dual) {
  if (auto a = boundAddr(fd_)) local_ = *a;
  int sz = kSockBuf;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  // Probing with a zero segment size tells whether the kernel knows GSO
  // without fixing a size for plain sends.
  int zero = 0;
  gso_ = setsockopt(fd_, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
  int one = 1;
  gro_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Never fragment: a datagram too big for the path is lost whole, which is
  // what QUIC's path MTU probes rely on. PROBE rather than DO ignores path
  // MTUs learnt from ICMP, which anyone on the path can forge; the device's
  // MTU still bounds every send (EMSGSIZE). A dual-stack socket sends IPv4
  // through the IPv4 option.
  int v4 = IP_PMTUDISC_PROBE, v6 = IPV6_PMTUDISC_PROBE;
  if (local_.family() != AF_INET6 || dual_) setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
  if (local_.family() == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
}

UdpSocket::~UdpSocket() {
  close();
  ::close(fd_);
  if (closeFd_ >= 0) ::close(closeFd_);
}

void UdpSocket::close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(closeFd_, &one, sizeof one);
}

Status UdpSocket::sendTo(const void* p, size_t n, const SockAddr& to, int ttl) {
  if (closed_) return fail(errClosed);
  SockAddr dst = destFor(to, dual_);
  iovec iov{const_cast<void*>(p), n};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(dst.sa());
  msg.msg_namelen = dst.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  if (ttl > 0) {
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    // A mapped IPv4 destination goes out through the IPv4 stack, which reads
    // only IPv4-level ancillary data.
    bool v6 = dst.family() == AF_INET6 && !isMappedV4(dst);
    c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = v6 ? IPV6_HOPLIMIT : IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
  }
  for (;;) {
    ssize_t r = sendmsg(fd_, &msg, 0);
    if (r >= 0) return ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The send buffer is full: wait for room briefly rather than drop.
      pollfd pf{fd_, POLLOUT, 0};
      if (poll(&pf, 1, 100) > 0) continue;
    }
    return fail(errnoError("udp send to " + to.str()));
  }
}

Status UdpSocket::sendBatch(const void* p, size_t n, size_t segSize, const SockAddr& to) {
  if (segSize == 0) return fail("udp: zero segment size", ErrorKind::InvalidInput);
  if (n <= segSize || !gso_) {
    const char* b = static_cast<const char*>(p);
    for (size_t off = 0; off < n; off += segSize) QM_TRY(sendTo(b + off, std::min(segSize, n - off), to));
    return ok();
  }
  if (closed_) return fail(errClosed);
  SockAddr dst = destFor(to, dual_);
  iovec iov{const_cast<void*>(p), n};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(dst.sa());
  msg.msg_namelen = dst.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t seg = static_cast<uint16_t>(segSize);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  for (;;) {
    ssize_t r = sendmsg(fd_, &msg, 0);
    if (r >= 0) return ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pf{fd_, POLLOUT, 0};
      if (poll(&pf, 1, 100) > 0) continue;
    }
    // EIO: the route's device cannot segment (no checksum offload); send
    // the datagrams one by one from now on. EINVAL also comes when the
    // segments exceed the device's MTU: then one datagram alone fails too
    // (EMSGSIZE), and GSO stays on.
    if (errno == EIO || errno == EINVAL) {
      QM_TRY(sendTo(p, segSize, to));
      gso_ = false;
      const char* b = static_cast<const char*>(p);
      for (size_t off = segSize; off < n; off += segSize) QM_TRY(sendTo(b + off, std::min(segSize, n - off), to));
      return ok();
    }
    return fail(errnoError("udp send to " + to.str()));
  }
}

Result<std::optional<UdpSocket::Packet>> UdpSocket::recv(void* buf, size_t cap) {
  if (closed_) return fail(errClosed);
  sockaddr_storage ss{};
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof ss;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  for (;;) {
    ssize_t r = recvmsg(fd_, &msg, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Packet>();
      // An ICMP error reported for an earlier send says nothing about this
      // socket: report no datagram and let the caller read on.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return fail(errnoError("udp receive"));
    }
    Packet pk;
    pk.len = static_cast<size_t>(r);
    pk.segSize = pk.len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) pk.segSize = static_cast<size_t>(seg);
      }
    }
    pk.from = unmapAddr(SockAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen));
    return std::optional<Packet>(pk);
  }
}

Status UdpSocket::waitReadable(Deadline d) {
  for (;;) {
    if (closed_) return fail(errClosed);
    int timeout = -1;
    if (d) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
      if (left <= 0) return fail(errTimeout);
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd pf[2] = {{fd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
    int r = poll(pf, 2, timeout);
    if (r < 0 && errno != EINTR) return fail(errnoError("udp poll"));
    if (closed_) return fail(errClosed);
    if (r > 0 && (pf[0].revents & (POLLIN | POLLERR))) return ok();
  }
}

}  // namespace qm
