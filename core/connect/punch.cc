/*
 * Brings up a direct link between two devices that may both be behind NATs, coordinating over
 * small JSON signals and opening the way with UDP probes. connect() registers a session, offers
 * candidates and a fresh key, and waits for the answer; onSignal() builds the matching session
 * from the offer and starts respond(). Both ends then go through run(): prime, synchronise on
 * "go", ping and dial TCP side by side, then try the birthday method if the NAT kinds suit it.
 * Valid probes end in onProbe(), which leads to a QUIC dial or a claimed socket. mu_ guards the
 * session table, a session's mu its own state; neither is held across calls to the host.
 */
#include "core/connect/punch.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"

namespace qm {

namespace {

const char* const kNoDirectPath = "no direct path";

// A sid is the text of 8 bytes: 16 hex digits, lowercase only, so one id has a single spelling as
// a key of the session table.
bool lowerHex16(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// ---- signals ----

std::string encodeSignal(const sigMsg& m) {
  // Empty key, c and nat are left out. parseSignal reads a missing field as empty, so the message
  // survives the round trip.
  OJson j = OJson::object();
  j["t"] = m.t;
  j["sid"] = m.sid;
  if (!m.key.empty()) j["key"] = m.key;
  if (!m.c.empty()) j["c"] = m.c;
  if (m.nat) j["nat"] = *m.nat;
  return j.dump();
}

Result<sigMsg> parseSignal(std::string_view data) {
  // With exceptions turned off, malformed input comes back as a discarded value, so bad JSON from
  // a peer becomes an ordinary error.
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  // True for an absent key, leaving the output empty; false only when the key is present with a
  // type other than string.
  auto str = [&](const char* k, std::string* out) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  sigMsg m;
  if (!str("t", &m.t) || !str("sid", &m.sid) || !str("key", &m.key)) return fail("malformed signal");
  if (auto it = j.find("c"); it != j.end()) {
    if (!it->is_array()) return fail("malformed candidates");
    if (it->size() > kMaxSignalCands) return fail(fmt::format("{} candidates", it->size()));
    for (const auto& c : *it) {
      // Presence is tested before operator[], which on a const object requires the key to exist.
      if (!c.is_object() || !c.contains("a") || !c["a"].is_string() || !c.contains("t") || !c["t"].is_string())
        return fail("malformed candidate");
      m.c.push_back(c.get<Cand>());
    }
  }
  if (auto it = j.find("nat"); it != j.end()) {
    if (!it->is_object()) return fail("malformed nat");
    m.nat = it->get<natInfo>();
  }
  // This also catches a missing sid, which str() lets through as empty. An unknown type passes
  // here and is turned away in onSignal.
  if (!lowerHex16(m.sid)) return fail("bad sid");
  return m;
}

// Returns the hex form used in signals and the session table, then the 8 raw bytes.
std::pair<std::string, std::string> randSID() {
  std::string raw = crypto::randomBytes(8);
  return {crypto::hexEncode(raw), raw};
}

// Keeps the order of the candidates and skips the unusable ones without failing the whole list.
// TCP kinds are left to tcpDials. Where synth yields an IPv6 form of an IPv4 address, it follows
// that address with the same port.
std::vector<SockAddr> udpTargetsOf(const std::vector<Cand>& cands,
                                   const std::function<std::optional<IP>(const IP&)>& synth) {
  static const std::set<std::string> kinds = {"host", "v6", "map", "srflx", "pred"};
  std::vector<SockAddr> out;
  for (const auto& c : cands) {
    if (!kinds.count(c.Type)) continue;
    // Literal addresses only: a peer's candidate never makes us ask DNS.
    auto a = SockAddr::parse(c.Addr);
    if (!a || a->port() == 0) continue;
    SockAddr n = normAddr(*a);
    auto ip = parseIP(n.ip());
    if (!ip) continue;
    IP b = ipv4Bytes(*ip);
    bool v4 = b.size() == 4;
    if (!v4) b = *ip;
    bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    // IPv4 multicast is a first byte of 224 to 239: 239 & 0xf0 is 224 and matches, while 240 &
    // 0xf0 is 240 and does not. IPv6 multicast starts with 0xff.
    bool multicast = v4 ? (b[0] & 0xf0) == 224 : b[0] == 0xff;
    if (unspecified || multicast) continue;
    out.push_back(n);
    if (v4 && synth)
      if (auto six = synth(b))
        if (auto s6 = SockAddr::fromIPPort(ipString(*six), n.port())) out.push_back(*s6);
  }
  return out;
}

// The two ends compute this from mirrored arguments and must get complementary roles: with "hard"
// here and "easy" there, this end gets "hard" and the peer "easy". Two hard or two easy NATs give
// "", as does a missing public IPv4 address, since the method aims at one.
std::string birthdayRoleOf(const natInfo& mine, const std::optional<natInfo>& peer) {
  if (!peer || mine.Public4.empty() || peer->Public4.empty()) return "";
  auto easy = [](const std::string& k) { return k == "easy" || k == "open"; };
  if (mine.Kind == "hard" && easy(peer->Kind)) return "hard";
  if (easy(mine.Kind) && peer->Kind == "hard") return "easy";
  return "";
}

// Raises the soft limit to the hard one, as the birthday method takes a descriptor per socket.
// Failure is not fatal: openBirthdaySockets makes do with what it can open.
void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) log::warn("cannot raise the open-file limit");
}

// A ttl of 0 means an ordinary send; a positive one limits the hops of this packet.
Status udpPunchHost::sendShared(std::string_view packet, const SockAddr& to, int ttl) {
  if (ttl > 0) return u_.socket().sendTo(packet.data(), packet.size(), to, ttl);
  return u_.writeTo(packet, to);
}

// ---- the layer ----

puncher::puncher(PunchHost& h, PunchOptions opt) : h_(h), opt_(std::move(opt)) {}

puncher::~puncher() { stop(); }

// Cancelling comes first so that waiting tasks wake and the join can end. The table is emptied by
// swap because finish() goes through dropSess, which locks mu_ itself.
void puncher::stop() {
  ctx_.cancel();
  tasks_.stopAndJoin();
  std::map<std::string, std::shared_ptr<punchSess>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(sess_);
  }
  for (auto& [_, s] : left) s->finish();
}

std::shared_ptr<punchSess> puncher::session(const std::string& sid) {
  std::lock_guard lk(mu_);
  auto it = sess_.find(sid);
  return it == sess_.end() ? nullptr : it->second;
}

// Compares the pointer as well as the sid, so a session can remove only its own entry, and a
// second call finds nothing and returns.
void puncher::dropSess(const punchSess* s) {
  {
    std::lock_guard lk(mu_);
    auto it = sess_.find(s->sidStr);
    if (it == sess_.end() || it->second.get() != s) return;
    sess_.erase(it);
  }
  h_.removeSession(s->sidStr);
}

bool puncher::offeredWithin(const std::string& peer, Duration within) {
  std::lock_guard lk(mu_);
  auto it = offers_.find(peer);
  return it != offers_.end() && Clock::now() - it->second < within;
}

Status puncher::sendSignal(const std::string& to, const sigMsg& m) {
  std::string data = encodeSignal(m);
  Status st = h_.sendSignal(to, data);
  log::debug("signal {} -> {} sid {} ({} cands, {} bytes): err={}", m.t, to, m.sid, m.c.size(), data.size(),
             st ? std::string("<nil>") : st.error().message());
  return st;
}

void puncher::drop(const std::string& from, std::string_view why, size_t bytes) {
  log::debug("signal from {} dropped: {} ({} bytes)", from, why, bytes);
}

// Entry point for signals from peers. It must not block on a session, so an offer gets a task of
// its own, while the other types just set state that the session's thread waits for.
void puncher::onSignal(const std::string& from, const std::string& data) {
  auto m = parseSignal(data);
  if (!m) return drop(from, m.error().message(), data.size());
  std::shared_ptr<punchSess> s = session(m->sid);
  log::debug("signal {} <- {} sid {} (session here: {})", m->t, from, m->sid, s != nullptr);
  if (m->t == "offer") {
    auto key = crypto::base64Decode(m->key, crypto::Base64::RawUrl);
    if (!key || key->size() < kMinSessionKey) return drop(from, "short key", data.size());
    if (opt_.ForceRelayOnly) return drop(from, "relays forced", data.size());
    std::shared_ptr<punchSess> n;
    {
      std::lock_guard lk(mu_);
      // Recorded before the check for repeats, so a repeated offer also renews what offeredWithin
      // reports.
      offers_[from] = Clock::now();
      if (sess_.count(m->sid)) return;  // a repeat
      // Created and entered under the same lock as the check, so two copies of an offer cannot
      // both start a session. The responder takes its key from the offer, and responderLimit
      // bounds its whole life.
      n = std::make_shared<punchSess>(*this, from, m->sid, *key, false,
                                       ctx_.withTimeout(opt_.timings.responderLimit));
      sess_[m->sid] = n;
    }
    h_.addSession(m->sid, n);
    responders_++;
    // If the task cannot start, nobody would run respond() and its closing finish(), so the
    // session is removed here.
    if (!spawn("punch-respond", [n, offer = std::move(*m)] { (void)n->respond(offer); })) n->finish();
    return;
  }
  if (m->t == "answer" || m->t == "go" || m->t == "bday") {
    if (!s) return drop(from, "no session " + m->sid, data.size());
    // Knowing a sid is not enough: the signal must come from the peer the session was made with.
    if (s->peer_ != from) return drop(from, "not the session's peer", data.size());
    s->deliver(*m);
    return;
  }
  drop(from, "unknown type " + m->t, data.size());
}

Status puncher::connect(const Context& parent, const std::string& peer) {
  if (opt_.ForceRelayOnly) return fail(kNoDirectPath);
  Context ctx = parent.withCancel();
  // Ties the attempt to the layer as well as to the caller: ctx ends when either does. The token
  // is removed at the end so the callback does not outlive the call.
  auto token = ctx_.onDone([ctx] { ctx.cancel(); });
  std::string sidStr = randSID().first;
  auto s = std::make_shared<punchSess>(*this, peer, sidStr, crypto::randomBytes(kSessionKey), true, ctx);
  {
    std::lock_guard lk(mu_);
    sess_[sidStr] = s;
  }
  // Registered before the offer leaves, because onSignal drops an answer whose session it cannot
  // find.
  h_.addSession(sidStr, s);
  auto body = [&]() -> Status {
    auto [cands, mine] = h_.gather(ctx);
    {
      std::lock_guard lk(s->mu);
      s->mine = mine;
    }
    QM_TRY(sendSignal(peer, {"offer", sidStr, crypto::base64Encode(s->key_, crypto::Base64::RawUrl), cands, mine}));
    bool got = s->waitFor(opt_.timings.answerWait, [&] { return s->answer.has_value(); });
    if (!got) {
      // Tells apart three reasons for having no answer: the caller gave up, the layer stopped, or
      // the peer stayed silent for answerWait.
      if (parent.done()) return fail(parent.err().error());
      if (ctx.done()) return fail(errCanceled);
      return fail("no answer");
    }
    {
      std::lock_guard lk(s->mu);
      s->remote = s->answer->c;
      s->rnat = s->answer->nat;
    }
    return s->run();
  };
  Status st = body();
  // body is a lambda so that its early returns also pass through finish().
  s->finish();
  ctx_.removeOnDone(token);
  return st;
}

// ---- a session ----

punchSess::punchSess(puncher& p, std::string peer, std::string sidStr, std::string key, bool initiator, Context c)
    : peer_(std::move(peer)), sidStr(std::move(sidStr)), key_(std::move(key)), initiator(initiator),
      ctx(c.withCancel()), p_(p) {}

// Waits until pred holds, d passes or ctx ends, and returns whether pred holds at that moment.
// pred runs with mu held, so it must not lock mu.
template <class Pred>
bool punchSess::waitFor(Duration d, Pred pred) {
  // The end of ctx is not a change made under mu. Taking the lock briefly keeps the notification
  // from falling between the waiter's check and its sleep, where it would be lost. Cancelling ctx
  // with mu held could therefore deadlock.
  auto token = ctx.onDone([this] {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  });
  bool r;
  {
    std::unique_lock lk(mu);
    r = cv.wait_for(lk, d, [&] { return pred() || ctx.done(); }) && pred();
  }
  ctx.removeOnDone(token);
  return r;
}

// Only the first answer counts. "go" and "bday" are flags that stay set, so one arriving before
// run() waits for it is not missed.
void punchSess::deliver(const sigMsg& m) {
  {
    std::lock_guard lk(mu);
    if (m.t == "answer") {
      if (!answer) answer = m;
    } else if (m.t == "go") {
      goCh = true;
    } else if (m.t == "bday") {
      bday = true;
    }
  }
  cv.notify_all();
}

std::string punchSess::role() {
  std::lock_guard lk(mu);
  return bdayRole;
}

size_t punchSess::extraCount() {
  std::lock_guard lk(mu);
  return extra.size();
}

bool punchSess::linked() { return p_.h_.linked(peer_); }

// Links come up outside the session, so this polls, sleeping at most linkCheck or the time left,
// whichever is shorter. If ctx has ended, one last look decides.
bool punchSess::waitLinked(Duration d) {
  auto until = Clock::now() + d;
  for (;;) {
    if (linked()) return true;
    if (ctx.done()) return linked();
    auto left = until - Clock::now();
    if (left <= Duration::zero()) return false;
    ctx.waitFor(std::min<Duration>(left, p_.timings().linkCheck));
  }
}

// Safe to repeat: the first caller sets finished and takes the sockets in one step, so
// openBirthdaySockets cannot add more afterwards. A claimed socket has already left extra and is
// not closed here. The cancel follows the unlock because waitFor's callback locks mu.
void punchSess::finish() {
  std::vector<std::shared_ptr<UdpSocket>> socks;
  {
    std::lock_guard lk(mu);
    if (finished) return;
    finished = true;
    socks.swap(extra);
  }
  ctx.cancel();
  p_.dropSess(this);
  for (auto& s : socks) s->close();
}

// The responder's half of connect(): the peer's candidates are stored before run() reads them, and
// the answer carries no key since both ends use the offer's.
Status punchSess::respond(const sigMsg& offer) {
  Status st = [&]() -> Status {
    {
      std::lock_guard lk(mu);
      remote = offer.c;
      rnat = offer.nat;
    }
    auto [cands, me] = p_.h_.gather(ctx);
    {
      std::lock_guard lk(mu);
      mine = me;
    }
    QM_TRY(p_.sendSignal(peer_, {"answer", sidStr, "", cands, me}));
    return run();
  }();
  finish();
  return st;
}

Status punchSess::run() {
  const PunchTimings& t = p_.timings();
  // Both ends prime before the "go" step, so their own NATs have seen outgoing packets by the time
  // the full pings start.
  prime();
  if (initiator) {
    QM_TRY(p_.sendSignal(peer_, {"go", sidStr, "", {}, std::nullopt}));
    ctx.waitFor(t.goPause);
  } else {
    // The result is ignored on purpose: a lost "go" costs goWait, then the responder goes ahead
    // anyway.
    waitFor(t.goWait, [&] { return goCh; });
  }
  if (ctx.done()) return fail(ctx.err().error());

  // Tasks hold a shared_ptr, as they may still be running when run() returns.
  auto self = shared_from_this();
  p_.spawn("punch-tcp", [self] { self->tcpDials(); });
  p_.spawn("punch-ping", [self, d = t.pingPhase] { self->pinger(d); });
  if (waitLinked(t.pingPhase)) return ok();
  if (ctx.done()) return fail(ctx.err().error());

  std::string r = birthdayRole();
  if (r.empty() || p_.options().NoBirthday) return fail(kNoDirectPath);
  {
    std::lock_guard lk(mu);
    bdayRole = r;
  }
  log::info("punch {}: trying the birthday method as the {} side", p_.h_.deviceName(peer_), r);
  if (r == "hard") {
    // Sockets first, signal second: the easy side starts spraying on "bday", and its probes need
    // open ports to hit.
    QM_TRY(openBirthdaySockets());
    QM_TRY(p_.sendSignal(peer_, {"bday", sidStr, "", {}, std::nullopt}));
  } else {
    if (!waitFor(t.bdayWait, [&] { return bday; })) {
      if (ctx.done()) return fail(ctx.err().error());
      return fail(kNoDirectPath);
    }
    // The easy side sends from the shared socket, whose public port the hard side is aiming at.
    p_.spawn("punch-spray", [self] { self->birthdayProbe(); });
  }
  if (waitLinked(t.bdayPhase)) return ok();
  return fail(kNoDirectPath);
}

std::vector<SockAddr> punchSess::udpTargets() {
  std::vector<Cand> cs;
  {
    std::lock_guard lk(mu);
    // Copied so that synth64 and the parsing run without the lock.
    cs = remote;
  }
  return udpTargetsOf(cs, [this](const IP& ip) { return p_.h_.synth64(ip); });
}

// The probes go out with primeTTL hops, to create the mapping in this side's NAT rather than to
// reach the peer.
void punchSess::prime() {
  const PunchTimings& t = p_.timings();
  std::string pr = makeProbe(1, p_.h_.selfID(), key_, sidStr);
  auto targets = udpTargets();
  for (int i = 0; i < t.primeBursts && !ctx.done(); i++) {
    if (i > 0) ctx.waitFor(t.primeGap);
    for (const auto& to : targets) (void)p_.h_.sendShared(pr, to, t.primeTTL);
  }
}

void punchSess::pinger(Duration d) {
  const PunchTimings& t = p_.timings();
  std::string pr = makeProbe(1, p_.h_.selfID(), key_, sidStr);
  auto targets = udpTargets();
  for (auto until = Clock::now() + d; Clock::now() < until && !ctx.done() && !linked();) {
    for (const auto& to : targets) (void)p_.h_.sendShared(pr, to, 0);
    ctx.waitFor(t.pingEvery);
  }
}

void punchSess::tcpDials() {
  std::vector<Cand> cs;
  {
    std::lock_guard lk(mu);
    cs = remote;
  }
  auto self = shared_from_this();
  for (const auto& c : cs) {
    if (c.Type != "tcp" && c.Type != "tcpmap") continue;
    // One task per address, so a dial that hangs does not delay the others.
    p_.spawn("punch-tcp-dial", [self, a = c.Addr] {
      if (self->linked()) return;
      (void)self->p_.h_.dialTCP(a, self->peer_, self->p_.timings().tcpDial, self->ctx);
    });
  }
}

std::string punchSess::birthdayRole() {
  std::lock_guard lk(mu);
  return birthdayRoleOf(mine, rnat);
}

Status punchSess::openBirthdaySockets() {
  const PunchTimings& t = p_.timings();
  std::optional<SockAddr> target;
  {
    std::lock_guard lk(mu);
    // The port comes from the peer, so the range is checked before the cast: 65537 would otherwise
    // turn into 1.
    if (rnat && !rnat->Ports.empty() && rnat->Ports[0] > 0 && rnat->Ports[0] < 65536)
      target = SockAddr::fromIPPort(rnat->Public4, static_cast<uint16_t>(rnat->Ports[0]));
  }
  if (!target) return fail("the peer's NAT lists no public port");
  std::vector<std::shared_ptr<UdpSocket>> socks;
  while (static_cast<int>(socks.size()) < t.bdaySockets) {
    auto s = UdpSocket::bind("0.0.0.0:0");
    // Running out of descriptors just means fewer sockets and a lower chance of a hit; having none
    // is the error.
    if (!s) break;
    socks.push_back(std::shared_ptr<UdpSocket>(std::move(*s)));
  }
  if (socks.empty()) return fail("cannot open sockets");
  opened_ = socks.size();
  log::info("punch {}: {} birthday sockets open", p_.h_.deviceName(peer_), socks.size());
  {
    std::lock_guard lk(mu);
    if (finished) {
      for (auto& s : socks) s->close();
      return fail(ctx.err().error());
    }
    extra = socks;
    // bdayAll keeps the pointers after extra is emptied, so onProbe can still tell a late probe on
    // a birthday socket from one on the shared socket.
    for (auto& s : socks) bdayAll.insert(s.get());
  }
  auto self = shared_from_this();
  p_.spawn("punch-bday-read", [self, socks] { self->birthdayRead(socks); });
  p_.spawn("punch-bday-send", [self, to = *target] { self->birthdaySend(to); });
  return ok();
}

void punchSess::birthdaySend(SockAddr target) {
  const PunchTimings& t = p_.timings();
  std::string pr = makeProbe(1, p_.h_.selfID(), key_, sidStr);
  for (int i = 0; i < t.bdayBursts && !ctx.done() && !linked(); i++) {
    if (i > 0 && ctx.waitFor(t.bdayBurstGap)) return;
    std::vector<std::shared_ptr<UdpSocket>> socks;
    {
      std::lock_guard lk(mu);
      // Read afresh for each burst: once claim() has emptied extra, later bursts send nothing.
      socks = extra;
    }
    for (auto& s : socks) (void)s->sendTo(pr.data(), pr.size(), target, t.bdayTTL);
  }
}

// One thread polls every birthday socket rather than one thread each.
void punchSess::birthdayRead(std::vector<std::shared_ptr<UdpSocket>> socks) {
  std::string buf(kMaxDatagram, '\0');
  std::vector<pollfd> fds;
  while (!socks.empty() && !ctx.done()) {
    fds.clear();
    for (auto& s : socks) fds.push_back({s->fd(), POLLIN, 0});
    // The 100 ms limit lets the loop notice the end of ctx when no packet arrives.
    int n = ::poll(fds.data(), fds.size(), 100);
    if (n <= 0) continue;
    for (size_t i = 0; i < socks.size(); i++) {
      if (!socks[i]) continue;
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      for (;;) {
        auto r = socks[i]->recv(buf.data(), buf.size());
        if (!r) {  // closed
          socks[i].reset();
          break;
        }
        if (!*r) break;
        // Only the first segment of a longer read is looked at.
        auto pr = parseProbe(std::string_view(buf.data(), std::min((*r)->segSize, (*r)->len)));
        // Stray packets are skipped and reading goes on; a probe counts only with this sid, the
        // expected sender and a valid MAC under the session key.
        if (!pr || pr->sid != sidStr || pr->sender != peer_ || !probeMACOK(*pr, key_)) continue;
        // The socket now belongs to the session's winner (or is closed).
        auto s = socks[i];
        // Released before onProbe, so this thread does not go on reading packets meant for whoever
        // serves the claimed socket.
        socks[i].reset();
        onProbe(*pr, normAddr((*r)->from), s.get());
        break;
      }
    }
    // Removal waits until the pass is over, since fds[i] and socks[i] must match by index.
    std::erase_if(socks, [](const auto& s) { return !s; });
  }
}

void punchSess::birthdayProbe() {
  const PunchTimings& t = p_.timings();
  std::string pr = makeProbe(1, p_.h_.selfID(), key_, sidStr);
  std::string host;
  {
    std::lock_guard lk(mu);
    if (rnat) host = rnat->Public4;
  }
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int> port(t.bdayPortLo, t.bdayPortHi);
  std::set<int> used;
  int span = t.bdayPortHi - t.bdayPortLo + 1;
  // Ports are drawn without repeats, so the loop must stop once the range is used up: with ports
  // 1000 to 1003 span is 4, and a fifth draw would never find a new one.
  for (int i = 0; i < t.bdayProbes && static_cast<int>(used.size()) < span; i++) {
    if (ctx.done() || linked()) return;
    int pt;
    do pt = port(rng);
    while (!used.insert(pt).second);
    if (auto to = SockAddr::fromIPPort(host, static_cast<uint16_t>(pt))) {
      (void)p_.h_.sendShared(pr, *to, 0);
      sprayed_++;
    }
    if (ctx.waitFor(t.bdayProbeGap)) return;
  }
}

// Handles a probe already checked against the session; sock tells which socket it came in on. Kind
// 1 is answered with kind 2, which gets no reply, so two ends cannot answer each other forever.
// Either kind proves the path and leads to claim() or dialFrom().
void punchSess::onProbe(const probe& pr, const SockAddr& from, UdpSocket* sock) {
  std::shared_ptr<UdpSocket> mineSock;
  bool shared;
  {
    std::lock_guard lk(mu);
    auto it = std::find_if(extra.begin(), extra.end(), [&](const auto& s) { return s.get() == sock; });
    if (it != extra.end()) mineSock = *it;
    shared = !bdayAll.count(sock);
    // A birthday socket is of use only while no other has won and it is still in extra.
    if (!shared && (claimed || !mineSock)) return;
  }
  if (pr.kind == 1) {
    std::string reply = makeProbe(2, p_.h_.selfID(), key_, sidStr);
    if (shared)
      (void)p_.h_.sendShared(reply, from, 0);
    else
      (void)mineSock->sendTo(reply.data(), reply.size(), from);
  }
  if (!shared) {
    claim(mineSock, from);
    return;
  }
  dialFrom(from);
}

void punchSess::dialFrom(const SockAddr& from) {
  {
    std::lock_guard lk(mu);
    // Keeps the two ends from both dialling: normally the initiator does, but in the birthday
    // phase the easy side does, even as responder, while the hard side serves its claimed socket.
    bool mayDial = (initiator && bdayRole.empty()) || bdayRole == "easy";
    if (!mayDial || dialing || finished) return;
    dialing = true;
  }
  auto self = shared_from_this();
  // The dial belongs to the layer, not the session: a link that comes up
  // just after the session gave up still counts.
  bool started = p_.spawn("punch-dial", [self, to = from.str()] {
    if (!self->linked()) {
      if (auto st = self->p_.h_.dialQUIC(to, self->peer_, self->p_.ctx_); !st)
        log::info("punch {}: QUIC to {}: {}", self->p_.h_.deviceName(self->peer_), to, st.error().message());
    }
    std::lock_guard lk(self->mu);
    self->dialing = false;
  });
  // The task would have cleared dialing; without it the flag would block later dials.
  if (!started) {
    std::lock_guard lk(mu);
    dialing = false;
  }
}

// The first socket to get a valid probe wins. Emptying extra takes the winner out of finish()'s
// reach, and the losers are closed outside the lock.
void punchSess::claim(const std::shared_ptr<UdpSocket>& sock, const SockAddr& from) {
  std::vector<std::shared_ptr<UdpSocket>> others;
  {
    std::lock_guard lk(mu);
    if (claimed) return;
    claimed = true;
    for (auto& s : extra)
      if (s != sock) others.push_back(s);
    extra.clear();
  }
  for (auto& s : others) s->close();
  log::info("punch {}: birthday socket {} got through from {}", p_.h_.deviceName(peer_), sock->localAddr().str(),
            from.str());
  auto self = shared_from_this();
  // Runs under the layer's context, so the winning socket is still served after the session
  // finishes.
  if (!p_.spawn("punch-claimed", [self, sock] {
        self->p_.h_.serveClaimed(sock, self->peer_, self->p_.timings().claimedWait, self->p_.ctx_);
      }))
    sock->close();
}

}  // namespace qm
