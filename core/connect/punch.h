// Hole punching: a direct QUIC link between two devices behind NAT routers.
//
// The initiator (connect) gathers its candidate addresses and sends them in
// an "offer" through the mesh service; the peer answers with its own
// ("answer") and becomes the responder. Both then send small signed UDP
// probes (kind 1, answered with kind 2) at each other's candidates so that
// each router opens a mapping; the initiator dials QUIC to the source of the
// first probe that reaches it. When that fails and exactly one side is
// behind a NAT that maps every destination to a new port, the birthday
// method follows: the "hard" side opens up to 256 extra sockets and sends
// probes with a short TTL from all of them at the peer's public address,
// the "easy" side sprays probes at random ports of the hard side's public
// address; the socket that hears one becomes a QUIC listener that the easy
// side dials. Every probe carries a MAC with a session key that only the two
// devices know; the TLS identity check decides every link.
//
// Signals (sigMsg) are JSON objects with keys t, sid, key, c, nat in that
// order ("offer", "answer", "go", "bday"), carried as the data of the mesh
// service's "signal" messages.
//
// The layer reaches the engine and the UDP transport only through
// PunchHost, so tests can fake either.
//
// Thread safety: every public method may be called from any thread. A
// session's mu is a leaf lock, never held across I/O or a host call.
// stop() ends every session and joins every thread started here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/connect/udp.h"
#include "platform/base/context.h"
#include "platform/base/spawn.h"

namespace qm {

// Every timing and count of a punching session; tests may shorten them.
struct PunchTimings {
  Duration answerWait = 8s;         // initiator: for the "answer"
  Duration responderLimit = 60s;    // the responder's whole session
  Duration goWait = 3s;             // responder: for "go"
  Duration goPause = 150ms;         // initiator: after sending "go"
  int primeBursts = 2;
  Duration primeGap = 15ms;
  int primeTTL = 3;
  Duration pingPhase = 9s;
  Duration pingEvery = 200ms;
  Duration linkCheck = 100ms;
  Duration bdayWait = 6s;           // easy side: for "bday"
  int bdaySockets = 256;
  int bdayTTL = 3;
  int bdayBursts = 15;
  Duration bdayBurstGap = 2s;
  int bdayProbes = 2048;
  Duration bdayProbeGap = 10ms;
  int bdayPortLo = 1024;
  int bdayPortHi = 65534;
  Duration bdayPhase = 28s;
  Duration claimedWait = 20s;       // a claimed socket waiting for QUIC
  Duration tcpDial = 3s;
};

inline constexpr size_t kMaxSignalCands = 64;
inline constexpr size_t kMinSessionKey = 16;
inline constexpr size_t kSessionKey = 24;

// One punching signal.
struct sigMsg {
  std::string t;
  std::string sid;  // 16 lower-case hex digits
  std::string key;  // base64url without padding; "offer" only
  std::vector<Cand> c;
  std::optional<natInfo> nat;
};
std::string encodeSignal(const sigMsg& m);
// Fails when data is not a signal object, sid is not 16 lower-case hex
// digits or there are more than 64 candidates.
Result<sigMsg> parseSignal(std::string_view data);

// 16 hex digits and the same 8 bytes, from the secure random source.
std::pair<std::string, std::string> randSID();

// The probe targets among cands ("host", "v6", "map", "srflx", "pred"), in
// order: IP literals only, not unspecified or multicast, IPv4-mapped forms
// as IPv4, each IPv4 target followed by its NAT64 form when synth gives one.
std::vector<SockAddr> udpTargetsOf(const std::vector<Cand>& cands,
                                   const std::function<std::optional<IP>(const IP&)>& synth);
// "hard", "easy" or "" for this device's and the peer's NAT.
std::string birthdayRoleOf(const natInfo& mine, const std::optional<natInfo>& peer);

// Raises the soft limit on open files to the hard limit: birthday sessions
// hold hundreds of sockets, and sync must never run out of descriptors.
void raiseFileLimit();

// What punching needs from the engine and the UDP transport.
class PunchHost {
public:
  virtual ~PunchHost() = default;
  virtual std::string selfID() = 0;
  virtual std::string deviceName(const std::string& id) = 0;
  // The engine has a "lan" or "direct" link to id.
  virtual bool linked(const std::string& id) = 0;
  // Through the mesh service session; "not connected to the service" without one.
  virtual Status sendSignal(const std::string& to, const std::string& data) = 0;
  virtual std::pair<std::vector<Cand>, natInfo> gather(const Context& ctx) = 0;
  virtual std::optional<IP> synth64(const IP& ip) = 0;
  // The transport's session registry, which routes probes to sessions.
  virtual void addSession(const std::string& sid, std::shared_ptr<punchSession> s) = 0;
  virtual void removeSession(const std::string& sid) = 0;
  // One datagram from the shared socket; ttl > 0 applies to this datagram
  // only (the socket's own TTL stays, live links share it).
  virtual Status sendShared(std::string_view packet, const SockAddr& to, int ttl) = 0;
  virtual Status dialQUIC(const std::string& address, const std::string& peer, const Context& ctx) = 0;
  virtual Status dialTCP(const std::string& address, const std::string& peer, Duration timeout,
                         const Context& ctx) = 0;
  // Runs a QUIC listener on sock that accepts peer only, waits up to wait
  // for a connection and then until it ends (or ctx ends), then closes the
  // listener, its transport and sock.
  virtual void serveClaimed(std::shared_ptr<UdpSocket> sock, const std::string& peer, Duration wait,
                            const Context& ctx) = 0;
};

// The transport's half of PunchHost over a udpNet.
class udpPunchHost : public PunchHost {
public:
  explicit udpPunchHost(udpNet& u) : u_(u) {}
  std::pair<std::vector<Cand>, natInfo> gather(const Context& ctx) override { return u_.gather(ctx); }
  std::optional<IP> synth64(const IP& ip) override { return u_.synth64(ip); }
  void addSession(const std::string& sid, std::shared_ptr<punchSession> s) override {
    u_.addSession(sid, std::move(s));
  }
  void removeSession(const std::string& sid) override { u_.removeSession(sid); }
  Status sendShared(std::string_view packet, const SockAddr& to, int ttl) override;
  Status dialQUIC(const std::string& address, const std::string& peer, const Context& ctx) override {
    return u_.dialQUIC(u_.transport(), address, peer, ctx);
  }
  void serveClaimed(std::shared_ptr<UdpSocket> sock, const std::string& peer, Duration wait,
                    const Context& ctx) override {
    u_.serveClaimed(std::move(sock), peer, wait, ctx);
  }

protected:
  udpNet& u_;
};

struct PunchOptions {
  bool NoBirthday = false;
  bool ForceRelayOnly = false;
  PunchTimings timings;
};

class puncher;

// One punching session, initiator or responder.
class punchSess : public punchSession, public std::enable_shared_from_this<punchSess> {
public:
  punchSess(puncher& p, std::string peer, std::string sidStr, std::string key, bool initiator, Context ctx);

  // punchSession
  std::string peer() const override { return peer_; }
  std::string key() const override { return key_; }
  void onProbe(const probe& pr, const SockAddr& from, UdpSocket* sock) override;

  // The steps, exposed for tests.
  Status run();
  Status respond(const sigMsg& offer);
  void prime();
  std::vector<SockAddr> udpTargets();
  void pinger(Duration d);
  void tcpDials();
  std::string birthdayRole();
  Status openBirthdaySockets();
  void birthdayProbe();
  void claim(const std::shared_ptr<UdpSocket>& sock, const SockAddr& from);
  void finish();
  bool linked();
  // True as soon as linked() holds, checked every linkCheck until d has
  // passed; once the session has finished, linked() at once.
  bool waitLinked(Duration d);

  // Hands a signal over without blocking.
  void deliver(const sigMsg& m);

  const std::string peer_;
  const std::string sidStr;
  const std::string key_;
  const bool initiator;
  const Context ctx;  // ends with finish()

  // Tests.
  std::string role();
  size_t extraCount();
  size_t openedSockets() const { return opened_.load(); }
  size_t probesSent() const { return sprayed_.load(); }

private:
  friend class puncher;
  // Waits until pred holds (under mu), d passes or ctx ends; pred's value.
  template <class Pred>
  bool waitFor(Duration d, Pred pred);
  void birthdayRead(std::vector<std::shared_ptr<UdpSocket>> socks);
  void birthdaySend(SockAddr target);
  void dialFrom(const SockAddr& from);

  puncher& p_;
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> sprayed_{0};

  std::mutex mu;
  std::condition_variable cv;                      // signals and the end of ctx
  std::vector<Cand> remote;                        // guarded by mu
  std::optional<natInfo> rnat;                     // guarded by mu
  natInfo mine;                                    // guarded by mu
  bool dialing = false;                            // guarded by mu
  std::string bdayRole;                            // guarded by mu
  std::vector<std::shared_ptr<UdpSocket>> extra;   // guarded by mu
  std::set<const UdpSocket*> bdayAll;              // guarded by mu: every one opened
  bool claimed = false;                            // guarded by mu
  std::optional<sigMsg> answer;                    // guarded by mu: one slot
  bool bday = false;                               // guarded by mu
  bool goCh = false;                               // guarded by mu
  bool finished = false;                           // guarded by mu
};

// The punching layer of one device: its sessions and offers.
class puncher {
public:
  puncher(PunchHost& h, PunchOptions opt);
  ~puncher();  // stop()s
  puncher(const puncher&) = delete;
  puncher& operator=(const puncher&) = delete;

  // One attempt as the initiator; ok when a direct link to peer exists at
  // the end. "no direct path", "no answer", "not connected to the service",
  // "cannot open sockets" or ctx's error otherwise.
  Status connect(const Context& ctx, const std::string& peer);
  // A signal from a device on the list.
  void onSignal(const std::string& from, const std::string& data);
  Status sendSignal(const std::string& to, const sigMsg& m);
  // An offer from peer arrived within the duration.
  bool offeredWithin(const std::string& peer, Duration within);
  // Ends every session and joins every thread; idempotent.
  void stop();

  PunchHost& host() { return h_; }
  const PunchOptions& options() const { return opt_; }
  const PunchTimings& timings() const { return opt_.timings; }
  // Tests: the live sessions, and how many responders were ever started.
  std::shared_ptr<punchSess> session(const std::string& sid);
  int respondersStarted() const { return responders_.load(); }

private:
  friend class punchSess;
  void drop(const std::string& from, std::string_view why, size_t bytes);
  bool spawn(std::string name, std::function<void()> fn) { return tasks_.spawn(std::move(name), std::move(fn)); }
  void dropSess(const punchSess* s);

  PunchHost& h_;
  const PunchOptions opt_;
  const Context ctx_ = Context::background().withCancel();
  std::atomic<int> responders_{0};

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<punchSess>> sess_;  // guarded by mu_
  std::map<std::string, TimePoint> offers_;                 // guarded by mu_

  TaskGroup tasks_;
};

}  // namespace qm
