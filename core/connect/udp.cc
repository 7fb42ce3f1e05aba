/*
 * Runs QUIC links, STUN queries and punching probes over one UDP socket and works out which
 * addresses a peer could reach. startUDP opens the socket and starts threads that accept links,
 * read the remaining datagrams and look up NAT64. handlePacket, fed by the read loop, completes
 * the slot a stunQuery waits on or passes a checked probe to its session. probeNAT runs several
 * such queries at once, and gather turns its result into candidates. Waits started here also hang
 * on ctx_, so close can cancel them before it joins the threads.
 */
#include "core/connect/udp.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "core/connect/stun.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"
#include "platform/crypto/crypto.h"

namespace qm {

// ---- settings and records ----

quic::Config quicConfig() {
  quic::Config c;
  c.handshakeTimeout = 8s;
  c.maxIdleTimeout = 45s;
  // The keep-alive has to stay well below the idle timeout: at 10 s against 45 s, a quiet link
  // survives a few lost keep-alives.
  c.keepAlive = 10s;
  c.maxIncomingStreams = 1000;
  c.initialStreamWindow = 1 << 20;
  c.maxStreamWindow = 16 << 20;
  c.initialConnWindow = 2 << 20;
  c.maxConnWindow = 64 << 20;
  return c;
}

namespace {

// A template because the same body serves both JSON types, Json and OJson, through the overloads
// below.
template <class J>
void natToJson(J& j, const natInfo& n) {
  j = J::object();
  j["kind"] = n.Kind;
  putIfNonEmpty(j, "public4", n.Public4);
  if (!n.Ports.empty()) j["ports"] = n.Ports;
  if (!n.Srflx.empty()) j["srflx"] = n.Srflx;
}

template <class J>
void natFromJson(const J& j, natInfo& n) {
  n.Kind = jget<std::string>(j, "kind");
  n.Public4 = jget<std::string>(j, "public4");
  // Emptied first so that reading into a used object leaves no old entries behind. Array elements
  // of the wrong type are skipped rather than failing the whole object.
  n.Ports.clear();
  n.Srflx.clear();
  if (auto it = j.find("ports"); it != j.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_number_integer()) n.Ports.push_back(p.template get<int>());
  if (auto it = j.find("srflx"); it != j.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_string()) n.Srflx.push_back(s.template get<std::string>());
}

template <class J>
void candToJson(J& j, const Cand& c) {
  j = J::object();
  j["a"] = c.Addr;
  j["t"] = c.Type;
}

template <class J>
void candFromJson(const J& j, Cand& c) {
  c.Addr = jget<std::string>(j, "a");
  c.Type = jget<std::string>(j, "t");
}

}  // namespace

void to_json(Json& j, const natInfo& n) { natToJson(j, n); }
void from_json(const Json& j, natInfo& n) { natFromJson(j, n); }
void to_json(OJson& j, const natInfo& n) { natToJson(j, n); }
void from_json(const OJson& j, natInfo& n) { natFromJson(j, n); }
void to_json(Json& j, const Cand& c) { candToJson(j, c); }
void from_json(const Json& j, Cand& c) { candFromJson(j, c); }
void to_json(OJson& j, const Cand& c) { candToJson(j, c); }
void from_json(const OJson& j, Cand& c) { candFromJson(j, c); }

UdpOptions udpOptions(const EngineOptions& o) {
  UdpOptions u;
  u.UDPPort = o.UDPPort == 0 ? kDefaultUDPPort : o.UDPPort;
  u.AnyPorts = o.AnyPorts;
  u.ForceRelayOnly = o.ForceRelayOnly;
  if (o.STUNServers) u.STUNServers = *o.STUNServers;
  return u;
}

UdpOptions deviceUdpOptions(const EngineOptions& o, std::function<int()> lanPort) {
  UdpOptions u = udpOptions(o);
  u.lanPort = std::move(lanPort);
  u.PortMap = !o.NoPortMap;
  return u;
}

// ---- probes ----

namespace {

constexpr char kProbeMagic[4] = {0x1E, 'Q', 'M', 'P'};
// Magic 4, kind 1, session ID 8, length 1 and MAC 16 add up to 30.
constexpr size_t kProbeFixed = 30;  // every byte but the sender's ID
constexpr size_t kMaxProbeID = 64;
constexpr size_t kProbeMAC = 16;

}  // namespace

std::string makeProbe(uint8_t kind, std::string_view sender, std::string_view key, std::string_view sid) {
  if (sender.size() > kMaxProbeID || sid.size() != 16) return "";
  auto raw = crypto::hexDecode(sid);
  // Catches a sid that has the right length but is not hex, so the session ID always fills exactly
  // 8 bytes.
  if (!raw || raw->size() != 8) return "";
  std::string p(kProbeMagic, 4);
  p.push_back(static_cast<char>(kind));
  p += *raw;
  p.push_back(static_cast<char>(sender.size()));
  p += sender;
  // Computed once everything else is in place, so the MAC also covers the magic, the kind and the
  // length byte. A field added after this line would be unprotected.
  auto mac = crypto::hmacSha256(key, p);
  p.append(reinterpret_cast<const char*>(mac.data()), kProbeMAC);
  return p;
}

std::optional<probe> parseProbe(std::string_view p) {
  if (p.size() < kProbeFixed || std::memcmp(p.data(), kProbeMagic, 4) != 0) return std::nullopt;
  size_t n = static_cast<uint8_t>(p[13]);
  // The exact length check keeps the substr calls below in range: with n = 10 the packet must be
  // 40 bytes.
  if (n > kMaxProbeID || p.size() != n + kProbeFixed) return std::nullopt;
  probe r;
  r.kind = static_cast<uint8_t>(p[4]);
  r.sid = crypto::hexEncode(p.substr(5, 8));
  r.sender = std::string(p.substr(14, n));
  // The MAC is not checked here, because the key is known only after the session has been found by
  // sid. The signed bytes are kept so that probeMACOK can do it later.
  r.signedPart = std::string(p.substr(0, 14 + n));
  r.mac = std::string(p.substr(14 + n, kProbeMAC));
  return r;
}

bool probeMACOK(const probe& p, std::string_view key) {
  auto mac = crypto::hmacSha256(key, p.signedPart);
  // Only the first 16 of the 32 HMAC bytes travel in a probe, so only those are compared.
  return crypto::constantTimeEqual(std::string_view(reinterpret_cast<const char*>(mac.data()), kProbeMAC), p.mac);
}

// ---- addresses ----

SockAddr normAddr(const SockAddr& a) { return unmapAddr(a); }

std::set<std::string> localIPs(const std::vector<IPNet>& ifaces) {
  std::set<std::string> out;
  for (const auto& n : ifaces)
    if (auto s = ipString(n.IP); !s.empty()) out.insert(s);
  return out;
}

std::set<std::string> localIPs() {
  auto l = interfaceAddrs();
  return l ? localIPs(*l) : std::set<std::string>{};
}

Resolver systemResolver() {
  return [](const Context& ctx, const std::string& host, bool ipv6) {
    std::vector<IP> out;
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    gaicb req{};
    req.ar_name = host.c_str();
    req.ar_request = &hints;
    gaicb* list[1] = {&req};
    // Queues the lookup and returns at once; a nonzero result means that nothing was queued, so
    // there is nothing to wait for or free.
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return out;
    // Poll so that the end of ctx is seen; a lookup that cannot be
    // cancelled is waited for, as its request lives on this stack.
    bool given = false;
    for (;;) {
      timespec ts{0, 50'000'000};
      gai_suspend(list, 1, &ts);
      int st = gai_error(&req);
      if (st != EAI_INPROGRESS) break;
      // Cancelling is tried once. If it does not succeed, the loop goes on until the lookup ends
      // by itself, because req, hints and host must outlive it.
      if (!given && ctx.done()) {
        given = true;
        if (gai_cancel(&req) == EAI_CANCELED) break;
      }
    }
    // An answer that arrives after ctx ended is dropped, but its list is still freed below.
    if (gai_error(&req) == 0 && !given) {
      for (addrinfo* a = req.ar_result; a; a = a->ai_next) {
        if (auto ip = addrIP(SockAddr::fromSockaddr(a->ai_addr, a->ai_addrlen))) out.push_back(*ip);
      }
    }
    if (req.ar_result) freeaddrinfo(req.ar_result);
    return out;
  };
}

std::optional<SockAddr> resolveUDP(const Context& ctx, const std::string& hostport, bool ipv6, const Resolver& r) {
  std::string host;
  uint16_t port;
  if (!splitHostPort(hostport, &host, &port) || host.empty()) return std::nullopt;
  if (auto ip = parseIP(host)) {
    if ((ip->size() == 16) != ipv6) return std::nullopt;
    return SockAddr::fromIPPort(host, port);
  }
  // An empty Resolver falls back to the system one, so callers may pass an unset option.
  auto ips = r ? r(ctx, host, ipv6) : systemResolver()(ctx, host, ipv6);
  for (const auto& ip : ips) {
    if ((ip.size() == 16) != ipv6) continue;
    return SockAddr::fromIPPort(ipString(ip), port);
  }
  return std::nullopt;
}

// ---- links ----

std::string linkID(const quic::Connection& c) {
  auto km = c.exportKeyingMaterial(kLinkIDLabel, "", 8);
  if (!km || km->size() != 8) return "";
  return crypto::hexEncode(*km);
}

// The parameter c has been moved from by the time id_ is set, hence this->c. It works because the
// member c is declared before id_ and so is initialised first.
quicLink::quicLink(quic::ConnectionPtr c, std::string peer, std::string initiator, qm::Path path)
    : c(std::move(c)), peer(std::move(peer)), initiator(std::move(initiator)), path(std::move(path)),
      id_(linkID(*this->c)) {}

// The stream wrapper takes its own copy of the connection pointer, which it needs for the local
// and remote addresses.
Result<ConnPtr> quicLink::Open(const Context& ctx) {
  auto s = c->openStream(ctx);
  if (!s) return fail(s.error());
  return ConnPtr(std::make_unique<qstream>(std::move(*s), c));
}

Result<ConnPtr> quicLink::Accept(const Context& ctx) {
  auto s = c->acceptStream(ctx);
  if (!s) return fail(s.error());
  return ConnPtr(std::make_unique<qstream>(std::move(*s), c));
}

Status quicLink::Close() {
  c->close(0);
  if (onClose) onClose();
  return ok();
}

// ---- the layer ----

// A one-slot queue for one STUN transaction's answer.
struct udpNet::slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SockAddr> addr;  // guarded by mu
};

// The threads hold a raw pointer to the udpNet. That stays valid because the object lives on the
// heap, does not move when the unique_ptr is returned, and joins the threads in its destructor.
Result<std::unique_ptr<udpNet>> startUDP(LanMediator& e, UdpOptions opt) {
  auto sock = UdpSocket::listen(opt.AnyPorts ? 0 : opt.UDPPort);
  if (!sock) return fail(sock.error());
  std::unique_ptr<udpNet> u(new udpNet(e, std::move(opt)));
  u->pc_ = std::move(*sock);
  // Read back from the socket, since with AnyPorts the system picks the port.
  u->port_ = u->pc_->port();
  auto tr = quic::Transport::create(*u->pc_);
  if (!tr) return fail(tr.error());
  u->tr_ = *tr;
  // The peer is left empty because a listener cannot know who will dial. acceptLoop takes the
  // identity from the finished handshake instead.
  tls::Config cfg = e.identity().TLSConfig("", e.trustFunc());
  cfg.alpn = {std::string(kLinkALPN)};
  cfg.serverName = std::string(kLinkServerName);
  cfg.requireClientCert = true;
  auto ln = u->tr_->listen(cfg, u->opt_.quic);
  if (!ln) {
    u->tr_->close();
    u->pc_->close();
    return fail(ln.error());
  }
  u->ln_ = *ln;
  udpNet* self = u.get();
  u->loops_.push_back(spawn("udp-accept", [self] { self->acceptLoop(self->ln_, nullptr); }));
  u->loops_.push_back(spawn("udp-read", [self] { self->readLoop(); }));
  u->loops_.push_back(spawn("udp-nat64", [self] { self->findNAT64(); }));
  if (u->opt_.PortMap) {
    portMapHost h;
    h.udpPort = [self] { return static_cast<int>(self->port_); };
    h.tcpPort = self->opt_.lanPort;
    // The mapper may call probeNAT, whose answers arrive through readLoop, so that thread is
    // started before the mapper.
    h.public4 = [self](const Context& ctx) { return self->probeNAT(ctx).Public4; };
    u->pm_ = std::make_unique<portMapper>(std::move(h), u->opt_.portMap);
    u->pm_->start(u->ctx_);
  }
  return u;
}

udpNet::~udpNet() { close(); }

// Cancelling and closing come before the joins, as they are what makes the loops return. Must not
// run on one of the loops_ threads, for instance from within addLink called by acceptLoop, since a
// thread cannot join itself. A second caller waits until the first has finished.
void udpNet::close() {
  std::call_once(closeOnce_, [this] {
    ctx_.cancel();
    if (ln_) ln_->close();
    if (tr_) tr_->close();
    if (pc_) pc_->close();
    if (pm_) pm_->close();
    for (auto& t : loops_)
      if (t.joinable()) t.join();
  });
}

std::string udpNet::String() const { return fmt::format("udp :{}", port_); }

std::string udpNet::natKind() {
  std::lock_guard lk(mu);
  return nat ? nat->Kind : "";
}

bool udpNet::hasNAT64() {
  std::lock_guard lk(mu);
  return nat64.has_value();
}

std::string udpNet::portMapStatus() { return pm_ ? pm_->Status() : ""; }

void udpNet::pokePortMap() {
  if (pm_) pm_->poke();
}

std::vector<IPNet> udpNet::ifaces() {
  auto l = opt_.interfaces ? opt_.interfaces() : interfaceAddrs();
  // A failed interface listing counts as no interfaces: gather then yields no host addresses and
  // probeNAT cannot report "open".
  return l ? *l : std::vector<IPNet>{};
}

Status udpNet::dialQUIC(quic::Transport& tr, const std::string& address, const std::string& peer, const Context& ctx) {
  auto to = SockAddr::parse(address);
  if (!to) return fail("bad address " + address, ErrorKind::InvalidInput);
  tls::Config cfg = e_.identity().TLSConfig(peer, e_.trustFunc());
  cfg.alpn = {std::string(kLinkALPN)};
  cfg.serverName = std::string(kLinkServerName);
  // The dial ends with the layer too.
  Context dctx = ctx.withTimeout(kQUICDialTime);
  // The hook is removed after the dial, so that finished dials do not pile up on ctx_, which lives
  // as long as the layer.
  auto token = ctx_.onDone([dctx] { dctx.cancel(); });
  auto c = tr.dial(*to, cfg, opt_.quic, dctx);
  ctx_.removeOnDone(token);
  if (!c) return fail(c.error());
  auto id = peerFromState((*c)->state());
  if (!id) {
    (*c)->close(1);
    return fail(id.error());
  }
  // The dialling side names itself as initiator, while acceptLoop names the remote device, so both
  // ends record the same initiator. The link's peer comes from the handshake state, not from the
  // argument.
  auto l = std::make_shared<quicLink>(*c, *id, e_.ID(), pathFor("quic", normAddr(*to).str()));
  e_.addLink(l);
  return ok();
}

void udpNet::acceptLoop(std::shared_ptr<quic::Listener> ln, std::function<void(quic::Connection&)> hook) {
  for (;;) {
    auto c = ln->accept(ctx_);
    // The only way out: closing the listener or cancelling ctx_ ends the loop, and its thread can
    // then be joined.
    if (!c) return;
    if (hook) hook(**c);
    // The hook has already run at this point, so it also sees connections that are refused here.
    if (opt_.ForceRelayOnly) {
      (*c)->close(0);
      continue;
    }
    auto id = peerFromState((*c)->state());
    if (!id) {
      (*c)->close(1);
      continue;
    }
    auto l = std::make_shared<quicLink>(*c, *id, *id, pathFor("quic", normAddr((*c)->remote()).str()));
    e_.addLink(l);
  }
}

// Blocks its caller for the whole life of the claimed socket, and closes that socket on each way
// out.
void udpNet::serveClaimed(std::shared_ptr<UdpSocket> sock, const std::string& peer, Duration wait,
                          const Context& ctx) {
  auto tr = quic::Transport::create(*sock);
  if (!tr) {
    sock->close();
    return;
  }
  tls::Config cfg = e_.identity().TLSConfig(peer, e_.trustFunc());
  cfg.alpn = {std::string(kLinkALPN)};
  cfg.serverName = std::string(kLinkServerName);
  cfg.requireClientCert = true;
  auto ln = (*tr)->listen(cfg, opt_.quic);
  if (!ln) {
    (*tr)->close();
    sock->close();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<Done> conn;  // the first accepted connection's end
  // Accepting needs its own thread because acceptLoop watches ctx_ but neither ctx nor the wait
  // limit. The lambda refers to locals of this function, so the thread must be joined before
  // return.
  std::thread acc = spawn("udp-claimed", [&] {
    acceptLoop(*ln, [&](quic::Connection& c) {
      std::lock_guard lk(m);
      // Later connections still become links, but only the first decides how long the listener and
      // transport stay open.
      if (!conn) conn = c.done();
      cv.notify_all();
    });
  });
  // Whichever context ends first wakes the waits below.
  Context w = ctx.withCancel();
  auto token = ctx_.onDone([w] { w.cancel(); });
  // The empty lock closes the gap between the waiter's check of w.done() and its going to sleep.
  // Without it the notification could be lost and the wait would run its full length.
  auto wake = w.onDone([&] {
    { std::lock_guard lk(m); }
    cv.notify_all();
  });
  std::shared_ptr<Done> d;
  {
    std::unique_lock lk(m);
    cv.wait_for(lk, wait, [&] { return conn != nullptr || w.done(); });
    // Null when no connection came in time, which skips the loop below. That loop wakes every 100
    // ms, because waiting on the connection alone would not notice the end of w.
    d = conn;
  }
  while (d && !d->fired() && !w.done()) d->waitFor(100ms);
  // wake refers to m and cv on this stack, so it has to be unhooked before they go away.
  w.removeOnDone(wake);
  ctx_.removeOnDone(token);
  (*ln)->close();
  (*tr)->close();
  sock->close();
  acc.join();
}

void udpNet::readLoop() {
  char buf[kMaxDatagram];
  for (;;) {
    SockAddr from;
    auto n = tr_->readNonQUIC(buf, sizeof buf, &from, ctx_);
    if (!n) return;
    // The view points into buf, which the next read overwrites, so whatever a handler keeps must
    // be copied; parseProbe does this.
    handlePacket(std::string_view(buf, *n), from, pc_.get());
  }
}

Status udpNet::writeTo(std::string_view packet, const SockAddr& to) {
  return tr_->writeTo(packet.data(), packet.size(), to);
}

// mu is held only for the map lookups. The shared_ptr copies keep a slot or session alive if it is
// removed meanwhile, and onProbe can call back into this object without deadlock.
void udpNet::handlePacket(std::string_view packet, const SockAddr& from, UdpSocket* sock) {
  if (isSTUN(packet)) {
    auto a = parseSTUNResponse(packet);
    // A packet with the STUN cookie is not tried as a probe, even when it does not parse. Both
    // kinds can start with a byte below 64, so the cookie decides.
    if (!a) return;
    std::shared_ptr<slot> w;
    {
      std::lock_guard lk(mu);
      auto it = stunWait.find(std::string(stunTxn(packet)));
      if (it == stunWait.end()) return;
      w = it->second;
    }
    {
      std::lock_guard lk(w->mu);
      // All tries of a query share one transaction ID, so several answers may come; the first is
      // kept.
      if (!w->addr) w->addr = *a;
    }
    w->cv.notify_all();
    return;
  }
  auto p = parseProbe(packet);
  if (!p) return;
  std::shared_ptr<punchSession> s;
  {
    std::lock_guard lk(mu);
    auto it = sess.find(p->sid);
    if (it == sess.end()) return;
    s = it->second;
  }
  // The session is found by sid before the MAC is checked, since the key belongs to the session.
  // Nothing reaches the session until both sender and MAC match.
  if (p->sender != s->peer() || !probeMACOK(*p, s->key())) return;
  s->onProbe(*p, normAddr(from), sock);
}

void udpNet::addSession(const std::string& sid, std::shared_ptr<punchSession> s) {
  std::lock_guard lk(mu);
  sess[sid] = std::move(s);
}

void udpNet::removeSession(const std::string& sid) {
  std::lock_guard lk(mu);
  sess.erase(sid);
}

Result<SockAddr> udpNet::stunQuery(const Context& ctx, const SockAddr& server, const SendFunc& send) {
  auto req = stunRequest();
  auto w = std::make_shared<slot>();
  {
    std::lock_guard lk(mu);
    // Registered before the first send, or a fast answer would find no waiter and be dropped.
    stunWait[req.txn] = w;
  }
  // Takes the entry out of stunWait on each return path, including failed sends.
  struct Remove {
    udpNet* u;
    std::string txn;
    ~Remove() {
      std::lock_guard lk(u->mu);
      u->stunWait.erase(txn);
    }
  } remove{this, req.txn};
  // Holds the slot by value, so a callback that runs late still has a valid object. The empty lock
  // keeps the wake-up from slipping in between the check and the sleep.
  auto token = ctx.onDone([w] {
    { std::lock_guard lk(w->mu); }
    w->cv.notify_all();
  });
  struct Unhook {
    const Context& ctx;
    uint64_t token;
    ~Unhook() { ctx.removeOnDone(token); }
  } unhook{ctx, token};
  // The same packet is sent again, so a late answer to the first try also satisfies a later wait.
  // With no answer the waits come to 3 x 400 ms = 1.2 s.
  for (int i = 0; i < kSTUNTries; i++) {
    if (auto e = ctx.err(); !e) return fail(e.error());
    if (auto st = send(req.packet, server); !st) return fail(st.error());
    std::unique_lock lk(w->mu);
    w->cv.wait_for(lk, kSTUNWait, [&] { return w->addr.has_value() || ctx.done(); });
    // Looked at before ctx, so an answer that arrives just as ctx ends still counts.
    if (w->addr) return *w->addr;
    if (auto e = ctx.err(); !e) return fail(e.error());
  }
  return fail("no STUN reply", ErrorKind::Timeout);
}

void udpNet::forgetNAT() {
  std::lock_guard lk(mu);
  nat.reset();
}

natInfo udpNet::probeNAT(const Context& ctx) {
  {
    std::lock_guard lk(mu);
    // mu is released while measuring, so callers that arrive meanwhile may measure too, and the
    // last to finish sets nat.
    if (nat && Clock::now() - nat->at < kNATFresh) return *nat;
  }
  Context pctx = ctx.withTimeout(kProbeNATTime);
  auto token = ctx_.onDone([pctx] { pctx.cancel(); });

  std::vector<SockAddr> servers;
  std::set<std::string> seen;
  for (const auto& s : opt_.STUNServers) {
    for (bool v6 : {false, true}) {
      auto a = resolveUDP(pctx, s, v6, opt_.resolve);
      // Servers are told apart by IP alone: two names, or two ports, on one IP are asked once. The
      // NAT comparison below needs different destinations to say anything.
      if (!a || !seen.insert(a->ip()).second) continue;
      servers.push_back(*a);
    }
  }
  SendFunc send = opt_.stunSend ? SendFunc(opt_.stunSend)
                                : SendFunc([this](std::string_view p, const SockAddr& to) { return writeTo(p, to); });
  // Sized before the threads start, so each writes only its own element and no lock is needed. The
  // order is that of the servers, not of arrival, and Ports inherits it for the prediction in
  // gather.
  std::vector<std::optional<SockAddr>> answers(servers.size());
  {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < servers.size(); i++)
      ts.push_back(spawn("stun", [&, i] {
        if (auto a = stunQuery(pctx, servers[i], send)) answers[i] = normAddr(*a);
      }));
    for (auto& t : ts) t.join();
  }
  ctx_.removeOnDone(token);

  natInfo r;
  r.Kind = "unknown";
  r.at = Clock::now();
  std::vector<SockAddr> v;
  for (const auto& a : answers) {
    if (!a) continue;
    auto text = a->str();
    if (std::find(r.Srflx.begin(), r.Srflx.end(), text) == r.Srflx.end()) r.Srflx.push_back(text);
    // Only IPv4 answers decide the kind; IPv6 ones are kept just as srflx addresses.
    if (a->family() == AF_INET) v.push_back(*a);
  }
  if (!v.empty()) {
    r.Public4 = v[0].ip();
    r.Kind = "easy";
    for (const auto& a : v) {
      r.Ports.push_back(a.port());
      // One differing answer is enough: ports 40000 and 40000 on one address stay "easy", 40000
      // and 40003 become "hard".
      if (a.ip() != v[0].ip() || a.port() != v[0].port()) r.Kind = "hard";
    }
    // The outside address is one of our own and the port is unchanged, so there is no translation.
    // Tested after the comparison because it overrides both results.
    if (localIPs(ifaces()).contains(v[0].ip()) && v[0].port() == port_) r.Kind = "open";
    // A single answer cannot show whether the mapping changes with the destination, so "easy"
    // would be a guess.
    if (v.size() == 1 && r.Kind == "easy") r.Kind = "unknown";
  }
  std::lock_guard lk(mu);
  // A measurement without answers is stored as well, so "unknown" is also returned for 45 s unless
  // forgetNAT is called.
  nat = r;
  return r;
}

void udpNet::findNAT64() {
  Context c = ctx_.withTimeout(kNAT64Time);
  auto r = opt_.resolve ? opt_.resolve : systemResolver();
  auto ips = r(c, std::string(kNAT64Name), true);
  for (const auto& ip : ips) {
    if (ip.size() != 16) continue;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped answer is just the plain IPv4 address in 16 bytes and would pass the next
    // test, giving a false prefix.
    if (std::memcmp(ip.data(), mapped, 12) == 0) continue;
    if (!(ip[12] == 192 && ip[13] == 0 && ip[14] == 0 && (ip[15] == 170 || ip[15] == 171))) continue;
    IP prefix(ip.begin(), ip.begin() + 12);
    prefix.resize(16, 0);
    {
      std::lock_guard lk(mu);
      nat64 = prefix;
    }
    log::info("NAT64 prefix {}/96", ipString(prefix));
    return;
  }
}

std::optional<IP> udpNet::synth64(const IP& ip) {
  auto v4 = ipv4Bytes(ip);
  std::lock_guard lk(mu);
  if (!nat64 || v4.size() != 4) return std::nullopt;
  IP out(nat64->begin(), nat64->begin() + 12);
  out.insert(out.end(), v4.begin(), v4.end());
  return out;
}

std::pair<std::vector<Cand>, natInfo> udpNet::gather(const Context& ctx) {
  std::vector<Cand> out;
  auto add = [&](Cand c) {
    // Duplicates are judged by address and type together, so one address can appear both as "host"
    // and as "srflx".
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  int lanPort = opt_.lanPort ? opt_.lanPort() : 0;
  for (const auto& n : ifaces()) {
    const IP& ip = n.IP;
    auto v4 = ipv4Bytes(ip);
    bool loop, linkLocal, multicast;
    if (v4.size() == 4) {
      loop = v4[0] == 127;
      linkLocal = v4[0] == 169 && v4[1] == 254;
      multicast = (v4[0] & 0xf0) == 224;
    } else if (ip.size() == 16) {
      static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      loop = std::memcmp(ip.data(), loop6, 16) == 0;
      // Covers fe80::/10, that is fe80 to febf in the first two bytes.
      linkLocal = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
      multicast = ip[0] == 0xff;
    } else {
      continue;
    }
    if (loop || linkLocal || multicast) continue;
    std::string text = ipString(v4.size() == 4 ? v4 : ip);
    add({joinHostPort(text, port_), v4.size() == 4 ? "host" : "v6"});
    if (lanPort > 0) add({joinHostPort(text, static_cast<uint16_t>(lanPort)), "tcp"});
  }
  // May block for up to about 2.5 s when no fresh measurement exists, which delays the whole list.
  natInfo ni = probeNAT(ctx);
  for (const auto& s : ni.Srflx) add({s, "srflx"});
  if (pm_) {
    if (auto m = pm_->external("udp"); !m.empty()) add({m, "map"});
    if (auto m = pm_->external("tcp"); !m.empty()) add({m, "tcpmap"});
  }
  if (ni.Kind == "hard" && ni.Ports.size() >= 2) {
    // Assumes a NAT that hands out ports in even steps. Ports 40000 and 40002 give d = 2 and
    // predictions 40004, 40006 and so on up to 40026. A step that is zero, negative or above 16
    // shows no usable pattern and adds nothing, and the loop stops before passing 65535.
    int last = ni.Ports.back(), d = last - ni.Ports[ni.Ports.size() - 2];
    if (d >= 1 && d <= 16)
      for (int j = 1; j <= 12 && last + d * j <= 65535; j++)
        add({joinHostPort(ni.Public4, static_cast<uint16_t>(last + d * j)), "pred"});
  }
  return {out, ni};
}

}  // namespace qm
