// connector: decides when to try to reach each device of the account, and
// by which path.
//
// One loop goes over the device list every tick and whenever something
// relevant changes (a poke, a network change). A device without a direct
// link that is due and looks reachable gets one attempt on a thread of its
// own, which walks the paths from the best to the worst (LAN, last QUIC
// address, hole punching, peer relays, service relay) and stops at the first
// link. Failed devices back off from 10 s, doubling, to 30 min; a device
// linked only through a relay is tried for something better at most every
// 10 min.
//
// The paths reach the connector through ConnectorHost (the engine's adapter,
// fakes in tests); a path whose layer does not run is skipped.
//
// Thread safety: every public method may be called from any thread. mu_
// guards st_ and is never held while dialling, sleeping or calling the host.
// stop() cancels every attempt's context and joins the loop and the
// attempts; the host's dials end when their context does.
//
// Ownership: only the owner holds the connector; its own threads use it by
// reference, and stop() (also run by the destructor) joins them first.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/link.h"
#include "platform/base/context.h"
#include "platform/base/spawn.h"
#include "platform/io/netwatch.h"

namespace qm {

using namespace std::chrono_literals;

struct ConnectorTimings {
  Duration tick = 3s;             // a pass at least this often
  Duration merge = 100ms;         // wake-ups within this after a poke share a pass
  Duration fingerprint = 15s;     // the fallback network check
  Duration netMerge = 500ms;      // netlink events merged over this
  Duration backoffFirst = 10s;
  Duration backoffMax = 30min;
  Duration upgradeEvery = 10min;  // relay-linked devices: one try for a better path per this
  Duration lastQUIC = 15min;      // a link ended within this: redial its QUIC address
  Duration tcpDial = 3s;
  Duration punchHold = 3s;        // the higher ID waits this before punching
  Duration serviceHold = 20s;     // ... and this before asking for the service relay
  Duration punchLimit = 60s;
  Duration offerWithin = 10min;   // a peer's offer this recent leaves punching to it
  Duration ping = 3s;             // links must answer within this after a network change
};

struct ConnectorOptions {
  bool ForceRelayOnly = false;
  bool NoPeerRelay = false;
  bool NoServiceRelay = false;
  bool NoNetWatch = false;  // tests: no netlink socket
  ConnectorTimings timings;
};

// A device of the account other than this one.
struct ConnPeer {
  std::string ID;
  std::string Name;
  bool Online = false;  // the mesh service reports it online
};

class ConnectorHost {
public:
  virtual ~ConnectorHost() = default;
  virtual std::string selfID() = 0;
  // The engine is stopped, or this device was removed from the account.
  virtual bool idle() = 0;
  virtual std::vector<ConnPeer> devices() = 0;
  // The path of the engine's link to id, if it has one.
  virtual std::optional<Path> linkPath(const std::string& id) = 0;
  // Reports a change of the device states to the engine.
  virtual void changed() = 0;
  // The network fingerprint now.
  virtual std::string fingerprint() = 0;
  // After a network change: pings every link, closes those that do not
  // answer within timeout. Runs off the loop thread.
  virtual void checkLinks(Duration timeout) = 0;

  // LAN (skipped when it does not run).
  virtual bool lanRuns() = 0;
  virtual std::string lanAddr(const std::string& id) = 0;
  virtual Status dialTCP(const std::string& address, const std::string& id, Duration timeout,
                         const Context& ctx) = 0;

  // UDP transport.
  virtual bool udpRuns() = 0;
  // The remote address of the last QUIC link to id when a link to it ended
  // less than `within` ago; empty otherwise.
  virtual std::string lastQUIC(const std::string& id, Duration within) = 0;
  virtual Status dialQUIC(const std::string& address, const std::string& id, const Context& ctx) = 0;
  virtual void forgetNAT() = 0;
  virtual void pokePortMap() = 0;

  // Mesh service session.
  virtual bool hasHub() = 0;

  // Hole punching: off until a host provides it.
  virtual bool punchRuns() { return false; }
  virtual bool offeredWithin(const std::string&, Duration) { return false; }
  virtual Status punch(const std::string& id, const Context& ctx);

  // Peer relays and the service relay: none until a host provides them.
  virtual std::vector<LinkPtr> relayCandidates(const std::string&) { return {}; }
  virtual Status dialViaRelay(const LinkPtr& via, const std::string& id, const Context& ctx);
  // The hub is the mesh service session and it can open relay rooms.
  virtual bool serviceRelayRuns() { return false; }
  virtual Status dialServiceRelay(const std::string& id, const Context& ctx);
};

// One device's record.
struct connState {
  bool busy = false;
  TimePoint nextTry{};
  Duration backoff{};
  TimePoint lastDirect{};
  bool waiting = false;
  std::string lastErr;
};

// The back-off after one more failure: 10 s from 0, then doubling, capped.
Duration nextBackoff(Duration cur, const ConnectorTimings& t);

// Every interface address as "ip/prefix" minus loopback and link-local
// unicast, sorted and joined with ",".
std::string networkFingerprint();

class connector {
public:
  static std::shared_ptr<connector> newConnector(std::shared_ptr<ConnectorHost> host, ConnectorOptions opt);
  ~connector();

  // Opens the network watcher (in the caller's network namespace) and
  // starts the loop.
  void start();
  // Ends the loop and every attempt; returns once they have ended.
  void stop();

  void poke();
  void resetPeer(const std::string& id);
  void resetAll();
  void setErr(const std::string& id, const std::string& text);
  // A copy of the device's record (none if it has none).
  std::optional<connState> peek(const std::string& id);

  // Exposed for tests; run() is what start() runs.
  void run();
  void pass();
  void attempt(bool upgrade, const ConnPeer& d);
  bool tryConnect(bool upgrade, const ConnPeer& d);
  bool online(const ConnPeer& d);
  // Takes the fingerprint now and acts on a change.
  void checkNetwork();

private:
  connector(std::shared_ptr<ConnectorHost> host, ConnectorOptions opt);
  connState& stateLocked(const std::string& id);
  bool directLink(const std::string& id);
  // Sleeps d unless stopped first; true when stopped.
  bool sleep(Duration d);

  const std::shared_ptr<ConnectorHost> h_;
  const ConnectorOptions opt_;
  const ConnectorTimings& t_;
  const Context ctx_ = Context::background().withCancel();

  std::mutex mu_;
  std::map<std::string, connState> st_;  // guarded by mu_

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool poked_ = false;       // guarded by wakeMu_
  bool netEvent_ = false;    // guarded by wakeMu_
  bool stopping_ = false;    // guarded by wakeMu_
  std::string netFP_;        // loop thread only
  TimePoint fpAt_{};         // loop thread only

  std::mutex stopMu_;  // one stop() at a time
  std::unique_ptr<NetWatcher> watch_;
  std::thread loop_;
  TaskGroup tasks_;  // attempts and link checks
};

}  // namespace qm
