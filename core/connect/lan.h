// LAN discovery and TCP links.
//
// Every device broadcasts a small UDP beacon every 3 s saying that this
// device, of this account, accepts TCP links on this port. A device that
// hears a beacon from a device on its account list dials it over TCP; either
// side turns the connection into a link with secureMux and hands it to the
// link table. The TCP listener serves every inbound TCP link, not only LAN
// ones (hole punching and the connector reach it too).
//
// Beacon wire format: one UDP datagram holding one JSON object with the keys,
// in this order, "m" (the mark "qmp1"), "d" (the sender's device ID), "p" (the
// sender's bound TCP port) and "a" (the sender's account tag). No other
// framing; receivers read at most 2048 bytes.
//
// The LAN layer knows nothing of the engine: it reaches it through
// LanMediator. Lock order: the engine's lock is never taken while lanNet's own
// lock is held.
#pragma once

#include <condition_variable>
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

#include "core/connect/hostaddrs.h"
#include "core/connect/identity.h"
#include "core/connect/link.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/file.h"
#include "platform/base/spawn.h"
#include "platform/base/sync.h"
#include "platform/io/tcp.h"

namespace qm {

inline constexpr int kDefaultLANPort = 47781;
inline constexpr int kDefaultBeaconPort = 47780;
inline constexpr std::string_view kBeaconMark = "qmp1";
inline constexpr size_t kMaxBeacon = 2048;
inline constexpr Duration kBeaconEvery = 3s;
inline constexpr Duration kSightingFresh = 15s;
inline constexpr Duration kHoldBack = 4s;
inline constexpr Duration kRetryAfter = 5s;
inline constexpr Duration kLANDialTimeout = 3s;

struct lanBeacon {
  std::string m;
  std::string d;
  int64_t p = 0;
  std::string a;

  std::string encode() const;
  // The datagram as a beacon; none unless it is a JSON object whose present
  // keys have the right types (missing keys read as zero values).
  static std::optional<lanBeacon> decode(std::string_view datagram);
};

// 12 lower-case hex digits naming the account without revealing its ID; the
// same on every device. An empty account ID has a tag too.
std::string accountTag(std::string_view accountID);

// The subnet broadcast address of every LAN IPv4 interface network, each
// once, in the order found (dotted quads). Loopback and non-LAN skipped.
std::vector<std::string> broadcastTargets(const std::vector<IPNet>& nets);
std::vector<std::string> broadcastTargets();

// Sets SO_REUSEADDR and SO_REUSEPORT on a socket before it is bound, so that
// several instances on one host share the beacon port.
Status reuseAddr(int fd);

// What the LAN layer needs from the engine. Calls may come from any of the
// layer's threads; the engine takes its own lock inside them.
class LanMediator {
public:
  virtual ~LanMediator() = default;
  // This device's ID.
  virtual std::string ID() const = 0;
  virtual const Identity& identity() const = 0;
  // The engine's trust rule, given to every handshake.
  virtual TrustFunc trustFunc() = 0;
  // accountTag() of the configured account.
  virtual std::string accountTag() = 0;
  // Whether the device is on the account's device list.
  virtual bool knowsDevice(const std::string& id) = 0;
  // Whether the link table has a link to the device whose path ranks above 2.
  virtual bool hasDirectLink(const std::string& id) = 0;
  // The name to show for a device in logs.
  virtual std::string deviceName(const std::string& id) = 0;
  // Hands a finished link to the link table, which installs or closes it.
  virtual void addLink(LinkPtr link) = 0;
  // Dials address and links to expect; the engine's dialTCP. The default is
  // dialLinkTCP with this mediator. The LAN layer passes a context that ends
  // when it closes.
  virtual Status dialTCP(const std::string& address, const std::string& expect, Duration timeout,
                         const Context& ctx = Context::background());
};

// Dials one TCP address within timeout, runs secureMux as the dialling side
// expecting device `expect`, and hands the link to med.addLink. Returns the
// first error met. Cancelling ctx cuts the dial and the handshake short.
Status dialLinkTCP(LanMediator& med, const std::string& address, const std::string& expect,
                   Duration timeout, const Context& ctx = Context::background());

// Settings of the LAN layer, with the engine's defaults applied (zero ports
// still mean the defaults here).
struct LanOptions {
  int LANPort = 0;
  int BeaconPort = 0;  // negative: no beacons
  std::string LANHost;
  bool AnyPorts = false;
  bool NoLANBeacons = false;
  bool ForceRelayOnly = false;

  // For tests: the clock, and the addresses beacons go to (replacing the
  // broadcast targets and 255.255.255.255).
  std::function<TimePoint()> now;
  std::function<std::vector<std::string>()> beaconTargets;
};

class lanNet {
public:
  struct lanSighting {
    std::string addr;  // source IP of the beacon with the beacon's port
    TimePoint first;
    TimePoint last;
  };

  ~lanNet();  // close()s
  lanNet(const lanNet&) = delete;
  lanNet& operator=(const lanNet&) = delete;

  // Ends the loops, closes the listener and the beacon socket, cuts short
  // handshakes in progress and waits for the layer's threads. Links already
  // handed over are not affected. Idempotent.
  void close();

  // host:port of the device's sighting when its last beacon is under 15 s old.
  std::string lanAddr(const std::string& id);

  // The TCP port the listener really bound.
  uint16_t port() const { return port_; }
  // Whether beacons are on (the beacon socket could be opened).
  bool beaconsOn() const { return bool(udp_); }

  // One received datagram from srcIP (textual IP): the drop rules, the
  // sighting update and maybeDial. Exposed for tests.
  void beaconRecv(const std::string& srcIP, std::string_view datagram);
  // Starts a LAN dial to peer when the rules allow it. Exposed for tests.
  void maybeDial(const std::string& peer);
  // Sends one beacon to every target. Exposed for tests.
  void beaconSend();

private:
  friend Result<std::unique_ptr<lanNet>> startLAN(LanMediator& e, const LanOptions& opt);
  lanNet(LanMediator& e, LanOptions opt);
  TimePoint now() const { return opt_.now ? opt_.now() : Clock::now(); }
  void acceptLoop();
  void senderLoop();
  void receiverLoop();
  void handleAccepted(ConnPtr c);
  // Counts a task that close() waits for; false once closing.

  // Constant after start.
  LanMediator& e_;
  LanOptions opt_;
  std::unique_ptr<TcpListener> ln_;
  uint16_t port_ = 0;
  Fd udp_;
  Fd udpWake_;  // eventfd that wakes the receiver on close
  int beaconPort_ = 0;
  Done stop_;
  Context stopCtx_;

  std::mutex mu_;  // guards seen_ and tries_
  std::map<std::string, lanSighting> seen_;
  std::map<std::string, TimePoint> tries_;

  std::once_flag closeOnce_;
  TaskGroup tasks_;  // handshakes and dials; close joins them
  std::vector<std::thread> loops_;
};

// Opens the listener (falling back to any free port when the port is taken),
// the beacon socket when beacons are on, and starts the loops. Fails with
// "cannot open a network port: ..." when no TCP port can be had.
Result<std::unique_ptr<lanNet>> startLAN(LanMediator& e, const LanOptions& opt);

}  // namespace qm
