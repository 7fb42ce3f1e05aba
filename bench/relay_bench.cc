// Throughput of one stream from A to B through a relay, against a direct
// link (TLS + yamux over TCP loopback) measured in the same run:
//   - peer relay: three processes. R and B are children of this process (A);
//     A-R and R-B are direct links, R splices a stream of each with the
//     relay's own splice, and A and B run their own TLS + yamux through it;
//   - service relay: A and B, signed in to a quillmere-service child process,
//     meet in one of its relay rooms (WebSocket) and link through it. Both
//     devices run in this process here, so their CPU is one figure.
// Goal: at least 0.5 of direct for both. CPU is user + system seconds per
// GiB moved, for each process.
//
// Usage: relay_bench [MiB] [rounds] [peer|room]   defaults 256 MiB, best of 3
// rounds, both relays (the last argument runs one alone, for profiling).
// The service relay needs the quillmere-service binary of this build (or
// QM_SERVICE_BINARY); without it only the peer relay runs.
#include <fmt/format.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <functional>
#include <mutex>
#include <vector>

#include "bench/cpu_time.h"
#include "core/connect/link.h"
#include "core/connect/relay.h"
#include "platform/crypto/crypto.h"
#include "platform/base/spawn.h"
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

// The child process running quillmere-service, or 0.
int servicePid() {
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "children");
    for (int pid; f >> pid;) {
      std::ifstream comm(fmt::format("/proc/{}/comm", pid));
      std::string name;
      if (comm >> name && name.starts_with("quillmere")) return pid;
    }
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
  // A child's threads, and what ends the waits they block in.
  TaskGroup tasks;
  std::mutex mu;
  std::vector<std::function<void()>> closers;  // guarded by mu

  void onEnd(std::function<void()> fn) {
    std::lock_guard lk(mu);
    closers.push_back(std::move(fn));
  }
  // Closes listeners and links, then joins every thread.
  void end() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu);
      fns.swap(closers);
    }
    for (auto& f : fns) f();
    tasks.stopAndJoin();
  }
};

using LinkPair = std::pair<std::shared_ptr<muxLink>, std::shared_ptr<muxLink>>;

// A and B's own handshake over two ends of a relayed byte stream.
LinkPair relayedLink(const Identity& x, const Identity& y, ConnPtr xs, ConnPtr ys,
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
  double c0 = cpuSelf(), o0 = bench::processCpu(otherPid);
  double s = pump(l, total);
  double c1 = cpuSelf(), o1 = bench::processCpu(otherPid);
  if (s < best.secs) best = {s, c1 - c0, o1 - o0};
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

// --- the peer relay across processes ------------------------------------------

// A child process: the parent sends 'c' for its CPU seconds (a double on
// the reply pipe); the pipe closing ends it.
struct Child {
  pid_t pid = -1;
  int cmd = -1, reply = -1;
  int port = 0;  // where it listens for links
  double cpu() const {
    char c = 'c';
    double v = 0;
    if (::write(cmd, &c, 1) != 1 || ::read(reply, &v, sizeof v) != sizeof v) die("child", Error("no answer"));
    return v;
  }
  void stop() {
    ::close(cmd);
    int st = 0;
    waitpid(pid, &st, 0);
  }
};

// Forks a child that runs setup (which writes its port to the reply pipe
// and starts its threads), then answers the parent until the pipe closes.
Child forkChild(Env& e, const std::function<int()>& setup) {
  int c[2], r[2];
  // Close-on-exec: the service process must not keep a child's pipe open.
  if (pipe2(c, O_CLOEXEC) != 0 || pipe2(r, O_CLOEXEC) != 0) die("pipe", Error("failed"));
  Child ch;
  ch.pid = fork();
  if (ch.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
    ::close(c[1]);
    ::close(r[0]);
    int port = setup();
    if (::write(r[1], &port, sizeof port) != sizeof port) _exit(1);
    char x;
    while (::read(c[0], &x, 1) == 1) {
      double v = cpuSelf();
      if (::write(r[1], &v, sizeof v) != sizeof v) break;
    }
    e.end();
    _exit(0);
  }
  ::close(c[0]);
  ::close(r[1]);
  ch.cmd = c[1];
  ch.reply = r[0];
  if (::read(ch.reply, &ch.port, sizeof ch.port) != sizeof ch.port) die("child", Error("did not start"));
  return ch;
}

std::shared_ptr<muxLink> dialLink(Env& e, const Identity& self, int port, const std::string& expect) {
  auto c = dialTCP("127.0.0.1:" + std::to_string(port), 5s);
  if (!c) die("dial", c.error());
  auto l = secureMux(self, e.trust, std::move(*c), true, expect, "lan", "", "", "tcp");
  if (!l) die("secureMux", l.error());
  return *l;
}

// Accepts links on a listener forever, each served by onLink on a thread.
int listenLinks(Env& e, const Identity& self, std::function<void(std::shared_ptr<muxLink>)> onLink) {
  auto ln = TcpListener::listen("127.0.0.1", 0);
  if (!ln) die("listen", ln.error());
  int port = (*ln)->port();
  std::shared_ptr<TcpListener> l(std::move(*ln));
  e.onEnd([l] { l->close(); });
  e.tasks.spawn("bench-accept", [&e, &self, onLink, l] {
    for (;;) {
      auto c = l->accept();
      if (!c) return;
      auto held = std::make_shared<ConnPtr>(std::move(*c));
      e.tasks.spawn("bench-link", [&e, &self, onLink, held] {
        auto link = secureMux(self, e.trust, std::move(*held), false, "", "lan", "", "", "tcp");
        if (!link) return;
        e.onEnd([l = *link] { (void)l->Close(); });
        onLink(*link);
      });
    }
  });
  return port;
}

// Each stream the peer opens, on a thread: its first byte says what it is.
void eachStream(Env& e, const std::shared_ptr<muxLink>& l, std::function<void(ConnPtr, char)> fn) {
  for (;;) {
    auto st = l->Accept(Context::background());
    if (!st) return;
    auto held = std::make_shared<ConnPtr>(std::move(*st));
    e.tasks.spawn("bench-stream", [held, fn] {
      char tag;
      if (readFull(**held, &tag, 1)) fn(std::move(*held), tag);
    });
  }
}

// B: 'D' streams carry a length and that many bytes, answered by one byte;
// 'R' streams come relayed from A through R and carry A's own link.
void serveB(Env& e, const std::shared_ptr<muxLink>& l) {
  eachStream(e, l, [&e](ConnPtr s, char tag) {
    if (tag == 'D') {
      uint64_t n = 0;
      if (!readFull(*s, &n, sizeof n)) return;
      std::vector<char> buf(kChunk);
      for (uint64_t got = 0; got < n;) {
        auto r = s->read(buf.data(), buf.size());
        if (!r) return;
        got += *r;
      }
      (void)s->write("k", 1);
    } else if (tag == 'R') {
      auto link = relayHandshake(e.b, e.trust, std::shared_ptr<Conn>(std::move(s)), {}, false, e.a.ID, e.r.ID,
                                 Context::background());
      if (link) serveB(e, *link);
    }
  });
}

// A's end: one 'D' stream of total bytes; seconds until B's answer.
double pumpTo(const std::shared_ptr<muxLink>& l, size_t total) {
  auto w = l->Open(Context::background());
  if (!w) die("open", w.error());
  uint64_t n = total;
  if (!(*w)->write("D", 1) || !(*w)->write(&n, sizeof n)) die("write", Error("header"));
  std::vector<char> src(kChunk, 'q');
  auto start = Clock::now();
  for (size_t left = total; left > 0;) {
    size_t k = std::min(left, src.size());
    if (auto st = (*w)->write(src.data(), k); !st) die("write", st.error());
    left -= k;
  }
  char ack;
  if (auto st = readFull(**w, &ack, 1); !st) die("ack", st.error());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*w)->close();
  return secs;
}

struct Spread {
  double secs = 1e18, a = 0, r = 0, b = 0;  // wall, and CPU of each device
};

void measureSpread(Spread& best, const std::shared_ptr<muxLink>& l, size_t total, const Child& r, const Child& b) {
  double a0 = cpuSelf(), r0 = r.cpu(), b0 = b.cpu();
  double s = pumpTo(l, total);
  double a1 = cpuSelf(), r1 = r.cpu(), b1 = b.cpu();
  if (s < best.secs) best = {s, a1 - a0, r1 - r0, b1 - b0};
}

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string only = argc > 3 ? argv[3] : "";
  if (mib == 0 || rounds < 1 || (only != "" && only != "peer" && only != "room")) {
    std::fprintf(stderr, "usage: relay_bench [MIB [ROUNDS [peer|room]]]   (default 256 3, both relays)\n");
    return 2;
  }
  size_t total = mib << 20;
  double gib = double(total) / double(1 << 30);
  fmt::print("relay_bench {} {}: one stream of {} MiB, best of {} rounds\n", mib, rounds, mib, rounds);
  std::fflush(stdout);

  // The children start before this process has any thread.
  static Env e;
  Child b = forkChild(e, [] { return listenLinks(e, e.b, [](std::shared_ptr<muxLink> l) { serveB(e, l); }); });
  Child r = forkChild(e, [bPort = b.port] {
    static std::shared_ptr<muxLink> toB = dialLink(e, e.r, bPort, e.b.ID);
    e.onEnd([] { (void)toB->Close(); });
    // R: an 'S' stream from A asks for a stream to B, and the two are spliced.
    return listenLinks(e, e.r, [](std::shared_ptr<muxLink> l) {
      eachStream(e, l, [](ConnPtr fromA, char tag) {
        if (tag != 'S') return;
        auto s = toB->Open(Context::background());
        if (!s || !(*s)->write("R", 1)) return;
        splice(*fromA, **s);
      });
    });
  });

  auto direct = dialLink(e, e.a, b.port, e.b.ID);
  auto ar = dialLink(e, e.a, r.port, e.r.ID);
  auto viaR = ar->Open(Context::background());
  if (!viaR || !(*viaR)->write("S", 1)) die("relay stream", Error("open failed"));
  auto peer = relayHandshake(e.a, e.trust, std::shared_ptr<Conn>(std::move(*viaR)), {}, true, e.b.ID, e.r.ID,
                             Context::background());
  if (!peer) die("relay handshake", peer.error());

  if (only != "room") {
    Spread d, p;
    for (int i = 0; i < rounds; i++) {
      measureSpread(d, direct, total, r, b);
      measureSpread(p, *peer, total, r, b);
    }
    fmt::print("{:<13} {:8.1f} MiB/s  {:5.2f}x direct  CPU s/GiB: A {:5.2f}  B {:5.2f}\n", "direct",
               double(total) / d.secs / (1 << 20), 1.0, d.a / gib, d.b / gib);
    fmt::print("{:<13} {:8.1f} MiB/s  {:5.2f}x direct  CPU s/GiB: A {:5.2f}  B {:5.2f}  R {:5.2f}\n",
               "peer relay", double(total) / p.secs / (1 << 20), d.secs / p.secs, p.a / gib, p.b / gib,
               p.r / gib);
    std::fflush(stdout);
  }

#ifdef QM_SERVICE_BIN
  test::Sandbox sb;
  test::ServiceChild svc(sb.sub("svc"));
  if (only == "peer") {
  } else if (std::filesystem::exists(test::ServiceChild::binary()) && svc.start(0)) {
    int svcPid = servicePid();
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
    auto link = relayedLink(*na.dev.id, *nb.dev.id, std::move(*sa), std::move(*sbConn), na.dev.eng->trustFunc(),
                            nb.dev.eng->trustFunc(), "service");
    Best s;
    Spread dd;
    for (int i = 0; i < rounds; i++) {
      measureSpread(dd, direct, total, r, b);
      measure(s, link, total, svcPid);
    }
    fmt::print("{:<13} {:8.1f} MiB/s  {:5.2f}x direct  CPU s/GiB: A and B {:5.2f}  service {:5.2f}"
               "  (direct this time: {:.1f} MiB/s)\n",
               "service room", double(total) / s.secs / (1 << 20), dd.secs / s.secs, s.cpu / gib, s.other / gib,
               double(total) / dd.secs / (1 << 20));
    link.first->Close();
    link.second->Close();
  } else {
    fmt::print("service relay skipped: quillmere-service did not start\n");
  }
#endif
  direct->Close();
  (*peer)->Close();
  ar->Close();
  r.stop();
  b.stop();
  return 0;
}
