// The UDP side of connectivity: one socket for QUIC links, STUN and probes.
//
// udpNet owns the device's one UDP socket (dual-stack, IPv4-only as a
// fallback) and the QUIC transport on it. QUIC links it dials or accepts go
// to the link table as quicLinks. Datagrams that are not QUIC (first byte
// below 64) come to handlePacket: STUN answers go to the query waiting for
// their transaction ID, probes to the punching session they name once
// sender and MAC check out, anything else is dropped. It also measures the
// NAT in front of the device (probeNAT: STUN to the configured servers, the
// result kept 45 s), finds a NAT64 prefix (findNAT64, once at start) and
// lists the addresses a peer may reach it at (gather).
//
// Probe packet (makeProbe, parseProbe): bytes 0-3 the magic 0x1E "QMP",
// byte 4 the probe kind, bytes 5-12 the punching session ID (raw), byte 13
// n, the length of the sender's device ID (at most 64), then the ID, then
// the first 16 bytes of HMAC-SHA-256 keyed with the session key over bytes
// 0 to 13+n. Always exactly n + 30 bytes.
//
// The layer knows the engine only through LanMediator; DNS and the
// interface list come through UdpOptions so tests reach no real network.
// Thread safety: all methods may be called from any thread. mu is a leaf
// lock, never held across network I/O or a call into the mediator.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/connect/hostaddrs.h"
#include "core/connect/lan.h"
#include "core/connect/link.h"
#include "core/connect/portmap.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/io/udp.h"
#include "platform/quic/quic.h"

namespace qm {

inline constexpr int kDefaultUDPPort = 47782;
inline constexpr Duration kSTUNWait = 400ms;
inline constexpr int kSTUNTries = 3;
inline constexpr Duration kNATFresh = 45s;
inline constexpr Duration kProbeNATTime = 2500ms;
inline constexpr Duration kNAT64Time = 5s;
inline constexpr Duration kQUICDialTime = 8s;
inline constexpr size_t kMaxDatagram = 1500;
inline constexpr std::string_view kNAT64Name = "ipv4only.arpa";

// The QUIC settings of every QUIC dial and listener.
quic::Config quicConfig();

// What a NAT probe measured. JSON keys kind, public4, ports, srflx (the
// last three left out when empty); `at` is not sent.
struct natInfo {
  std::string Kind;  // "open", "easy", "hard", "unknown"; empty before a probe
  std::string Public4;
  std::vector<int> Ports;
  std::vector<std::string> Srflx;
  TimePoint at{};
};
void to_json(Json& j, const natInfo& n);
void from_json(const Json& j, natInfo& n);
void to_json(OJson& j, const natInfo& n);
void from_json(const OJson& j, natInfo& n);

// One candidate address: JSON keys "a" (host:port) and "t" (its type).
struct Cand {
  std::string Addr;
  std::string Type;
  bool operator==(const Cand&) const = default;
};
void to_json(Json& j, const Cand& c);
void from_json(const Json& j, Cand& c);
void to_json(OJson& j, const Cand& c);
void from_json(const OJson& j, Cand& c);

// ---- probes ----

struct probe {
  uint8_t kind = 0;
  std::string sid;     // 16 lower-case hex digits
  std::string sender;  // the sender's device ID
  std::string mac;     // 16 bytes
  std::string signedPart;  // bytes 0 to 13+n
};

// sid: 16 hex digits. Empty when sid is not that or the ID is longer than 64.
std::string makeProbe(uint8_t kind, std::string_view sender, std::string_view key, std::string_view sid);
// None unless the packet is exactly a probe.
std::optional<probe> parseProbe(std::string_view packet);
// Whether the probe's MAC is the one key makes (compared in constant time).
bool probeMACOK(const probe& p, std::string_view key);

// A punching session as the demultiplexer sees it (the session itself is
// the punching code's).
class punchSession {
public:
  virtual ~punchSession() = default;
  virtual std::string peer() const = 0;
  virtual std::string key() const = 0;
  // A probe of this session from its peer with a good MAC; from is
  // normalised, sock is the socket it arrived on. Must not block.
  virtual void onProbe(const probe& p, const SockAddr& from, UdpSocket* sock) = 0;
};

// ---- addresses ----

// DNS for one family: the addresses of host, in the resolver's order.
using Resolver = std::function<std::vector<IP>(const Context& ctx, const std::string& host, bool ipv6)>;
// getaddrinfo, given up on when ctx ends.
Resolver systemResolver();
// "host:port" to one UDP address of the family asked for: an IP literal
// only of that family, else the first DNS answer; none when malformed.
std::optional<SockAddr> resolveUDP(const Context& ctx, const std::string& hostport, bool ipv6, const Resolver& r);
// An IPv4-mapped IPv6 address as plain IPv4 (same port); others unchanged.
SockAddr normAddr(const SockAddr& a);
// The text form of every interface address.
std::set<std::string> localIPs(const std::vector<IPNet>& ifaces);
std::set<std::string> localIPs();

// ---- links ----

// One QUIC stream together with its connection, as a connection object.
// close() stops reading (code 0) and finishes the sending half.
class qstream : public Conn {
public:
  qstream(ConnPtr s, quic::ConnectionPtr c) : s_(std::move(s)), c_(std::move(c)) {}
  Result<size_t> read(void* buf, size_t n) override { return s_->read(buf, n); }
  Status write(const void* buf, size_t n) override { return s_->write(buf, n); }
  void close() override { s_->close(); }
  Status closeWrite() override { return s_->closeWrite(); }
  void setReadDeadline(Deadline d) override { s_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { s_->setWriteDeadline(d); }
  std::string localAddr() const override { return c_->localAddr(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }

private:
  ConnPtr s_;
  quic::ConnectionPtr c_;
};

// A link over one QUIC connection; its streams are the connection's own.
class quicLink : public Link {
public:
  quicLink(quic::ConnectionPtr c, std::string peer, std::string initiator, qm::Path path);

  // Both wait until ctx ends (Open: for stream credit).
  Result<ConnPtr> Open(const Context& ctx) override;
  Result<ConnPtr> Accept(const Context& ctx) override;
  // Closes the connection with application error code 0, then runs onClose.
  Status Close() override;
  std::shared_ptr<qm::Done> Done() const override { return c->done(); }
  // linkID of the handshake (exported once; the same at both ends).
  std::string ID() const override { return id_; }
  std::string Initiator() const override { return initiator; }
  qm::Path Path() const override { return path; }
  std::string Peer() const override { return peer; }

  const quic::ConnectionPtr c;
  const std::string peer;
  const std::string initiator;
  const qm::Path path;
  std::function<void()> onClose;

private:
  std::string id_;
};

// 16 lower-case hex digits exported from a QUIC handshake; empty on failure.
std::string linkID(const quic::Connection& c);

// ---- the layer ----

struct UdpOptions {
  int UDPPort = kDefaultUDPPort;
  bool AnyPorts = false;
  bool ForceRelayOnly = false;
  std::vector<std::string> STUNServers;  // "host:port"
  // The LAN layer's TCP port for "tcp" candidates; absent or 0: none.
  std::function<int()> lanPort;
  // Injected for tests; defaults: systemResolver, interfaceAddrs.
  Resolver resolve;
  std::function<Result<std::vector<IPNet>>()> interfaces;
  // Where probeNAT sends its STUN requests; default writeTo.
  std::function<Status(std::string_view, const SockAddr&)> stunSend;
  quic::Config quic = quicConfig();
  // Runs the port mapper, which asks this network's real router.
  bool PortMap = false;
  PortMapOptions portMap;
};

// The engine's settings as UDP options (port 0 means the default). The port
// mapper stays off: tests start transports from these, and the mapper would
// talk to the machine's own router.
UdpOptions udpOptions(const EngineOptions& o);
// The device's own transport: udpOptions, the LAN layer's port (for "tcp"
// candidates and the TCP mapping) and the port mapper unless NoPortMap.
UdpOptions deviceUdpOptions(const EngineOptions& o, std::function<int()> lanPort);

class udpNet {
public:
  using SendFunc = std::function<Status(std::string_view packet, const SockAddr& to)>;

  ~udpNet();  // close()s
  udpNet(const udpNet&) = delete;
  udpNet& operator=(const udpNet&) = delete;

  // Cancels every wait started here, then closes the listener, the
  // transport and the socket, deletes the port mappings at the router, and
  // joins the layer's threads. Links already handed over end with the
  // transport. Idempotent.
  void close();

  // Dials one QUIC link to device peer at address ("ip:port") within 8 s
  // (or until ctx ends) and hands it to the link table.
  Status dialQUIC(quic::Transport& tr, const std::string& address, const std::string& peer,
                  const Context& ctx = Context::background());
  // Accepts until the listener fails; hook sees each connection first.
  void acceptLoop(std::shared_ptr<quic::Listener> ln, std::function<void(quic::Connection&)> hook);
  // One datagram that is not QUIC, from the shared socket or (punching)
  // another one.
  void handlePacket(std::string_view packet, const SockAddr& from, UdpSocket* sock);
  Status writeTo(std::string_view packet, const SockAddr& to);

  // One STUN exchange: up to 3 sends, 400 ms apart; "no STUN reply" after
  // that, ctx's error when it ends first.
  Result<SockAddr> stunQuery(const Context& ctx, const SockAddr& server, const SendFunc& send);
  // The NAT kind and public addresses, measured at most every 45 s.
  natInfo probeNAT(const Context& ctx);
  void forgetNAT();
  // Looks up the NAT64 prefix (once, at start).
  void findNAT64();
  // prefix + the 4 bytes of an IPv4 address when a NAT64 prefix is known.
  std::optional<IP> synth64(const IP& ip);
  // The candidates in order, with the NAT measurement.
  std::pair<std::vector<Cand>, natInfo> gather(const Context& ctx);

  // Punching's winning extra socket: a QUIC listener on it that accepts
  // only peer, handing links to the link table. Waits up to wait for a
  // connection, then until that ends or ctx or the layer does; then closes
  // the listener, its transport and sock.
  void serveClaimed(std::shared_ptr<UdpSocket> sock, const std::string& peer, Duration wait, const Context& ctx);

  void addSession(const std::string& sid, std::shared_ptr<punchSession> s);
  void removeSession(const std::string& sid);

  std::string String() const;
  uint16_t port() const { return port_; }
  quic::Transport& transport() { return *tr_; }
  UdpSocket& socket() { return *pc_; }
  // For the view model, read under mu.
  std::string natKind();
  bool hasNAT64();
  // The port mapper's status, "" without one.
  std::string portMapStatus();
  // Asks the port mapper to refresh now (after a network change).
  void pokePortMap();
  portMapper* portMap() { return pm_.get(); }

private:
  friend Result<std::unique_ptr<udpNet>> startUDP(LanMediator& e, UdpOptions opt);
  udpNet(LanMediator& e, UdpOptions opt) : e_(e), opt_(std::move(opt)) {}
  void readLoop();
  std::vector<IPNet> ifaces();

  struct slot;

  // Constant after start.
  LanMediator& e_;
  UdpOptions opt_;
  std::unique_ptr<UdpSocket> pc_;
  uint16_t port_ = 0;
  std::shared_ptr<quic::Transport> tr_;
  std::shared_ptr<quic::Listener> ln_;
  std::unique_ptr<portMapper> pm_;  // none unless opt_.PortMap
  Context ctx_ = Context::background().withCancel();

  std::mutex mu;
  std::map<std::string, std::shared_ptr<slot>> stunWait;         // guarded by mu
  std::map<std::string, std::shared_ptr<punchSession>> sess;     // guarded by mu
  std::optional<natInfo> nat;                                    // guarded by mu
  std::optional<IP> nat64;                                       // guarded by mu: 16 bytes

  std::once_flag closeOnce_;
  std::vector<std::thread> loops_;
};

// Opens the socket, the transport and the QUIC listener (the identity's
// certificate, the mediator's trust rule, a client certificate demanded),
// and starts the accept loop, the read loop, findNAT64 and, with
// opt.PortMap, the port mapper.
Result<std::unique_ptr<udpNet>> startUDP(LanMediator& e, UdpOptions opt);

}  // namespace qm
