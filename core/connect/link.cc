/*
 * Ranks paths, parses and classifies IP addresses, and turns a raw connection into an
 * authenticated, multiplexed link. secureMux runs the TLS handshake under a deadline, reads the
 * peer's ID and the link ID from the finished session, then gives the TLS connection to a mux
 * session owned by the new muxLink. Open runs the session's blocking open on a task, so that the
 * caller can leave when its context ends. Tasks left behind wait in abandoned until reap joins
 * them: on a later abandoned Open, in Close or in the destructor.
 */
#include "core/connect/link.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/base/spawn.h"

namespace qm {

// ---- Path ----

int Path::rank() const {
  if (Kind == "lan" || Kind == "direct") return 3;
  if (Kind == "relay") return Via == "service" ? 1 : 2;
  return 0;
}

bool Path::viaService() const { return Kind == "relay" && Via == "service"; }

std::string Path::String() const {
  if (Kind == "relay") return "relay via " + Via;
  return Kind + " " + Net + " " + Addr;
}

namespace {

template <class J>
void pathToJson(J& j, const Path& p) {
  j = J::object();
  j["kind"] = p.Kind;
  putIfNonEmpty(j, "via", p.Via);
  putIfNonEmpty(j, "addr", p.Addr);
  putIfNonEmpty(j, "net", p.Net);
}

template <class J>
void pathFromJson(const J& j, Path& p) {
  p.Kind = jget<std::string>(j, "kind");
  p.Via = jget<std::string>(j, "via");
  p.Addr = jget<std::string>(j, "addr");
  p.Net = jget<std::string>(j, "net");
}

}  // namespace

void to_json(Json& j, const Path& p) { pathToJson(j, p); }
void from_json(const Json& j, Path& p) { pathFromJson(j, p); }
void to_json(OJson& j, const Path& p) { pathToJson(j, p); }
void from_json(const OJson& j, Path& p) { pathFromJson(j, p); }

// Rank decides first: a lan path (3) beats a relay via the service (1) whatever the IDs. At equal
// rank the lower ID wins, so an ID starting "0a" beats one starting "1b". Both ends hold the same
// two IDs and so keep the same link; with equal rank and ID neither is better.
bool better(const Path& pa, const std::string& ida, const Path& pb, const std::string& idb) {
  if (pa.rank() != pb.rank()) return pa.rank() > pb.rank();
  return ida < idb;  // std::string compares bytes as unsigned char
}

bool better(const Link& a, const Link& b) { return better(a.Path(), a.ID(), b.Path(), b.ID()); }

// ---- addresses ----

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IP ip(16);
  if (s.find(':') != std::string::npos) {
    // inet_pton refuses a zone, so "fe80::1%eth0" is cut to "fe80::1" first.
    if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    if (inet_pton(AF_INET6, s.c_str(), ip.data()) != 1) return std::nullopt;
    return ip;
  }
  ip.resize(4);
  if (inet_pton(AF_INET, s.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<IP> addrIP(const SockAddr& addr) {
  if (addr.family() == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&addr.ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    return IP(b, b + 4);
  }
  if (addr.family() == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr.ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    return IP(b, b + 16);
  }
  return std::nullopt;
}

std::optional<IP> addrIP(const std::string& address) {
  std::string host;
  uint16_t port;
  if (!splitHostPort(address, &host, &port)) return std::nullopt;
  return parseIP(host);
}

bool isLAN(const std::optional<IP>& ip) {
  if (!ip) return false;
  const IP& b = *ip;
  const uint8_t* v4 = nullptr;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (b.size() == 4) v4 = b.data();
  else if (b.size() == 16 && std::memcmp(b.data(), mapped, 12) == 0) v4 = b.data() + 12;
  else if (b.size() != 16) return false;

  if (v4) {
    if (v4[0] == 100 && (v4[1] & 0xc0) == 64) return false;  // 100.64.0.0/10
    // The masks pick ranges: 172.20 passes because 20 & 0xf0 is 16, 172.32 does not because 32 &
    // 0xf0 is 32.
    return v4[0] == 127 || v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
           (v4[0] == 192 && v4[1] == 168) || (v4[0] == 169 && v4[1] == 254);
  }
  static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data(), loop6, 16) == 0) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                    // fc00::/7
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;              // fe80::/10
}

bool isLAN(const std::string& ip) { return isLAN(parseIP(ip)); }

Path pathFor(const std::string& net, const std::string& remote) {
  Path p;
  p.Net = net;
  p.Addr = remote;
  // An empty remote or a host name counts as direct, since neither yields an IP.
  p.Kind = !remote.empty() && isLAN(addrIP(remote)) ? "lan" : "direct";
  return p;
}

// ---- muxLink ----

mux::Config yamuxConfig() {
  mux::Config c;
  c.acceptBacklog = 256;
  c.enableKeepAlive = true;
  c.keepAliveInterval = 15s;
  c.connectionWriteTimeout = 30s;
  c.maxStreamWindowSize = 8 << 20;
  c.streamOpenTimeout = 20s;
  c.streamCloseTimeout = 5min;
  return c;
}

std::string linkID(const tls::TlsConn& tc) {
  // Both ends of one TLS session export the same bytes for a label, so they agree on the ID
  // without sending it; 8 bytes give 16 digits.
  auto km = tc.exportKeyingMaterial(kLinkIDLabel, "", 8);
  if (!km || km->size() != 8) return "";
  std::string out;
  for (unsigned char c : *km) out += fmt::format("{:02x}", c);
  return out;
}

struct muxLink::Opener {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool finished = false;
  bool gaveUp = false;  // the caller left: a stream opened now is ours to drop
  Result<ConnPtr> result = fail("not run");
  std::thread th;
};

Result<ConnPtr> muxLink::Open(const Context& ctx) {
  if (auto e = ctx.err(); !e) return fail(e.error());
  auto op = std::make_shared<Opener>();
  // The empty lock matters: without it the context could end between the waiter's test of
  // ctx.done() and its wait, and the wake-up would be lost.
  auto token = ctx.onDone([op] {
    { std::lock_guard lk(op->mu); }
    op->cv.notify_all();
  });
  op->th = spawn("link-open", [this, op] {
    auto r = sess->open();
    bool drop;
    {
      std::lock_guard lk(op->mu);
      drop = op->gaveUp;
      if (!drop) op->result = std::move(r);
      op->finished = true;
    }
    op->cv.notify_all();
    // The peer learns at once that nobody will use it.
    if (drop && r) {
      if (auto* s = dynamic_cast<mux::Stream*>(r->get())) s->reset();
    }
  });
  bool gaveUp;
  {
    std::unique_lock lk(op->mu);
    auto deadline = ctx.deadline();
    while (!op->finished && !ctx.done()) {
      if (deadline)
        op->cv.wait_until(lk, *deadline);
      else
        op->cv.wait(lk);
    }
    // Set under the same lock as finished, so exactly one side owns the stream: either the caller
    // takes result or the task resets it. An open that finished just as the context ended still
    // goes to the caller.
    gaveUp = op->gaveUp = !op->finished;
  }
  ctx.removeOnDone(token);
  if (!gaveUp) {
    op->th.join();
    return std::move(op->result);
  }
  reap(false);
  {
    std::lock_guard lk(openMu);
    // The thread is still joinable, and destroying a joinable std::thread ends the process, so it
    // is kept for reap.
    abandoned.push_back(std::move(op));
  }
  return fail(ctx.err().error());
}

// Joins the abandoned opens that have finished, or all of them.
void muxLink::reap(bool all) {
  std::vector<std::shared_ptr<Opener>> join;
  {
    std::lock_guard lk(openMu);
    // Openers to keep go first; the rest are moved out and joined after openMu is released, so a
    // slow join does not hold up another Open.
    auto ended = std::stable_partition(abandoned.begin(), abandoned.end(), [&](const auto& op) {
      std::lock_guard ol(op->mu);
      return !all && !op->finished;
    });
    join.assign(std::make_move_iterator(ended), std::make_move_iterator(abandoned.end()));
    abandoned.erase(ended, abandoned.end());
  }
  for (auto& op : join) op->th.join();
}

Result<ConnPtr> muxLink::Accept(const Context& ctx) { return sess->accept(ctx); }

Status muxLink::Close() {
  // Closing the session first makes waiting opens return; reap would otherwise block on them.
  sess->close();
  reap(true);
  return ok();
}

muxLink::~muxLink() {
  // The tasks reach sess through this, so all must be joined before the members go.
  bool waiting = false;
  {
    std::lock_guard lk(openMu);
    for (auto& op : abandoned) {
      std::lock_guard ol(op->mu);
      waiting = waiting || !op->finished;
    }
  }
  // Only a peer that stopped answering keeps an open waiting: the session
  // is of no further use, and ending it frees the task.
  if (waiting) sess->close();
  reap(true);
}

Result<std::shared_ptr<muxLink>> secureMux(const Identity& id, const TrustFunc& trust, ConnPtr conn,
                                           bool initiator, const std::string& expect,
                                           const std::string& kind, const std::string& via,
                                           const std::string& addr, const std::string& net,
                                           Duration handshakeTimeout) {
  // Bounds the handshake only. It is lifted once TLS is up, or the running link would fail when it
  // passed.
  conn->setDeadline(Clock::now() + handshakeTimeout);
  tls::Config cfg = id.TLSConfig(expect, trust);
  cfg.alpn = {std::string(kLinkALPN)};
  cfg.serverName = std::string(kLinkServerName);
  // A TLS server does not ask for a certificate by default, and the accepting side needs one to
  // learn the peer's ID.
  cfg.requireClientCert = !initiator;

  auto tc = initiator ? tls::client(std::move(conn), cfg) : tls::server(std::move(conn), cfg);
  if (!tc) return fail(tc.error());
  (*tc)->setDeadline(std::nullopt);

  auto peer = peerFromState((*tc)->state());
  if (!peer) {
    (*tc)->close();
    return fail(peer.error());
  }
  std::string lid = linkID(**tc);
  // Taken before the move: afterwards the session owns the connection and tc is empty.
  tls::TlsConn* raw = tc->get();
  auto sess = initiator ? mux::Session::client(std::move(*tc), yamuxConfig())
                        : mux::Session::server(std::move(*tc), yamuxConfig());
  // The last argument names the dialling device at both ends: the dialler gives its own ID, the
  // accepting side its peer's.
  return std::make_shared<muxLink>(std::move(lid), std::move(sess), raw, *peer,
                                   qm::Path{kind, via, addr, net}, initiator ? id.ID : *peer);
}

}  // namespace qm
