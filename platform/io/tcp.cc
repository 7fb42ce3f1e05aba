/*
 * Implements TCP dialling, listening and the connection type over non-blocking sockets. Each
 * operation tries the system call first and sleeps in poll() only when the kernel reports that it
 * would block. Every such poll also watches an eventfd, which is how another thread's close, a
 * deadline change or the end of a dial's context interrupts the wait. Dialling and accepting both
 * end by handing a raw descriptor to an FdConn. Closing only shuts the socket down and signals;
 * the descriptors stay with their object until it is destroyed.
 */
#include "platform/io/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace qm {
namespace {

// Stands for "no deadline" in the atomic integers, which cannot hold an optional.
constexpr int64_t kNoDeadline = INT64_MAX;

int64_t encode(Deadline d) { return d ? d->time_since_epoch().count() : kNoDeadline; }

// Adds 1 to the eventfd's counter, which makes it readable. The result can be ignored: a write
// refused because the counter is full means it is readable already.
void signalFd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
}
void drainFd(int fd) {
  // One read resets the counter to zero, so several signals sent before it collapse into a single
  // wake-up.
  uint64_t v;
  [[maybe_unused]] auto r = ::read(fd, &v, sizeof v);
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // An empty name stands for a failed lookup, for instance when the peer is already gone.
  if (r != 0) return "";
  return SockAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).str();
}

// Milliseconds until the deadline for poll(); -1 for none, 0 if passed.
int pollTimeout(int64_t dl) {
  if (dl == kNoDeadline) return -1;
  auto now = Clock::now().time_since_epoch().count();
  if (dl <= now) return 0;
  auto ns = dl - now;
  // Rounds up, because 0 is reserved for a passed deadline: 1 ns left gives 1 ms and 2,500,000 ns
  // gives 3 ms. A wait cut to INT_MAX is harmless, since callers loop and compute the rest again.
  auto ms = (ns + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// Must run before bind to have an effect on the address being bound.
Status setReuseAddr(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(errnoError("setsockopt SO_REUSEADDR"));
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(errnoError("setsockopt SO_REUSEPORT"));
  return ok();
}

FdConn::FdConn(int fd)
    : fd_(fd),
      closeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      readWake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writeWake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      readDeadline_(kNoDeadline),
      writeDeadline_(kNoDeadline) {
  int fl = fcntl(fd_.get(), F_GETFL);
  // read and write rely on EAGAIN to reach waitFor; on a blocking socket they would sit in the
  // kernel, where deadlines cannot reach them.
  fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK);
  // Both names are taken once here, so they remain available after the connection has ended.
  local_ = sockName(fd_.get(), false);
  remote_ = sockName(fd_.get(), true);
}

FdConn::~FdConn() { close(); }

void FdConn::close() {
  // closed_ is set before the shutdown, so a recv that returns 0 because of it is reported as
  // errClosed and not as the peer's end of stream. The descriptor itself stays open, so a thread
  // still inside poll or recv cannot hit a reused number.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  signalFd(closeFd_.get());
}

Status FdConn::closeWrite() {
  // Leaves closed_ alone, so reads continue after the peer has been sent the end of the stream.
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return fail(errnoError("shutdown"));
  return ok();
}

void FdConn::setReadDeadline(Deadline d) {
  // The value is stored before the signal. The other way round, a waiter could drain the signal,
  // load the old deadline and sleep on with it.
  readDeadline_.store(encode(d));
  signalFd(readWake_.get());
}

void FdConn::setWriteDeadline(Deadline d) {
  writeDeadline_.store(encode(d));
  signalFd(writeWake_.get());
}

// Sleeps until the socket is ready for events, the connection is closed or the deadline passes.
// Each direction passes its own wakeFd, so a reader cannot consume a signal meant for the writer.
// When poll times out, nothing is set and the next pass finds the deadline passed.
Status FdConn::waitFor(short events, const std::atomic<int64_t>& deadline, int wakeFd) {
  for (;;) {
    if (closed_.load()) return fail(errClosed);
    int to = pollTimeout(deadline.load());
    if (to == 0) return fail(errTimeout);
    pollfd p[3] = {{fd_.get(), events, 0}, {closeFd_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, 3, to);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("poll"));
    }
    // closeFd_ is never drained, so it wakes a blocked reader and a blocked writer both.
    if (p[1].revents) return fail(errClosed);
    if (p[2].revents) {
      drainFd(wakeFd);
      continue;
    }
    // Errors and hang-ups count as ready too; the caller's next recv or send then obtains the
    // actual result.
    if (p[0].revents) return ok();
  }
}

Result<size_t> FdConn::read(void* buf, size_t n) {
  // A recv of zero bytes returns 0, which would be mistaken for the end of the stream below.
  if (n == 0) return size_t{0};
  for (;;) {
    if (closed_.load()) return fail(errClosed);
    // Tested before recv, so an expired deadline fails the read even if data has arrived.
    if (pollTimeout(readDeadline_.load()) == 0) return fail(errTimeout);
    ssize_t r = ::recv(fd_.get(), buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return fail(closed_.load() ? errClosed : errEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return fail(errClosed);
      return fail(errnoError("read"));
    }
    QM_TRY(waitFor(POLLIN, readDeadline_, readWake_.get()));
  }
}

Status FdConn::write(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (closed_.load()) return fail(errClosed);
    if (pollTimeout(writeDeadline_.load()) == 0) return fail(errTimeout);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error where SIGPIPE could end the
    // process. A send may take only part of the data, so the loop continues from there; after a
    // failure, some bytes may already have gone out.
    ssize_t w = ::send(fd_.get(), p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QM_TRY(waitFor(POLLOUT, writeDeadline_, writeWake_.get()));
      continue;
    }
    if (closed_.load()) return fail(errClosed);
    return fail(errnoError("write"));
  }
  return ok();
}

// Makes one connection attempt to one address. The socket belongs to sock until the end, so every
// failing path leaves nothing for the caller to clean up.
static Result<ConnPtr> dialOne(const sockaddr* sa, socklen_t len, const Context& ctx,
                               const DialOptions& opt) {
  Fd sock(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return fail(errnoError("socket"));
  int fd = sock.get();
  auto bail = [&](Error e) -> Result<ConnPtr> { return fail(std::move(e)); };
  if (opt.reuseAddr) {
    if (auto s = setReuseAddr(fd); !s) return bail(s.error());
  }
  if (!opt.localAddr.empty()) {
    auto la = SockAddr::parse(opt.localAddr);
    if (!la) return bail(Error("bad local address " + opt.localAddr, ErrorKind::InvalidInput));
    if (::bind(fd, la->sa(), la->len) != 0) return bail(errnoError("bind " + opt.localAddr));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string target = SockAddr::fromSockaddr(sa, len).str();
  // A non-blocking connect normally reports EINPROGRESS; one that succeeds at once goes through
  // the same poll, which finds the socket writable.
  if (::connect(fd, sa, len) != 0 && errno != EINPROGRESS)
    return bail(errnoError("dial tcp " + target));
  // Wake the poll when ctx ends.
  Fd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return bail(errnoError("eventfd"));
  int wake = wakeFd.get();
  // From here to removeOnDone failures are kept in st and leave by break, because the callback
  // holds the bare descriptor number and must be unregistered before wakeFd goes out of scope.
  auto tok = ctx.onDone([wake] { signalFd(wake); });
  Status st = ok();
  for (;;) {
    if (ctx.done()) {
      // Whatever ended ctx, the error carries errTimeout as its cause.
      st = fail(Error::withCause("dial tcp " + target + ": i/o timeout", errTimeout));
      break;
    }
    int to = -1;
    if (auto d = ctx.deadline()) to = pollTimeout(d->time_since_epoch().count());
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    // If the deadline has passed but ctx is not yet marked done, a 1 ms wait avoids spinning.
    int r = ::poll(p, 2, to == 0 ? 1 : to);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      st = fail(errnoError("poll"));
      break;
    }
    if (p[0].revents) {
      int err = 0;
      socklen_t el = sizeof err;
      // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) st = fail(errnoError("dial tcp " + target, err));
      break;
    }
  }
  ctx.removeOnDone(tok);
  if (!st) return bail(st.error());
  return ConnPtr(new FdConn(sock.release()));
}

Result<ConnPtr> dialTCP(const std::string& hostport, const Context& ctx, const DialOptions& opt) {
  std::string host;
  uint16_t port;
  if (!splitHostPort(hostport, &host, &port)) return fail("dial tcp " + hostport + ": bad address", ErrorKind::InvalidInput);
  // A literal address needs no DNS and is the only one tried.
  if (auto a = SockAddr::fromIPPort(host, port)) return dialOne(a->sa(), a->len, ctx, opt);
  addrinfo hints{};
  // Without a socket type getaddrinfo may list each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gr = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gr != 0) return fail("dial tcp " + hostport + ": " + gai_strerror(gr), ErrorKind::Conn);
  Result<ConnPtr> last = fail("dial tcp " + hostport + ": no addresses", ErrorKind::Conn);
  for (auto* ai = res; ai; ai = ai->ai_next) {
    last = dialOne(ai->ai_addr, ai->ai_addrlen, ctx, opt);
    // Stops at the first success, or when ctx is done, as further attempts would fail at once.
    // Otherwise the error of the last address tried is returned.
    if (last || ctx.done()) break;
  }
  freeaddrinfo(res);
  return last;
}

Result<ConnPtr> dialTCP(const std::string& hostport, Duration timeout, const DialOptions& opt) {
  // One budget covers the name lookup and all addresses: with 5 s and three answers, the attempts
  // share the 5 s. Cancelling afterwards does not affect the connection, which keeps no reference
  // to the context.
  auto ctx = Context::background().withTimeout(timeout);
  auto r = dialTCP(hostport, ctx, opt);
  ctx.cancel();
  return r;
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(const std::string& host, uint16_t port,
                                                         bool reuseAddr) {
  std::optional<SockAddr> a;
  if (host.empty()) {
    a = SockAddr::fromIPPort("::", port);
  } else {
    a = SockAddr::fromIPPort(host, port);
  }
  if (!a) return fail("listen tcp " + joinHostPort(host, port) + ": bad address", ErrorKind::InvalidInput);
  Fd sock(::socket(a->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock && host.empty()) {
    // No IPv6 on this machine: fall back to IPv4 any.
    a = SockAddr::fromIPPort("0.0.0.0", port);
    sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!sock) return fail(errnoError("socket"));
  int fd = sock.get();
  if (a->family() == AF_INET6) {
    int zero = 0;
    // Lets an IPv6 socket bound to "::" take IPv4 clients as well, so one listener serves both.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  int one = 1;
  // Set regardless of reuseAddr, so a restarted program can bind again while old connections are
  // in TIME_WAIT. The flag adds SO_REUSEPORT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string what = "listen tcp " + joinHostPort(host, port);
  if (reuseAddr) {
    if (auto st = setReuseAddr(fd); !st) return fail(Error::wrap(what, st.error()));
  }
  if (::bind(fd, a->sa(), a->len) != 0 || ::listen(fd, 512) != 0) return fail(errnoError(what));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the kernel for the bound address, since with port 0 only the kernel knows which port it
  // chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  Fd cfd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cfd) return fail(errnoError("eventfd"));
  return std::unique_ptr<TcpListener>(
      new TcpListener(std::move(sock), std::move(cfd), SockAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)));
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  signalFd(closeFd_.get());
}

Result<ConnPtr> TcpListener::accept() {
  for (;;) {
    if (closed_.load()) return fail(errClosed);
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return ConnPtr(new FdConn(c));
    }
    // ECONNABORTED means that a client left before it was accepted, which says nothing about the
    // listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // The waiting connection keeps the listening socket readable, so only closeFd_ is polled here;
    // a close still ends the pause at once.
    if (errno == EMFILE || errno == ENFILE) {
      // Out of descriptors: back off briefly instead of spinning.
      pollfd p{closeFd_.get(), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // The shutdown in close() can make accept4 itself fail, and callers should then see
      // errClosed.
      if (closed_.load()) return fail(errClosed);
      return fail(errnoError("accept"));
    }
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {closeFd_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return fail(errnoError("poll"));
    if (p[1].revents) return fail(errClosed);
  }
}

}  // namespace qm
