// Port mapping: asking the home router to forward public ports to this
// device, so peers reach it without punching.
//
// The mapper keeps two mappings: "udp" for the QUIC transport's port and,
// while the LAN layer runs, "tcp" for its listener (asking for public port
// 443 first). It asks the default gateway with PCP (RFC 6887), then NAT-PMP
// (RFC 6886), then UPnP IGD; a router that granted a mapping one way is
// renewed that way, with UPnP as the only fallback. Granted addresses become
// the "map" and "tcpmap" candidates of gather. A mapping whose external
// address is not public, or not the one STUN sees, is deleted again: there is
// a second NAT behind the router and the port would lead nowhere.
//
// Wire formats (all integers big-endian), to the gateway's UDP port 5351:
//   PCP MAP request, 60 bytes: 0 version 2, 1 opcode 1, 2-3 zero, 4-7
//   lifetime (0 deletes), 8-23 the client's address (IPv4-mapped), 24-35
//   nonce, 36 protocol (6 TCP, 17 UDP), 37-39 zero, 40-41 internal port,
//   42-43 suggested external port, 44-59 suggested external address
//   (::ffff:0.0.0.0). The reply: at least 60 bytes, version 2, opcode 0x81,
//   3 result, 4-7 lifetime, 24-35 the nonce sent, 42-43 external port, 44-59
//   external address.
//   NAT-PMP address request 0,0; reply: at least 12 bytes, 0 version 0, 1
//   opcode 128, 2-3 result, 8-11 the external IPv4 address. Mapping request,
//   12 bytes: 0 version 0, 1 opcode (1 UDP, 2 TCP), 2-3 zero, 4-5 internal
//   port, 6-7 suggested external port, 8-11 lifetime (both 0 delete). Reply:
//   at least 16 bytes, 1 opcode 128 + the request's, 2-3 result, 10-11
//   external port, 12-15 lifetime.
//
// Thread safety: every method may be called from any thread. mu guards the
// mappings and the status; it is a leaf lock, never held across a network
// exchange. UPnP calls cannot be interrupted: each is bounded by miniupnpc's
// own 3 s socket timeouts, and so is close().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/connect/link.h"
#include "platform/base/context.h"
#include "platform/base/spawn.h"
#include "platform/base/sync.h"
#include "platform/io/addr.h"

namespace qm {

inline constexpr int kGatewayPort = 5351;
inline constexpr uint32_t kMapLifetime = 7200;  // seconds asked for
inline constexpr Duration kUPnPExpiry = 2h;
inline constexpr Duration kUPnPClientTime = 3s;
inline constexpr Duration kUPnPDeleteTime = 2s;
inline constexpr std::chrono::milliseconds kIGDSearchQuiet{1500};
inline constexpr size_t kMaxGatewayReply = 1100;
inline constexpr std::string_view kMapDescription = "Quillmere";

// One UPnP IGD connection service (WANIPConnection v2 or v1, or
// WANPPPConnection v1). The context bounds what can be bounded: a call that
// starts after it ended fails at once.
class igdClient {
public:
  virtual ~igdClient() = default;
  virtual Status AddPortMappingCtx(const Context& ctx, const std::string& remoteHost, int extPort,
                                   const std::string& proto, int intPort, const std::string& intClient, bool enabled,
                                   const std::string& description, int leaseSeconds) = 0;
  virtual Status DeletePortMappingCtx(const Context& ctx, const std::string& remoteHost, int extPort,
                                      const std::string& proto) = 0;
  virtual Result<std::string> GetExternalIPAddressCtx(const Context& ctx) = 0;
};
using igdPtr = std::shared_ptr<igdClient>;

struct mapping {
  std::string proto;   // "udp" or "tcp"
  std::string method;  // "pcp", "nat-pmp" or "upnp"
  int intPort = 0;
  IP extIP;            // 16-byte form
  int extPort = 0;
  TimePoint expires{};
  IP gw;               // the gateway that granted it
  std::string nonce;   // 12 bytes, PCP only
  igdPtr upnp;         // UPnP only
};

// ---- wire formats ----

std::string pcpRequest(const IP& local, const std::string& proto, int intPort, int extPort, uint32_t lifetime,
                       std::string_view nonce);
std::string natpmpRequest(const std::string& proto, int intPort, int extPort, uint32_t lifetime);

struct pcpGrant {
  uint32_t lifetime = 0;
  int extPort = 0;
  IP extIP;  // 16 bytes
};
// "pcp: not supported", "pcp: result %d", "pcp: nonce mismatch"; a success
// that grants port 0 is "pcp: bad reply".
Result<pcpGrant> parsePCPReply(std::string_view reply, std::string_view nonce);
// The external IPv4 address (4 bytes); else "nat-pmp: not supported".
Result<IP> parseNATPMPAddress(std::string_view reply);
struct natpmpGrant {
  int extPort = 0;
  uint32_t lifetime = 0;
};
// reqOpcode: 1 (UDP) or 2 (TCP). "nat-pmp: bad reply" (a success granting
// port 0 too), "nat-pmp: result %d".
Result<natpmpGrant> parseNATPMPMap(std::string_view reply, int reqOpcode);

// ---- the gateway ----

// One request and its reply through a UDP socket connected to gw, so only
// gw's port answers: up to 3 sends, waiting 250 ms, 500 ms and 1 s. An error
// other than silence (a refused port) ends it at once; silence gives "no
// reply"; ctx ending gives its error.
Result<std::string> exchange(const Context& ctx, const SockAddr& gw, std::string_view request);

// The default IPv4 gateway in a routing table in the form of
// /proc/net/route; none when there is none.
std::optional<IP> defaultGateway(std::string_view routeTable);
// The same for this thread's network namespace.
std::optional<IP> defaultGateway();
// The local IPv4 address the system would send from toward gw (found by
// connecting a UDP socket; nothing is sent).
std::optional<IP> localIPToward(const IP& gw);
// False for none, unspecified, loopback, private (RFC 1918, fc00::/7),
// link-local and the shared address space 100.64.0.0/10.
bool usableExternal(const std::optional<IP>& ip);

// ---- the three methods ----

// gw is the gateway's address with its PCP port. With an old PCP mapping its
// nonce is reused (renewal or deletion); otherwise a fresh one is drawn.
Result<mapping> pcpMap(const Context& ctx, const SockAddr& gw, const IP& local, const std::string& proto, int intPort,
                       int extPort, uint32_t lifetime, const mapping* old);
Result<mapping> natpmpMap(const Context& ctx, const SockAddr& gw, const std::string& proto, int intPort, int extPort,
                          uint32_t lifetime);
using igdFinder = std::function<std::vector<igdPtr>(const Context& ctx, const IP& local)>;
// The given client, or else those find gives. "upnp: no gateway" when none
// answers; a refusal gives the client's error.
Result<mapping> upnpMap(const Context& ctx, igdPtr client, const IP& local, const std::string& proto, int intPort,
                        int extPort, const igdFinder& find);
// SSDP search for the three service types at once from local's interface.
std::vector<igdPtr> findIGD(const Context& ctx, const IP& local);

// ---- the mapper ----

// What the mapper needs from the transport.
struct portMapHost {
  std::function<int()> udpPort;
  std::function<int()> tcpPort;                           // 0 or absent: no LAN layer
  std::function<std::string(const Context&)> public4;     // what STUN sees; "" when unknown
};

// Seams and timings; the defaults are the real ones.
struct PortMapOptions {
  std::function<std::optional<IP>()> gateway;               // defaultGateway
  std::function<std::optional<IP>(const IP&)> localToward;  // localIPToward
  igdFinder findIGD;                                         // findIGD
  int gatewayPort = kGatewayPort;
  uint32_t lifetime = kMapLifetime;
  Duration minWait = 30s;   // between refreshes, at least
  Duration maxWait = 20min; // with mappings, at most
  Duration idleWait = 5min; // without mappings
};

class portMapper {
public:
  portMapper(portMapHost host, PortMapOptions opt = {});
  ~portMapper();  // close()s
  portMapper(const portMapper&) = delete;
  portMapper& operator=(const portMapper&) = delete;

  // Runs run() on a thread of its own until close().
  void start(const Context& ctx);
  // Refreshes, then waits for the next refresh or a poke, until ctx ends.
  void run(const Context& ctx);
  // Ends the loop, deletes every mapping at the router (in parallel) and
  // waits for all of it. Idempotent.
  void close();
  // An immediate refresh (after a network change).
  void poke() { poke_.notify(); }

  std::string Status();
  // host:port of the unexpired mapping of proto ("udp", "tcp"), or "".
  std::string external(const std::string& proto);

  void refresh(const Context& ctx);
  Result<mapping> mapPort(const Context& ctx, const IP& gw, const IP& local, const std::string& proto, int intPort,
                          int extPort, const std::optional<mapping>& old);
  // Deletes m at the router; errors are ignored.
  void unmap(const mapping& m);
  void setStatus(const std::string& s);

private:
  Duration nextWait();
  void unmapLater(mapping m);

  // Constant after construction.
  const portMapHost host_;
  const PortMapOptions opt_;

  std::mutex mu;
  std::map<std::string, mapping> maps;  // guarded by mu
  std::string status;                   // guarded by mu
  bool closed_ = false;                 // guarded by mu

  Signal poke_;
  Context loopCtx_ = Context::background().withCancel();
  std::thread loop_;
  TaskGroup deletes_;  // deletions found by STUN, which must not hold up the refresh
  std::once_flag closeOnce_;
};

}  // namespace qm
