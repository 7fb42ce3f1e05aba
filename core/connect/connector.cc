/*
 * Keeps trying to link this device to its reachable peers and to replace relayed links with direct
 * ones. One loop thread, run(), checks for network changes, calls pass() and sleeps until a tick,
 * a poke or a network event. pass() starts attempt() as a task for peers that are due, and
 * tryConnect goes through LAN, the last QUIC address, hole punching, peer relays and the service
 * relay in that order. The outcome goes into the per-peer state under mu_, which decides when
 * pass() tries again; wakeMu_ guards the flags that wake or stop the loop.
 */
#include "core/connect/connector.h"

#include <algorithm>

#include "core/connect/hostaddrs.h"
#include "platform/base/log.h"

namespace qm {

// A host that does not override these defaults simply fails that way of connecting, and tryConnect
// moves on to the next one.
Status ConnectorHost::punch(const std::string&, const Context&) { return fail("hole punching is not available"); }

Status ConnectorHost::dialViaRelay(const LinkPtr&, const std::string&, const Context&) {
  return fail("peer relays are not available");
}

Status ConnectorHost::dialServiceRelay(const std::string&, const Context&) {
  return fail("not connected to the service");
}

// Doubles the wait up to the limit: with a first wait of 1 s and a limit of 5 s it gives 1, 2, 4,
// 5, 5. Zero means no failure yet. The limit is compared before doubling, so a value beyond it is
// not multiplied.
Duration nextBackoff(Duration cur, const ConnectorTimings& t) {
  if (cur <= Duration::zero()) return t.backoffFirst;
  if (cur >= t.backoffMax) return t.backoffMax;
  return std::min(cur * 2, t.backoffMax);
}

namespace {

// Leaves out loopback (127.x.x.x, ::1) and link-local addresses (169.254.x.x, fe80::/10), which do
// not tell one network from another. An address that is neither IPv4 nor 16 bytes long is left out
// too.
bool skipInFingerprint(const std::vector<uint8_t>& ip) {
  auto v4 = ipv4Bytes(ip);
  if (!v4.empty()) return v4[0] == 127 || (v4[0] == 169 && v4[1] == 254);
  if (ip.size() != 16) return true;
  static const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(ip.begin(), ip.end(), loop6)) return true;
  return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

int prefixLen(const std::vector<uint8_t>& mask) {
  int n = 0;
  for (uint8_t b : mask) n += __builtin_popcount(b);
  return n;
}

}  // namespace

std::string networkFingerprint() {
  auto addrs = interfaceAddrs();
  if (!addrs) return {};
  std::vector<std::string> parts;
  for (const auto& a : *addrs) {
    if (skipInFingerprint(a.IP)) continue;
    parts.push_back(ipString(a.IP) + "/" + std::to_string(prefixLen(a.Mask)));
  }
  // Sorted so that the same addresses listed in another order do not look like a network change.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

std::shared_ptr<connector> connector::newConnector(std::shared_ptr<ConnectorHost> host, ConnectorOptions opt) {
  return std::shared_ptr<connector>(new connector(std::move(host), std::move(opt)));
}

connector::connector(std::shared_ptr<ConnectorHost> host, ConnectorOptions opt)
    : h_(std::move(host)), opt_(std::move(opt)), t_(opt_.timings) {}

connector::~connector() { stop(); }

void connector::start() {
  if (!opt_.NoNetWatch) {
    // The watcher, the loop and the attempts end in stop(), before this goes.
    auto w = NetWatcher::open(
        [this](const NetChange&) {
          {
            std::lock_guard lk(wakeMu_);
            netEvent_ = true;
          }
          wakeCv_.notify_all();
        },
        t_.netMerge);
    if (w)
      watch_ = std::move(*w);
    else
      log::info("network changes are noticed only every {} s: {}",
                std::chrono::duration_cast<std::chrono::seconds>(t_.fingerprint).count(), w.error().message());
  }
  loop_ = spawn("connector", [this] { run(); });
}

void connector::stop() {
  // Held to the end, so a second caller waits for the first and then finds the loop already
  // joined. Must not be called from the loop or one of the tasks, which would wait for itself.
  std::lock_guard stopLk(stopMu_);
  {
    std::lock_guard lk(wakeMu_);
    stopping_ = true;
  }
  ctx_.cancel();
  wakeCv_.notify_all();
  if (watch_) watch_->close();
  // The loop is joined before the tasks, so no pass can start another attempt while they are being
  // joined.
  if (loop_.joinable()) loop_.join();
  tasks_.stopAndJoin();
}

void connector::poke() {
  {
    std::lock_guard lk(wakeMu_);
    // The flag stays set until run() clears it, so a poke that arrives during a pass cuts the next
    // wait short instead of getting lost.
    poked_ = true;
  }
  wakeCv_.notify_all();
}

void connector::resetPeer(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    auto it = st_.find(id);
    if (it != st_.end()) {
      // Makes the peer due at once and restarts its waits from the first step. busy is left alone,
      // so a running attempt is not doubled.
      it->second.nextTry = {};
      it->second.backoff = {};
    }
  }
  poke();
}

void connector::resetAll() {
  {
    std::lock_guard lk(mu_);
    for (auto& [_, s] : st_) {
      s.nextTry = {};
      s.backoff = {};
      // Cleared as well, so that relayed links try for a direct path now and not only after
      // upgradeEvery.
      s.lastDirect = {};
    }
  }
  poke();
}

void connector::setErr(const std::string& id, const std::string& text) {
  std::lock_guard lk(mu_);
  stateLocked(id).lastErr = text;
}

std::optional<connState> connector::peek(const std::string& id) {
  std::lock_guard lk(mu_);
  // Looks up without inserting, unlike stateLocked, and returns a copy that can be used without
  // the lock.
  auto it = st_.find(id);
  if (it == st_.end()) return std::nullopt;
  return it->second;
}

// Creates a default entry for an unknown ID. The caller holds mu_ and uses the reference only
// while it does.
connState& connector::stateLocked(const std::string& id) { return st_[id]; }

// Callers take true as the sign to give up because the connector is stopping.
bool connector::sleep(Duration d) { return ctx_.waitFor(d); }

bool connector::online(const ConnPeer& d) {
  if (d.Online) return true;
  return h_->lanRuns() && !h_->lanAddr(d.ID).empty();
}

bool connector::directLink(const std::string& id) {
  auto p = h_->linkPath(id);
  // pass() uses the same rank limit for a link that needs no further work, so the two must change
  // together.
  return p && p->rank() > 2;
}

void connector::checkNetwork() {
  std::string fp = h_->fingerprint();
  // Set even when nothing changed, so the periodic check starts a new interval. This and netFP_
  // are used by the loop thread alone and need no lock.
  fpAt_ = Clock::now();
  if (fp == netFP_) return;
  netFP_ = fp;
  log::info("network changed; trying every device again");
  resetAll();
  h_->forgetNAT();
  h_->pokePortMap();
  // A link over the old network stays up until its transport gives up, and
  // meanwhile blocks every dial to that device: ask each to answer now.
  tasks_.spawn("link-check", [this] {
    h_->checkLinks(t_.ping);
    // Links that failed the check are gone by now, so the next pass can dial those peers without
    // waiting for a tick.
    poke();
  });
}

void connector::run() {
  // Taken as the baseline, so that starting up does not count as a network change.
  netFP_ = h_->fingerprint();
  fpAt_ = Clock::now();
  for (;;) {
    bool netEvent = false;
    {
      std::lock_guard lk(wakeMu_);
      if (stopping_) return;
      netEvent = std::exchange(netEvent_, false);
    }
    if (netEvent || Clock::now() - fpAt_ > t_.fingerprint) checkNetwork();
    pass();
    std::unique_lock lk(wakeMu_);
    bool woke = wakeCv_.wait_for(lk, t_.tick, [&] { return poked_ || netEvent_ || stopping_; });
    if (stopping_) return;
    if (woke) {
      // Merge the burst that usually follows one event into the next pass.
      wakeCv_.wait_for(lk, t_.merge, [&] { return stopping_; });
      if (stopping_) return;
      // Cleared after the merge wait and before the next pass, which thus covers the whole burst.
      // netEvent_ is left for the top of the loop to take.
      poked_ = false;
    }
  }
}

void connector::pass() {
  if (ctx_.done() || h_->idle()) return;
  std::string self = h_->selfID();
  for (const auto& d : h_->devices()) {
    if (d.ID == self) continue;
    // The host is asked before mu_ is taken, so its code does not run under that lock.
    auto path = h_->linkPath(d.ID);
    bool reachable = online(d);
    auto now = Clock::now();
    {
      std::lock_guard lk(mu_);
      auto& s = stateLocked(d.ID);
      if (path && path->rank() > 2) {
        s.backoff = {};
        s.waiting = false;
        s.lastErr.clear();
        continue;
      }
      if (s.busy || s.nextTry > now || !reachable) continue;
      // A relayed peer is retried only every upgradeEvery; a zero lastDirect means no try yet, so
      // the first comes at once.
      if (path && s.lastDirect != TimePoint{} && now - s.lastDirect < t_.upgradeEvery) continue;
      // Set under the same lock as the test above, which limits a peer to one attempt at a time.
      // If no task starts, it must be taken back below, or the peer would be skipped from then on.
      s.busy = true;
    }
    bool upgrade = path.has_value();
    if (!tasks_.spawn("connect", [this, upgrade, d] { attempt(upgrade, d); })) {
      std::lock_guard lk(mu_);
      stateLocked(d.ID).busy = false;
      return;
    }
  }
}

void connector::attempt(bool upgrade, const ConnPeer& d) {
  bool linked = tryConnect(upgrade, d);
  // The other side may have connected meanwhile, and a failed upgrade still has its relayed link.
  // Neither counts as a failure, so no backoff follows.
  if (!linked) linked = h_->linkPath(d.ID).has_value();
  {
    std::lock_guard lk(mu_);
    auto& s = stateLocked(d.ID);
    s.busy = false;
    auto now = Clock::now();
    if (upgrade) s.lastDirect = now;
    if (linked) {
      s.backoff = {};
      s.waiting = false;
    } else if (!ctx_.done()) {
      // Reached only while the connector is running: an attempt cut off by stop() does not
      // lengthen the wait.
      s.backoff = nextBackoff(s.backoff, t_);
      s.nextTry = now + s.backoff;
      s.waiting = true;
    }
  }
  // Called with mu_ released, since peek and setErr take it themselves.
  h_->changed();
}

bool connector::tryConnect(bool upgrade, const ConnPeer& d) {
  const std::string& id = d.ID;
  // The two devices get opposite answers from this comparison, so one goes first and the other
  // holds back, instead of both dialling at the same moment.
  bool lower = h_->selfID() < id;
  if (!opt_.ForceRelayOnly) {
    if (h_->lanRuns()) {
      std::string addr = h_->lanAddr(id);
      if (!addr.empty() && h_->dialTCP(addr, id, t_.tcpDial, ctx_)) return true;
    }
    if (ctx_.done()) return false;
    if (h_->udpRuns() && !upgrade) {
      std::string addr = h_->lastQUIC(id, t_.lastQUIC);
      if (!addr.empty()) {
        if (h_->dialQUIC(addr, id, ctx_)) return true;
        if (directLink(id)) return true;
      }
    }
    if (ctx_.done()) return false;
    if (h_->udpRuns() && h_->hasHub() && d.Online && h_->punchRuns()) {
      bool punch = true;
      if (!lower) {
        // The side with the higher ID gives the other time to punch first, then stops if a direct
        // link exists and does not punch if an offer came in recently. An upgrade skips the wait
        // because a link already exists.
        if (!upgrade && sleep(t_.punchHold)) return false;
        if (directLink(id)) return true;
        if (h_->offeredWithin(id, t_.offerWithin)) punch = false;
      }
      if (punch) {
        auto s = h_->punch(id, ctx_.withTimeout(t_.punchLimit));
        if (s) return true;
        if (directLink(id)) return true;
        // A punch ended by stop() is not recorded as the peer's error.
        if (ctx_.done()) return false;
        setErr(id, s.error().message());
        log::info("no direct path to {}: {}", d.Name, s.error().message());
      }
    }
  }
  if (ctx_.done()) return false;
  if (upgrade) {
    auto p = h_->linkPath(id);
    // A peer relay is worth trying only in place of the service relay. The false result is
    // harmless to the backoff, because attempt() looks for the existing link itself.
    if (p && !p->viaService()) return false;
  }
  if (!opt_.NoPeerRelay) {
    for (const auto& via : h_->relayCandidates(id)) {
      if (ctx_.done()) return false;
      auto s = h_->dialViaRelay(via, id, ctx_);
      if (s) return true;
      std::string viaName;
      for (const auto& o : h_->devices())
        if (o.ID == via->Peer()) viaName = o.Name;
      log::info("relay to {} via {}: {}", d.Name, viaName.empty() ? via->Peer() : viaName, s.error().message());
    }
  }
  {
    auto p = h_->linkPath(id);
    if (p && !p->viaService()) return true;
  }
  // The last resort, used only without a link, so an upgrade does not come here.
  if (h_->serviceRelayRuns() && !upgrade && !opt_.NoServiceRelay && d.Online) {
    if (!lower) {
      if (sleep(t_.serviceHold)) return false;
      // Unlike after the punch wait, a link of any kind is enough here.
      if (h_->linkPath(id)) return true;
    }
    auto s = h_->dialServiceRelay(id, ctx_);
    if (!s && !ctx_.done()) {
      log::info("service relay to {}: {}", d.Name, s.error().message());
      setErr(id, s.error().message());
    }
  }
  // Asks the host for the link instead of going by the dial result, so one opened by the other
  // side counts too.
  return h_->linkPath(id).has_value();
}

}  // namespace qm
