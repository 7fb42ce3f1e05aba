// Throughput of one stream from A to B through a relay, against a direct
// link (TLS + yamux over TCP loopback) measured in the same run:
//   - peer relay: A-R and R-B are direct links; R splices a stream of each,
//     and A and B run their own TLS + yamux through the splice;
//   - service relay: A and B, signed in to a quillmere-service child process,
//     meet in one of its relay rooms (WebSocket) and link through it.
// Goal: at least 0.5 of direct for both.
//
// The devices run in this one process (the service in its own), so the CPU
// figure is per GiB for all devices together: user + system time of this
// process, and of the service process for the room.
//
// Usage: relay_bench [MiB] [rounds]   defaults 256 MiB, best of 3 rounds.
// The service relay needs the quillmere-service binary of this build (or
// QM_SERVICE_BINARY); without it only the peer relay runs.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/connect/link.h"
#include "core/connect/relay.h"
#include "platform/crypto/crypto.h"
#include "platform/io/tcp.h"
#ifdef QM_SERVICE_BIN
#include "tests/core/mesh/mesh_fixture.h"
#endif

using namespace qm;

namespace {

constexpr size_t kChunk = 256 << 10;

void die(const std::string& what, const Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.message());
  std::exit(1);
}

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// User + system seconds of another process, from /proc.
double cpuOf(int pid) {
  if (pid <= 0) return 0;
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream in(s.substr(rp + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; in >> field; i++) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) {
      st = std::stod(field);
      break;
    }
  }
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The first child process of this one (the service), or 0.
int childPid() {
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "children");
    int pid = 0;
    if (f >> pid) return pid;
  }
  return 0;
}

Identity makeIdentity(uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

struct Env {
  Identity a = makeIdentity(1), r = makeIdentity(2), b = makeIdentity(3);
  TrustFunc trust = [this](const std::string& id, const crypto::Ed25519Pub&) {
    return id == a.ID || id == b.ID || id == r.ID;
  };
};

using LinkPair = std::pair<std::shared_ptr<muxLink>, std::shared_ptr<muxLink>>;

LinkPair tcpLink(Env& e, const Identity& x, const Identity& y) {
  auto ln = TcpListener::listen("127.0.0.1", 0).value();
  Result<std::shared_ptr<muxLink>> acc = fail("not run");
  std::thread t([&] {
    auto c = ln->accept();
    if (!c) die("accept", c.error());
    acc = secureMux(y, e.trust, std::move(*c), false, "", "lan", "", "", "tcp");
  });
  auto c = dialTCP("127.0.0.1:" + std::to_string(ln->port()), 5s);
  if (!c) die("dial", c.error());
  auto dial = secureMux(x, e.trust, std::move(*c), true, y.ID, "lan", "", "", "tcp");
  t.join();
  if (!dial) die("secureMux dial", dial.error());
  if (!acc) die("secureMux accept", acc.error());
  return {*dial, *acc};
}

// A and B's own handshake over two ends of a relayed byte stream.
LinkPair relayedLink(Env& e, const Identity& x, const Identity& y, ConnPtr xs, ConnPtr ys,
                     const TrustFunc& tx, const TrustFunc& ty, const std::string& via) {
  Result<std::shared_ptr<muxLink>> acc = fail("not run");
  std::thread t([&] {
    acc = relayHandshake(y, ty, std::shared_ptr<Conn>(std::move(ys)), {}, false, x.ID, via,
                         Context::background());
  });
  auto dial = relayHandshake(x, tx, std::shared_ptr<Conn>(std::move(xs)), {}, true, y.ID, via,
                             Context::background());
  t.join();
  if (!dial) die("relay handshake dial", dial.error());
  if (!acc) die("relay handshake accept", acc.error());
  (void)e;
  return {*dial, *acc};
}

// One stream from l.first to l.second carrying total bytes; seconds.
double pump(const LinkPair& l, size_t total) {
  auto w = l.first->Open(Context::background());
  if (!w) die("open", w.error());
  if (auto st = (*w)->write("x", 1); !st) die("write", st.error());
  auto r = l.second->Accept(Context::background());
  if (!r) die("accept", r.error());
  char x;
  if (auto st = readFull(**r, &x, 1); !st) die("read", st.error());
  std::vector<char> src(kChunk, 'q');
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t left = total; left > 0;) {
      size_t k = std::min(left, src.size());
      if (auto st = (*w)->write(src.data(), k); !st) die("write", st.error());
      left -= k;
    }
  });
  std::vector<char> dst(kChunk);
  for (size_t got = 0; got < total;) {
    auto n = (*r)->read(dst.data(), dst.size());
    if (!n) die("read", n.error());
    got += *n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  (*w)->close();
  (*r)->close();
  return secs;
}

struct Best {
  double secs = 1e18, cpu = 0, other = 0;
};

// Runs one round, keeping the fastest; CPU of the same round.
void measure(Best& best, const LinkPair& l, size_t total, int otherPid = 0) {
  double c0 = cpuSelf(), o0 = cpuOf(otherPid);
  double s = pump(l, total);
  double c1 = cpuSelf(), o1 = cpuOf(otherPid);
  if (s < best.secs) best = {s, c1 - c0, o1 - o0};
}

void report(const char* name, const Best& b, const Best& direct, size_t total, bool other = false) {
  double gib = double(total) / double(1 << 30);
  double rate = double(total) / b.secs / (1 << 20);
  fmt::print("{:<14} {:8.1f} MiB/s  {:5.2f}x direct  CPU {:5.2f} s/GiB (devices)", name, rate,
             direct.secs / b.secs, b.cpu / gib);
  if (other) fmt::print("  {:5.2f} s/GiB (service)", b.other / gib);
  fmt::print("\n");
}

#ifdef QM_SERVICE_BIN
// Two devices of one account signed in to the service, as the sign-in does.
void signIn(test::ServiceChild& svc, test::Node& n, const std::string& email) {
  auto ctx = Context::background().withTimeout(10s);
  auto c = n.acct->accountCall(ctx, "POST", "/v1/app/email/code", Json{{"email", email}});
  if (!c) die("email code", c.error());
  std::string code;
  if (!test::waitFor([&] { return !(code = svc.lastCode(email)).empty(); }, 5s)) die("code", Error("no code"));
  std::string name = n.dev.eng->withConfig([](Config& cfg) { return cfg.Name; });
  auto s = n.acct->accountCall(ctx, "POST", "/v1/app/email/signin",
                               Json{{"app", "quillmere"}, {"pub", n.dev.pub()}, {"email", email},
                                    {"name", name}, {"platform", "linux-bench"}, {"code", code}});
  if (!s) die("sign-in", s.error());
  auto j = n.acct->joinMesh(ctx, s->Token, "email", email);
  if (!j) die("join", j.error());
  if (!test::waitFor([&] { return n.connected(); }, 10s)) die("session", Error("not connected"));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  size_t total = mib << 20;
  fmt::print("relay_bench {} {}: one stream of {} MiB, best of {} rounds\n", mib, rounds, mib, rounds);

  Env e;
  auto direct = tcpLink(e, e.a, e.b);
  auto ar = tcpLink(e, e.a, e.r);
  auto rb = tcpLink(e, e.r, e.b);
  // R splices the stream A opens to the one it opens to B, as a relaying
  // device does; a yamux stream reaches the acceptor with its first bytes,
  // so each side accepts on a thread of its own.
  auto aSide = ar.first->Open(Context::background());
  if (!aSide) die("open", aSide.error());
  std::thread relay([&] {
    auto fromA = ar.second->Accept(Context::background());
    if (!fromA) die("accept", fromA.error());
    auto toB = rb.first->Open(Context::background());
    if (!toB) die("open", toB.error());
    splice(**fromA, **toB);
  });
  Result<std::shared_ptr<muxLink>> bEnd = fail("not run");
  std::thread bAccept([&] {
    auto bSide = rb.second->Accept(Context::background());
    if (!bSide) die("accept", bSide.error());
    bEnd = relayHandshake(e.b, e.trust, std::shared_ptr<Conn>(std::move(*bSide)), {}, false, e.a.ID, e.r.ID,
                          Context::background());
  });
  auto aEnd = relayHandshake(e.a, e.trust, std::shared_ptr<Conn>(std::move(*aSide)), {}, true, e.b.ID, e.r.ID,
                             Context::background());
  bAccept.join();
  if (!aEnd) die("relay handshake dial", aEnd.error());
  if (!bEnd) die("relay handshake accept", bEnd.error());
  LinkPair peer{*aEnd, *bEnd};

  Best d, p;
  for (int i = 0; i < rounds; i++) {
    measure(d, direct, total);
    measure(p, peer, total);
  }

#ifdef QM_SERVICE_BIN
  test::Sandbox sb;
  test::ServiceChild svc(sb.sub("svc"));
  std::optional<Best> s;
  if (std::filesystem::exists(test::ServiceChild::binary()) && svc.start(0)) {
    int svcPid = childPid();
    test::Node na(sb.sub("a"), svc.base(), "a"), nb(sb.sub("b"), svc.base(), "b");
    signIn(svc, na, "bench@example.org");
    signIn(svc, nb, "bench@example.org");
    if (!test::waitFor([&] { auto x = na.seen(nb.dev.id->ID); return x && x->Online; }, 10s))
      die("service", Error("b not online"));
    mesh::svcMsg req;
    req.t = "relay";
    req.to = nb.dev.id->ID;
    auto room = na.currentService()->Request(Context::background().withTimeout(10s), req);
    if (!room) die("room", room.error());
    if (!test::waitFor([&] { std::lock_guard lk(nb.mu); return !nb.relays.empty(); }, 10s))
      die("room", Error("b was not asked to join"));
    mesh::svcMsg inv;
    {
      std::lock_guard lk(nb.mu);
      inv = nb.relays.front();
    }
    Result<ConnPtr> sa = fail("not run");
    std::thread t([&] { sa = dialRoom(Context::background(), svc.base(), room->id, room->token); });
    auto sbConn = dialRoom(Context::background(), svc.base(), inv.id, inv.token);
    t.join();
    if (!sa) die("room a", sa.error());
    if (!sbConn) die("room b", sbConn.error());
    auto link = relayedLink(e, *na.dev.id, *nb.dev.id, std::move(*sa), std::move(*sbConn),
                            na.dev.eng->trustFunc(), nb.dev.eng->trustFunc(), "service");
    Best dd;
    s = Best{};
    for (int i = 0; i < rounds; i++) {
      measure(dd, direct, total);
      measure(*s, link, total, svcPid);
    }
    d = dd.secs < d.secs ? dd : d;
    report("direct", d, d, total);
    report("peer relay", p, d, total);
    report("service room", *s, d, total, true);
    link.first->Close();
    link.second->Close();
  } else {
    fmt::print("service relay skipped: quillmere-service did not start\n");
  }
  if (!s) {
    report("direct", d, d, total);
    report("peer relay", p, d, total);
  }
#else
  report("direct", d, d, total);
  report("peer relay", p, d, total);
#endif
  peer.first->Close();
  peer.second->Close();
  relay.join();
  return 0;
}
