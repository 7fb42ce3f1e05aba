/*
 * Finds the account's other devices on the local network and links with them over TCP. The sender
 * loop broadcasts this device's ID, listening port and account tag; the receiver loop filters what
 * others send, records the sender's address and may start a dial. Accepted and dialled connections
 * both go through handshake() and end in the mediator's addLink. mu_ guards the sightings and dial
 * times, while handshakes and dials run as tasks that close() cancels and joins.
 */
#include "core/connect/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"
#include "platform/crypto/crypto.h"
#include "platform/io/addr.h"

namespace qm {

namespace {

// Chosen once for this program; every device must use the same bytes.
constexpr std::string_view kAccountTagPrefix = "qmp.acct";
static_assert(kAccountTagPrefix.size() == 8);

bool lanIP(const std::string& ip) { return isLAN(ip); }

// secureMux over c, cut short when ctx ends: the socket is shut down through
// a duplicate descriptor, which stays valid whoever owns c by then.
Result<std::shared_ptr<muxLink>> handshake(LanMediator& med, ConnPtr c, bool initiator,
                                           const std::string& expect, const Context& ctx) {
  // Shared by this call and the callback, whichever ends last; the mutex keeps the callback from
  // shutting down a descriptor that is being closed.
  struct Cut {
    std::mutex mu;
    Fd fd;
  };
  auto cut = std::make_shared<Cut>();
  // A duplicate refers to the same socket, so shutdown through it ends the connection's blocking
  // reads and writes. A connection that is not an FdConn leaves the descriptor empty, and the
  // callback then does nothing.
  if (auto* f = dynamic_cast<FdConn*>(c.get())) cut->fd.reset(::dup(f->fd()));
  uint64_t token = ctx.onDone([cut] {
    std::lock_guard lk(cut->mu);
    if (cut->fd) ::shutdown(cut->fd.get(), SHUT_RDWR);
  });
  // Taken now because c is moved into secureMux below.
  Path p = pathFor("tcp", c->remoteAddr());
  auto link = secureMux(med.identity(), med.trustFunc(), std::move(c), initiator, expect, p.Kind, p.Via,
                        p.Addr, p.Net);
  ctx.removeOnDone(token);
  // Emptying the descriptor under the lock means that a callback running late finds nothing to
  // shut down and leaves the finished link alone.
  std::lock_guard lk(cut->mu);
  cut->fd.reset();
  return link;
}

}  // namespace

// --- beacons ----------------------------------------------------------------

std::string lanBeacon::encode() const {
  OJson j;
  j["m"] = m;
  j["d"] = d;
  j["p"] = p;
  j["a"] = a;
  return j.dump();
}

std::optional<lanBeacon> lanBeacon::decode(std::string_view datagram) {
  auto j = parseJson(datagram);
  if (!j || !j->is_object()) return std::nullopt;
  lanBeacon b;
  // A datagram of the wrong shape is not ours: dropped whole.
  for (auto st : {jread(*j, "m", b.m, "beacon"), jread(*j, "d", b.d, "beacon"), jread(*j, "a", b.a, "beacon"),
                  jread(*j, "p", b.p, "beacon")})
    if (!st) return std::nullopt;
  return b;
}

std::string accountTag(std::string_view accountID) {
  std::string in(kAccountTagPrefix);
  in.append(accountID);
  auto d = crypto::sha256(in);
  // Six bytes of the digest give a tag of 12 hex digits, which receivers compare with their own.
  return crypto::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 6));
}

std::vector<std::string> broadcastTargets(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) {
    auto ip = ipv4Bytes(n.IP);
    if (ip.empty() || ip[0] == 127) continue;
    std::string text = ipString(ip);
    if (!lanIP(text)) continue;
    if (n.Mask.size() != 4 && n.Mask.size() != 16) continue;
    // A 16-byte mask carries its IPv4 part in the last four bytes, at offset 12; for a 4-byte mask
    // the offset is 0.
    const uint8_t* mask = n.Mask.data() + (n.Mask.size() - 4);
    std::vector<uint8_t> t(4);
    for (int i = 0; i < 4; i++) t[i] = ip[i] | static_cast<uint8_t>(~mask[i]);
    std::string target = ipString(t);
    if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  }
  return out;
}

std::vector<std::string> broadcastTargets() {
  auto nets = interfaceAddrs();
  if (!nets) return {};
  return broadcastTargets(*nets);
}

// --- dialling -----------------------------------------------------------------

Status LanMediator::dialTCP(const std::string& address, const std::string& expect, Duration timeout,
                            const Context& ctx) {
  return dialLinkTCP(*this, address, expect, timeout, ctx);
}

Status dialLinkTCP(LanMediator& med, const std::string& address, const std::string& expect,
                   Duration timeout, const Context& ctx) {
  // The timeout bounds the TCP connect only; the handshake after it runs under the caller's ctx.
  auto c = qm::dialTCP(address, ctx.withTimeout(timeout));
  if (!c) return fail(c.error());
  auto link = handshake(med, std::move(*c), true, expect, ctx);
  if (!link) return fail(link.error());
  med.addLink(std::move(*link));
  return ok();
}

// --- the layer ----------------------------------------------------------------

lanNet::lanNet(LanMediator& e, LanOptions opt)
    : e_(e), opt_(std::move(opt)), stopCtx_(Context::background().withCancel()) {}

lanNet::~lanNet() { close(); }

Result<std::unique_ptr<lanNet>> startLAN(LanMediator& e, const LanOptions& opt) {
  std::unique_ptr<lanNet> n(new lanNet(e, opt));
  std::string host = opt.LANHost;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int want = opt.LANPort == 0 ? kDefaultLANPort : opt.LANPort;
  if (opt.AnyPorts) want = 0;
  // Starts out as a failure so that a port out of range takes the same fallback as a port already
  // in use: any free port. That works for peers because beacons carry the port actually bound.
  Result<std::unique_ptr<TcpListener>> ln = fail("bad port");
  if (want >= 0 && want <= 65535) ln = TcpListener::listen(host, static_cast<uint16_t>(want));
  if (!ln) ln = TcpListener::listen(host, 0);
  if (!ln) return fail(Error::wrap("cannot open a network port", ln.error()));
  n->ln_ = std::move(*ln);
  n->port_ = n->ln_->port();
  // The threads keep a plain pointer: the object stays at its heap address when the unique_ptr is
  // returned, and the destructor joins them before it goes away.
  n->loops_.push_back(spawn("lan-accept", [p = n.get()] { p->acceptLoop(); }));

  n->beaconPort_ = opt.BeaconPort == 0 ? kDefaultBeaconPort : opt.BeaconPort;
  if (opt.BeaconPort < 0 || opt.NoLANBeacons) return n;
  auto openBeacons = [&]() -> Result<Fd> {
    if (n->beaconPort_ > 65535) return fail("bad beacon port", ErrorKind::InvalidInput);
    // Non-blocking, so that a recvfrom with nothing to read returns to the loop, where the stop
    // signal is seen.
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return fail(errnoError("socket"));
    int fd = sock.get();
    auto bail = [](Error err) -> Result<Fd> { return fail(std::move(err)); };
    if (auto s = reuseAddr(fd); !s) return bail(s.error());
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
      return bail(errnoError("setsockopt SO_BROADCAST"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(n->beaconPort_));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return bail(errnoError(fmt::format("listen udp4 0.0.0.0:{}", n->beaconPort_)));
    return sock;
  };
  auto fd = openBeacons();
  Fd wake(fd ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  if (!fd || !wake) {
    // Peers are still found through the mesh service and known addresses.
    log::info("LAN beacons unavailable: {}", fd ? errnoError("eventfd").message() : fd.error().message());
    return n;
  }
  // Both descriptors are in place before the threads start, since the loops read them without a
  // lock.
  n->udp_ = std::move(*fd);
  n->udpWake_ = std::move(wake);
  n->loops_.push_back(spawn("lan-beacon-tx", [p = n.get()] { p->senderLoop(); }));
  n->loops_.push_back(spawn("lan-beacon-rx", [p = n.get()] { p->receiverLoop(); }));
  return n;
}

void lanNet::close() {
  // The order matters. stop_ fires first, so that a loop woken by the closed listener or the
  // eventfd sees it and returns. The loops are joined before the tasks because they are what
  // spawns them, and the UDP descriptors are closed only once no loop can use them. A second
  // caller waits until the first has finished.
  std::call_once(closeOnce_, [this] {
    stop_.fire();
    stopCtx_.cancel();  // cuts short dials and handshakes in progress
    if (ln_) ln_->close();
    if (udpWake_) {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(udpWake_.get(), &one, sizeof one);
    }
    for (auto& t : loops_)
      if (t.joinable()) t.join();
    tasks_.stopAndJoin();
    udp_.reset();
    udpWake_.reset();
  });
}

std::string lanNet::lanAddr(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = seen_.find(id);
  // Stale sightings stay in the map and are only hidden here; a later beacon refreshes them.
  if (it == seen_.end() || now() - it->second.last >= kSightingFresh) return "";
  return it->second.addr;
}

void lanNet::acceptLoop() {
  for (;;) {
    auto c = ln_->accept();
    if (!c) {
      // The pause keeps a lasting accept error, such as running out of descriptors, from spinning
      // the loop.
      if (stop_.fired() || stop_.waitFor(200ms)) return;
      continue;
    }
    handleAccepted(std::move(*c));
  }
}

void lanNet::handleAccepted(ConnPtr c) {
  if (opt_.ForceRelayOnly) {
    c->close();
    return;
  }
  // Held through a shared pointer so that the connection is still here to close when the task
  // group refuses the task.
  auto held = std::make_shared<ConnPtr>(std::move(c));
  bool started = tasks_.spawn("lan-handshake", [this, held] {
    // The empty expected ID admits any trusted device, as the caller is not known until its
    // certificate arrives.
    auto link = handshake(e_, std::move(*held), false, "", stopCtx_);
    if (link) e_.addLink(std::move(*link));  // failures are dropped silently
  });
  if (!started) (*held)->close();
}


void lanNet::beaconSend() {
  if (!udp_) return;
  lanBeacon b{std::string(kBeaconMark), e_.ID(), port_, e_.accountTag()};
  std::string data = b.encode();
  std::vector<std::string> targets;
  if (opt_.beaconTargets) {
    targets = opt_.beaconTargets();
  } else {
    targets = broadcastTargets();
    targets.push_back("255.255.255.255");
  }
  for (const auto& t : targets) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(beaconPort_));
    if (inet_pton(AF_INET, t.c_str(), &a.sin_addr) != 1) continue;
    // Errors are ignored: the next round tries again.
    ::sendto(udp_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
}

// Sends once before the first wait, so peers can hear of this device right after the start.
void lanNet::senderLoop() {
  do {
    beaconSend();
  } while (!stop_.waitFor(kBeaconEvery));
}

void lanNet::receiverLoop() {
  char buf[kMaxBeacon];
  for (;;) {
    pollfd fds[2] = {{udp_.get(), POLLIN, 0}, {udpWake_.get(), POLLIN, 0}};
    // Waits without a timeout, so close() needs the eventfd to end it. The eventfd is never
    // drained: one wake-up ends the loop.
    int r = ::poll(fds, 2, -1);
    if (stop_.fired()) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (stop_.waitFor(1s)) return;
      continue;
    }
    sockaddr_storage src{};
    socklen_t slen = sizeof src;
    ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &slen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (stop_.waitFor(1s)) return;
      continue;
    }
    auto from = SockAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&src), slen);
    beaconRecv(from.ip(), std::string_view(buf, static_cast<size_t>(n)));
  }
}

// A beacon only yields an address to try. The IP comes from the datagram's source and only the
// port from its content; whether the device there is the right one is settled by the handshake,
// which is given the expected ID.
void lanNet::beaconRecv(const std::string& srcIP, std::string_view datagram) {
  if (!lanIP(srcIP)) return;
  auto b = lanBeacon::decode(datagram);
  if (!b || b->m != kBeaconMark) return;
  if (b->d.empty() || b->d == e_.ID() || b->d.size() > 64) return;
  if (b->p < 1 || b->p > 65535) return;
  if (b->a != e_.accountTag()) return;
  if (!e_.knowsDevice(b->d)) return;
  std::string addr = joinHostPort(srcIP, static_cast<uint16_t>(b->p));
  {
    std::lock_guard lk(mu_);
    TimePoint t = now();
    auto it = seen_.find(b->d);
    // A new address restarts the first-seen time, and with it the hold-back in maybeDial; the same
    // address only moves the last-seen time.
    if (it == seen_.end() || it->second.addr != addr) {
      seen_[b->d] = lanSighting{addr, t, t};
    } else {
      it->second.last = t;
    }
  }
  maybeDial(b->d);
}

void lanNet::maybeDial(const std::string& peer) {
  if (e_.hasDirectLink(peer)) return;
  std::string addr;
  {
    std::lock_guard lk(mu_);
    TimePoint t = now();
    auto it = seen_.find(peer);
    if (it == seen_.end() || t - it->second.last > kSightingFresh) return;
    // Two devices that hear each other would both dial. The lower ID goes at once, while the
    // higher waits kHoldBack from the first sighting and by then usually finds the link made.
    // Nothing wakes it after the wait: its next chance is the next beacon.
    if (e_.ID() > peer && t - it->second.first < kHoldBack) return;
    if (auto tr = tries_.find(peer); tr != tries_.end() && t - tr->second < kRetryAfter) return;
    // Noted under the same lock as the check and before the dial starts, so further beacons within
    // kRetryAfter start no second dial, whether this one succeeds or not.
    tries_[peer] = t;
    addr = it->second.addr;
  }
  tasks_.spawn("lan-dial", [this, peer, addr] {
    auto s = e_.dialTCP(addr, peer, kLANDialTimeout, stopCtx_);
    if (!s && !stop_.fired()) log::info("LAN dial to {} at {}: {}", e_.deviceName(peer), addr, s.error().message());
  });
}

}  // namespace qm
