/*
 * Asks the router to forward external ports to this device, keeps the mappings renewed and deletes
 * them at the end. The loop thread runs refresh, which finds the gateway and the local address and
 * has mapPort try PCP, NAT-PMP and UPnP for UDP and TCP, then sleeps for nextWait. PCP and NAT-PMP
 * requests are small datagrams built and parsed here and carried by exchange; UPnP goes through
 * igdClient. The results live in maps, which mu guards together with status and closed_; mu is
 * released before network calls. close cancels the loop, deletes what is mapped and joins the
 * threads.
 */
#include "core/connect/portmap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/connect/hostaddrs.h"
#include "platform/base/file.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "platform/upnp/upnp.h"

namespace qm {

namespace {

constexpr size_t kPCPSize = 60;
constexpr size_t kNonceSize = 12;

// Big-endian, as both protocols want: 443 is 0x01bb, written as 01 then bb. The caller must have
// sized s to hold the bytes.
void put16(std::string& s, size_t at, unsigned v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
// The cast keeps bytes from 0x80 up positive where char is signed; otherwise a reply's 0x81 would
// not compare equal.
unsigned get8(std::string_view s, size_t at) { return static_cast<uint8_t>(s[at]); }
unsigned get16(std::string_view s, size_t at) { return get8(s, at) << 8 | get8(s, at + 1); }
uint32_t get32(std::string_view s, size_t at) { return static_cast<uint32_t>(get16(s, at)) << 16 | get16(s, at + 2); }

// 4-byte IPv4 as ::ffff:a.b.c.d; 16-byte as is.
IP to16(const IP& ip) {
  if (ip.size() == 16) return ip;
  IP out(10, 0);
  out.push_back(0xff);
  out.push_back(0xff);
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

// Dotted quad for IPv4 in either form, else RFC 5952 text.
std::string ipText(const IP& ip) {
  auto v4 = ipv4Bytes(ip);
  return ipString(v4.size() == 4 ? v4 : ip);
}

std::optional<SockAddr> gatewayAddr(const IP& gw, int port) {
  return SockAddr::fromIPPort(ipText(gw), static_cast<uint16_t>(port));
}

std::string upper(const std::string& proto) { return proto == "tcp" ? "TCP" : "UDP"; }

// For logs: "no reply" says which method went unanswered.
std::string prefixed(std::string_view method, const std::string& msg) {
  return msg.starts_with(std::string(method) + ":") ? msg : fmt::format("{}: {}", method, msg);
}

struct sockFd {
  int fd;
  ~sockFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- wire formats ----

std::string pcpRequest(const IP& local, const std::string& proto, int intPort, int extPort, uint32_t lifetime,
                       std::string_view nonce) {
  // Zero-filled, so that bytes not set below go out as zero. The lifetime sits at 4, the client
  // address at 8, the nonce at 24, the protocol at 36 and the ports at 40 and 42; parsePCPReply
  // reads the same offsets.
  std::string r(kPCPSize, '\0');
  r[0] = 2;
  r[1] = 1;
  put32(r, 4, lifetime);
  IP l = to16(local);
  if (l.size() == 16) std::memcpy(&r[8], l.data(), 16);
  std::memcpy(&r[24], nonce.data(), std::min(nonce.size(), kNonceSize));
  r[36] = proto == "tcp" ? 6 : 17;
  put16(r, 40, static_cast<unsigned>(intPort));
  put16(r, 42, static_cast<unsigned>(extPort));
  r[54] = r[55] = static_cast<char>(0xff);  // ::ffff:0.0.0.0, any IPv4 address
  return r;
}

std::string natpmpRequest(const std::string& proto, int intPort, int extPort, uint32_t lifetime) {
  std::string r(12, '\0');
  // Byte 0 stays 0, the NAT-PMP version. Opcode 1 maps UDP and 2 maps TCP; parseNATPMPMap expects
  // 128 more in the reply, 129 or 130.
  r[1] = proto == "tcp" ? 2 : 1;
  put16(r, 4, static_cast<unsigned>(intPort));
  put16(r, 6, static_cast<unsigned>(extPort));
  put32(r, 8, lifetime);
  return r;
}

Result<pcpGrant> parsePCPReply(std::string_view p, std::string_view nonce) {
  // The length is tested first, since get8 does not check bounds. 0x81 is the reply bit 0x80 plus
  // opcode 1. A router that knows only NAT-PMP answers with version 0 and fails here, and mapPort
  // can go on to the next method.
  if (p.size() < kPCPSize || get8(p, 0) != 2 || get8(p, 1) != 0x81) return fail("pcp: not supported");
  if (unsigned rc = get8(p, 3); rc != 0) return fail(fmt::format("pcp: result {}", rc));
  if (nonce.size() != kNonceSize || p.substr(24, kNonceSize) != nonce) return fail("pcp: nonce mismatch");
  pcpGrant g;
  g.lifetime = get32(p, 4);
  g.extPort = static_cast<int>(get16(p, 42));
  g.extIP.assign(p.begin() + 44, p.begin() + 60);
  if (g.extPort == 0) return fail("pcp: bad reply");
  return g;
}

Result<IP> parseNATPMPAddress(std::string_view p) {
  if (p.size() < 12 || get8(p, 0) != 0 || get8(p, 1) != 128 || get16(p, 2) != 0)
    return fail("nat-pmp: not supported");
  return IP(p.begin() + 8, p.begin() + 12);
}

Result<natpmpGrant> parseNATPMPMap(std::string_view p, int reqOpcode) {
  if (p.size() < 16 || static_cast<int>(get8(p, 1)) != 128 + reqOpcode) return fail("nat-pmp: bad reply");
  if (unsigned rc = get16(p, 2); rc != 0) return fail(fmt::format("nat-pmp: result {}", rc));
  natpmpGrant g;
  g.extPort = static_cast<int>(get16(p, 10));
  g.lifetime = get32(p, 12);
  if (g.extPort == 0) return fail("nat-pmp: bad reply");
  return g;
}

// ---- the gateway ----

Result<std::string> exchange(const Context& ctx, const SockAddr& gw, std::string_view request) {
  // Sends the request up to three times, waiting 250, 500 and 1000 ms, so an unanswered exchange
  // lasts about 1.75 s. Each call has its own connected socket: the kernel then passes only
  // datagrams from gw and reports a refused port as an error.
  sockFd s{::socket(gw.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return fail(errnoError("gateway socket"));
  if (::connect(s.fd, gw.sa(), gw.len) != 0) return fail(Error(errnoError("gateway connect").message(), ErrorKind::Conn));
  static constexpr Duration waits[] = {250ms, 500ms, 1000ms};
  char buf[kMaxGatewayReply];
  for (Duration wait : waits) {
    if (::send(s.fd, request.data(), request.size(), 0) < 0)
      return fail(Error(errnoError("gateway send").message(), ErrorKind::Conn));
    auto until = Clock::now() + wait;
    for (;;) {
      if (auto e = ctx.err(); !e) return fail(e.error());
      // Rounded up so that the last fraction of a millisecond is waited for; truncation would turn
      // 0.4 ms into 0 and end the wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      // Short slices, so that an ended ctx is seen soon.
      pollfd pfd{s.fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (r < 0 && errno != EINTR) return fail(errnoError("gateway poll"));
      if (r <= 0) continue;
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<size_t>(n));
      if (errno == EINTR || errno == EAGAIN) continue;
      // A refused port (ICMP) ends the exchange at once.
      return fail(Error(errnoError("gateway").message(), ErrorKind::Conn));
    }
  }
  return fail("no reply", ErrorKind::Timeout);
}

std::optional<IP> defaultGateway(std::string_view table) {
  size_t pos = 0;
  while (pos < table.size()) {
    size_t eol = table.find('\n', pos);
    if (eol == std::string_view::npos) eol = table.size();
    std::string_view line = table.substr(pos, eol - pos);
    pos = eol + 1;
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // Fields 1 and 7 are destination and mask; both zero mark the default route. The table's
    // header line fails the same test.
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    auto raw = crypto::hexDecode(f[2]);
    if (!raw || raw->size() != 4) continue;
    // The kernel prints the address as one hex number, on a little-endian host with its bytes
    // reversed: 0101A8C0 decodes to 01 01 A8 C0 and turns round to 192.168.1.1.
    IP gw(raw->rbegin(), raw->rend());
    if (gw == IP{0, 0, 0, 0}) continue;
    return gw;
  }
  return std::nullopt;
}

std::optional<IP> defaultGateway() {
  // /proc/net is the main thread's namespace; this thread's may differ.
  auto t = readFile("/proc/thread-self/net/route");
  if (!t) t = readFile("/proc/net/route");
  if (!t) return std::nullopt;
  return defaultGateway(*t);
}

std::optional<IP> localIPToward(const IP& gw) {
  auto to = gatewayAddr(gw, kGatewayPort);
  if (!to || to->family() != AF_INET) return std::nullopt;
  sockFd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  // Connecting a UDP socket sends nothing; it makes the kernel pick the route and the source
  // address, which getsockname then reads.
  if (s.fd < 0 || ::connect(s.fd, to->sa(), to->len) != 0) return std::nullopt;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) != 0 || me.sin_addr.s_addr == 0) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(&me.sin_addr.s_addr);
  return IP(b, b + 4);
}

bool usableExternal(const std::optional<IP>& ip) {
  if (!ip) return false;
  auto v4 = ipv4Bytes(*ip);
  if (v4.size() == 4) {
    uint8_t a = v4[0], b = v4[1];
    if (v4 == IP{0, 0, 0, 0} || a == 127 || a == 10) return false;
    if ((a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254)) return false;
    // The carrier-grade NAT range: 100.100 is refused because 100 & 0xc0 is 64, 100.128 passes
    // because 128 & 0xc0 is 128.
    if (a == 100 && (b & 0xc0) == 64) return false;
    return true;
  }
  if (ip->size() != 16) return false;
  const IP& v6 = *ip;
  if (std::all_of(v6.begin(), v6.end() - 1, [](uint8_t x) { return x == 0; }) && v6[15] <= 1) return false;
  if ((v6[0] & 0xfe) == 0xfc) return false;
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false;
  return true;
}

// ---- the three methods ----

Result<mapping> pcpMap(const Context& ctx, const SockAddr& gw, const IP& local, const std::string& proto, int intPort,
                       int extPort, uint32_t lifetime, const mapping* old) {
  // A renewal or delete must carry the nonce that made the mapping, or the router takes the
  // request for another client's. A first mapping gets a fresh random one.
  std::string nonce = old && old->method == "pcp" && old->nonce.size() == kNonceSize ? old->nonce
                                                                                     : crypto::randomBytes(kNonceSize);
  auto reply = exchange(ctx, gw, pcpRequest(local, proto, intPort, extPort, lifetime, nonce));
  if (!reply) return fail(reply.error());
  auto g = parsePCPReply(*reply, nonce);
  if (!g) return fail(g.error());
  mapping m;
  m.proto = proto;
  m.method = "pcp";
  m.intPort = intPort;
  m.extIP = g->extIP;
  m.extPort = g->extPort;
  m.expires = Clock::now() + std::chrono::seconds(g->lifetime);
  m.gw = *parseIP(gw.ip());
  m.nonce = nonce;
  return m;
}

Result<mapping> natpmpMap(const Context& ctx, const SockAddr& gw, const std::string& proto, int intPort, int extPort,
                          uint32_t lifetime) {
  // Two zero bytes are version 0 and opcode 0, the request for the external address. It also shows
  // whether the router speaks NAT-PMP before a mapping is asked for.
  auto a = exchange(ctx, gw, std::string(2, '\0'));
  if (!a) return fail(a.error());
  auto ext = parseNATPMPAddress(*a);
  if (!ext) return fail(ext.error());
  auto reply = exchange(ctx, gw, natpmpRequest(proto, intPort, extPort, lifetime));
  if (!reply) return fail(reply.error());
  auto g = parseNATPMPMap(*reply, proto == "tcp" ? 2 : 1);
  if (!g) return fail(g.error());
  mapping m;
  m.proto = proto;
  m.method = "nat-pmp";
  m.intPort = intPort;
  // Kept in 16-byte form like the PCP address, so that refresh can compare extIP byte for byte
  // across methods.
  m.extIP = to16(*ext);
  m.extPort = g->extPort;
  m.expires = Clock::now() + std::chrono::seconds(g->lifetime);
  m.gw = *parseIP(gw.ip());
  return m;
}

Result<mapping> upnpMap(const Context& ctx, igdPtr client, const IP& local, const std::string& proto, int intPort,
                        int extPort, const igdFinder& find) {
  std::vector<igdPtr> clients;
  // A client from an earlier mapping is used alone; the search runs only when there is none.
  if (client) clients.push_back(client);
  else if (find) clients = find(ctx, local);
  std::optional<Error> refused;
  for (auto& c : clients) {
    Context cctx = ctx.withTimeout(kUPnPClientTime);
    auto ext = c->GetExternalIPAddressCtx(cctx);
    if (!ext) continue;
    auto ip = parseIP(*ext);
    if (!ip) continue;
    std::string me = ipText(local);
    auto st = c->AddPortMappingCtx(cctx, "", extPort, upper(proto), intPort, me, true, std::string(kMapDescription),
                                   static_cast<int>(kMapLifetime));
    // Some routers only take leases without a limit.
    if (!st) st = c->AddPortMappingCtx(cctx, "", extPort, upper(proto), intPort, me, true,
                                       std::string(kMapDescription), 0);
    if (!st) {
      // Kept so that a refusal is reported rather than "no gateway"; of several refusals the last
      // one counts.
      refused = st.error();
      continue;
    }
    mapping m;
    m.proto = proto;
    m.method = "upnp";
    m.intPort = intPort;
    m.extIP = to16(*ip);
    m.extPort = extPort;
    // A fixed expiry, not the lease: the lease may be 0, without limit, and the mapping must still
    // come up for renewal.
    m.expires = Clock::now() + kUPnPExpiry;
    m.upnp = c;
    return m;
  }
  if (refused) return fail(Error::wrap("upnp", *refused));
  return fail("upnp: no gateway");
}

namespace {

// Adapts a discovered service to igdClient. The context is tested only before each call: once
// begun, a call runs until the upnp function returns.
class igdService : public igdClient {
public:
  explicit igdService(upnp::Service s) : s_(std::move(s)) {}
  Status AddPortMappingCtx(const Context& ctx, const std::string& remoteHost, int extPort, const std::string& proto,
                           int intPort, const std::string& intClient, bool, const std::string& description,
                           int leaseSeconds) override {
    QM_TRY(ctx.err());
    return upnp::addPortMapping(s_, remoteHost, extPort, proto, intPort, intClient, description, leaseSeconds);
  }
  Status DeletePortMappingCtx(const Context& ctx, const std::string& remoteHost, int extPort,
                              const std::string& proto) override {
    QM_TRY(ctx.err());
    return upnp::deletePortMapping(s_, remoteHost, extPort, proto);
  }
  Result<std::string> GetExternalIPAddressCtx(const Context& ctx) override {
    QM_TRY(ctx.err());
    return upnp::externalIP(s_);
  }

private:
  upnp::Service s_;
};

}  // namespace

std::vector<igdPtr> findIGD(const Context& ctx, const IP& local) {
  std::vector<igdPtr> out;
  if (ctx.done()) return out;
  for (auto& s : upnp::discover(ipText(local), kIGDSearchQuiet)) out.push_back(std::make_shared<igdService>(std::move(s)));
  return out;
}

// ---- the mapper ----

portMapper::portMapper(portMapHost host, PortMapOptions opt) : host_(std::move(host)), opt_([&] {
  // Hooks left empty get the real functions, so the other methods call them untested.
  // defaultGateway is overloaded, so a lambda has to select the version without arguments.
  if (!opt.gateway) opt.gateway = [] { return defaultGateway(); };
  if (!opt.localToward) opt.localToward = localIPToward;
  if (!opt.findIGD) opt.findIGD = findIGD;
  return std::move(opt);
}()) {}

portMapper::~portMapper() { close(); }

void portMapper::start(const Context& ctx) {
  loopCtx_ = ctx.withCancel();
  loop_ = spawn("portmap", [this] { run(loopCtx_); });
}

void portMapper::run(const Context& ctx) {
  // Wakes the wait below when the context ends; without it close would have to sit out the whole
  // of nextWait.
  uint64_t token = ctx.onDone([this] { poke_.notify(); });
  while (!ctx.done()) {
    refresh(ctx);
    if (ctx.done()) break;
    poke_.waitFor(nextWait());
  }
  ctx.removeOnDone(token);
}

Duration portMapper::nextWait() {
  std::lock_guard lk(mu);
  if (maps.empty()) return std::max(opt_.idleWait, opt_.minWait);
  auto now = Clock::now();
  Duration w = opt_.maxWait;
  // Renews at half the time left: 3600 s left gives 1800 s, and the mapping closest to expiry
  // decides. An expired one gives a negative wait, which the last line raises to minWait.
  for (auto& [_, m] : maps) w = std::min<Duration>(w, (m.expires - now) / 2);
  return std::max(w, opt_.minWait);
}

void portMapper::close() {
  std::call_once(closeOnce_, [this] {
    // The order matters: cancelling stops the loop, closed_ set under mu makes refresh delete a
    // mapping it finishes later, and deletes_ is stopped only after the loop, which feeds it, has
    // been joined.
    loopCtx_.cancel();
    std::vector<mapping> ms;
    {
      std::lock_guard lk(mu);
      closed_ = true;
      for (auto& [_, m] : maps) ms.push_back(std::move(m));
      maps.clear();
    }
    // The loop may be inside a UPnP call that cannot be cut short: delete
    // meanwhile. A mapping it still makes, it deletes itself (closed_).
    std::vector<std::thread> ts;
    for (auto& m : ms) ts.push_back(spawn("portmap-unmap", [this, m] { unmap(m); }));
    if (loop_.joinable()) loop_.join();
    for (auto& t : ts) t.join();
    deletes_.stopAndJoin();
  });
}

std::string portMapper::Status() {
  std::lock_guard lk(mu);
  return status;
}

void portMapper::setStatus(const std::string& s) {
  std::lock_guard lk(mu);
  status = s;
}

std::string portMapper::external(const std::string& proto) {
  std::lock_guard lk(mu);
  auto it = maps.find(proto);
  if (it == maps.end() || it->second.expires <= Clock::now()) return "";
  return joinHostPort(ipText(it->second.extIP), static_cast<uint16_t>(it->second.extPort));
}

void portMapper::unmapLater(mapping m) {
  // If the task cannot be started, the delete runs on the caller's thread instead of being lost.
  // The lambda holds its own copy, so m is still whole for that.
  if (!deletes_.spawn("portmap-unmap", [this, m] { unmap(m); })) unmap(m);
}

void portMapper::unmap(const mapping& m) {
  // A fresh context, because close has cancelled loopCtx_ by the time it calls this; with that
  // one, igdService would refuse the call and exchange would stop after its first send.
  Context ctx = Context::background();
  if (m.method == "upnp") {
    if (m.upnp) (void)m.upnp->DeletePortMappingCtx(ctx.withTimeout(kUPnPDeleteTime), "", m.extPort, upper(m.proto));
    return;
  }
  auto gw = gatewayAddr(m.gw, opt_.gatewayPort);
  if (!gw) return;
  // NAT-PMP deletes with external port and lifetime both 0.
  if (m.method == "nat-pmp") {
    (void)exchange(ctx, *gw, natpmpRequest(m.proto, m.intPort, 0, 0));
  } else if (m.method == "pcp") {
    // Lifetime 0 deletes here too. PCP also needs the local address, looked up anew, and m itself,
    // whose nonce pcpMap reuses.
    auto local = opt_.localToward(m.gw);
    if (local) (void)pcpMap(ctx, *gw, *local, m.proto, m.intPort, m.extPort, 0, &m);
  }
}

Result<mapping> portMapper::mapPort(const Context& ctx, const IP& gw, const IP& local, const std::string& proto,
                                    int intPort, int extPort, const std::optional<mapping>& old) {
  auto to = gatewayAddr(gw, opt_.gatewayPort);
  const mapping* o = old ? &*old : nullptr;
  // Without an old mapping PCP, NAT-PMP and UPnP are tried in turn. A renewal tries the old method
  // and then UPnP, so an old UPnP mapping skips the first two.
  if (to && (!o || o->method == "pcp")) {
    auto m = pcpMap(ctx, *to, local, proto, intPort, extPort, opt_.lifetime, o);
    if (m) return m;
    log::debug("port mapping: {} {}: {}", proto, intPort, prefixed("pcp", m.error().message()));
  }
  if (to && (!o || o->method == "nat-pmp")) {
    auto m = natpmpMap(ctx, *to, proto, intPort, extPort, opt_.lifetime);
    if (m) return m;
    log::debug("port mapping: {} {}: {}", proto, intPort, prefixed("nat-pmp", m.error().message()));
  }
  auto m = upnpMap(ctx, o && o->method == "upnp" ? o->upnp : nullptr, local, proto, intPort, extPort, opt_.findIGD);
  if (m) m->gw = gw;
  else log::debug("port mapping: {} {}: {}", proto, intPort, m.error().message());
  return m;
}

void portMapper::refresh(const Context& ctx) {
  auto gw = opt_.gateway();
  if (!gw) {
    setStatus("no gateway");
    return;
  }
  auto local = opt_.localToward(*gw);
  if (!local) return;

  std::vector<std::pair<std::string, int>> want = {{"udp", host_.udpPort ? host_.udpPort() : 0}};
  if (int p = host_.tcpPort ? host_.tcpPort() : 0; p > 0) want.emplace_back("tcp", p);
  std::string method;  // of the last success in this refresh
  for (auto& [proto, port] : want) {
    if (ctx.done() || port <= 0) continue;
    std::optional<mapping> old;
    {
      std::lock_guard lk(mu);
      // Copied, so that mu is free during the network calls and external and Status need not wait
      // for them.
      if (auto it = maps.find(proto); it != maps.end()) old = it->second;
    }
    // A renewal asks for the external port it has. A first TCP mapping asks for 443, a first UDP
    // one for its own port: with TCP on 47781, 443 is tried first and 47781 after a failure.
    int ask = old ? old->extPort : proto == "tcp" ? 443 : port;
    auto m = mapPort(ctx, *gw, *local, proto, port, ask, old);
    if (!m && proto == "tcp" && ask == 443 && !ctx.done()) m = mapPort(ctx, *gw, *local, proto, port, port, old);
    if (!m) {
      std::lock_guard lk(mu);
      // Forgetting the mapping makes external return an empty string and lets the next refresh try
      // all three methods again.
      maps.erase(proto);
      continue;
    }
    if (!usableExternal(m->extIP)) {
      // A second NAT: no mapping of this router leads here. Delete them all,
      // not only the new one, so none lingers at the router until it lapses.
      std::vector<mapping> drop = {*m};
      {
        std::lock_guard lk(mu);
        status = fmt::format("double NAT ({} gave {})", m->method, ipText(m->extIP));
        for (auto& [_, x] : maps) drop.push_back(std::move(x));
        maps.clear();
      }
      log::info("port mapping: {} gave {}, which is not public: behind another NAT", m->method, ipText(m->extIP));
      for (auto& x : drop) unmap(x);
      return;
    }
    if (!old || old->extIP != m->extIP || old->extPort != m->extPort)
      log::info("port mapping: {} {} -> {}:{} via {}", proto, port, ipText(m->extIP), m->extPort, m->method);
    bool closed;
    {
      std::lock_guard lk(mu);
      // Read under the same lock in which close empties maps: a mapping is either stored before
      // that, and close deletes it, or comes after, and is deleted here.
      closed = closed_;
      if (!closed) maps[proto] = *m;
    }
    if (closed) {
      unmap(*m);
      return;
    }
    method = m->method;
  }
  // An ended context skips protocols, and the status below would report that as a router without
  // mappings.
  if (ctx.done()) return;

  std::string pub = host_.public4 ? host_.public4(ctx) : "";
  if (!pub.empty()) {
    std::vector<mapping> drop;
    {
      std::lock_guard lk(mu);
      for (auto it = maps.begin(); it != maps.end();) {
        std::string ext = ipText(it->second.extIP);
        if (ext == pub) {
          ++it;
          continue;
        }
        status = fmt::format("double NAT (router says {}, STUN sees {})", ext, pub);
        drop.push_back(std::move(it->second));
        it = maps.erase(it);
      }
    }
    for (auto& x : drop) unmapLater(std::move(x));
  }

  std::lock_guard lk(mu);
  if (!method.empty()) {
    // When the comparison above dropped every mapping, its double NAT text is left to stand.
    if (!maps.empty()) status = method;
  } else if (status.empty() || status == "pcp" || status == "nat-pmp" || status == "upnp" || status == "no gateway") {
    // Nothing is mapped now: an earlier method's name would claim otherwise.
    status = "no port mapping on this router";
  }
}

}  // namespace qm
