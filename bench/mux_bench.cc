// Multiplexer throughput over TLS over TCP loopback, as ratios against a bare
// TLS connection measured in the same run:
//   - one stream carrying the whole volume (goal: at least 0.8 of bare TLS);
//   - 64 concurrent streams sharing it: total throughput, and the spread
//     between the slowest and the fastest stream.
//
// Wall-clock ratios need an idle machine; the CPU time each run spends per
// GiB (all threads of this process) is less disturbed by other load.
//
// Usage: mux_bench [MiB] [rounds] [bare|one|many]
//   defaults 1024 MiB, best of 3 rounds, every case; naming one case runs only
//   that one (for profiling).
#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <latch>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/connect/link.h"
#include "platform/crypto/crypto.h"
#include "platform/io/tcp.h"

using namespace qm;

namespace {

// Each case builds a fresh connected pair over loopback, pushes the volume through it and returns
// the seconds of the transfer. measured() wraps a case to add the process's CPU time and context
// switches, and main keeps the best figures over the rounds. Connection set-up needs both ends at
// work together, so the accepting side runs on a helper thread that is joined before its result is
// read. An error on any thread ends the process through die().
constexpr size_t kChunk = 256 * 1024;

// The same fill byte gives the same key, so the identities do not vary between runs; different
// bytes keep the two ends distinct.
Identity makeIdentity(uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

// The trust callback captures this, so an Env must stay where it was built; the cases take it by
// reference. It accepts the two identities by ID and does not look at the key.
struct Env {
  Identity a = makeIdentity(1), b = makeIdentity(2);
  TrustFunc trust = [this](const std::string& id, const crypto::Ed25519Pub&) {
    return id == a.ID || id == b.ID;
  };
};

// Returns the dialled end first and the accepted end second.
std::pair<ConnPtr, ConnPtr> tcpPair() {
  // Port 0 lets the system pick a free port, which is then read back for the dial.
  auto l = TcpListener::listen("127.0.0.1", 0).value();
  ConnPtr srv;
  std::thread t([&] { srv = std::move(l->accept().value()); });
  auto cli = dialTCP("127.0.0.1:" + std::to_string(l->port()), 5s).value();
  // srv is written by the thread, so it may be used only after the join.
  t.join();
  return {std::move(cli), std::move(srv)};
}

// MiB per second: 1024 MiB in 2 s gives 512.
double rate0(size_t total, double secs) { return double(total) / secs / (1 << 20); }

struct Cpu {
  double secs = 0;  // user + system, every thread of the process
  long switches = 0;
};

Cpu cpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  // Voluntary and involuntary switches are added together.
  return {tv(u.ru_utime) + tv(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// One run: wall seconds and the CPU it took.
struct Run {
  // The huge starting values lose to any real run, so the first round replaces them.
  double secs = 1e9;
  Cpu cpu{1e9, 0};
};

// The wall time is what f returns, while the CPU figures cover the whole call. Handshakes and
// thread start-up therefore count as CPU but not as seconds.
template <class F>
Run measured(F&& f) {
  Cpu c0 = cpuNow();
  double secs = f();
  Cpu c1 = cpuNow();
  return {secs, {c1.secs - c0.secs, c1.switches - c0.switches}};
}

// Does not return, which is why callers use a result right after checking it. Worker threads call
// it too.
void die(const std::string& what, const Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.message());
  std::exit(1);
}

// Writes total bytes on w while r drains them; returns seconds.
double pump(Conn& w, Conn& r, size_t total) {
  std::vector<char> src(kChunk, 'q');
  auto start = Clock::now();
  // Writing and reading have to overlap: a single thread writing the whole volume first would
  // block once the buffers between the ends were full.
  std::thread writer([&] {
    pthread_setname_np(pthread_self(), "bench-write");
    for (size_t left = total; left > 0;) {
      // The last write is cut to what is left, so exactly total bytes are sent.
      size_t k = std::min(left, src.size());
      if (auto st = w.write(src.data(), k); !st) die("write", st.error());
      left -= k;
    }
  });
  std::vector<char> dst(kChunk);
  pthread_setname_np(pthread_self(), "bench-read");
  for (size_t got = 0; got < total;) {
    auto n = r.read(dst.data(), dst.size());
    if (!n) die("read", n.error());
    // A read may return less than the buffer holds, so progress is counted in bytes and not in
    // calls.
    got += *n;
  }
  // Taken when the last byte has arrived, before the join, so ending the writer thread is not
  // timed.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return secs;
}

double bareTLS(Env& e, size_t total) {
  auto [c, s] = tcpPair();
  tls::Config cc = e.a.TLSConfig(e.b.ID, e.trust);
  cc.alpn = {std::string(kLinkALPN)};
  cc.serverName = std::string(kLinkServerName);
  tls::Config sc = e.b.TLSConfig("", e.trust);
  sc.alpn = cc.alpn;
  sc.requireClientCert = true;
  // A placeholder error until the thread stores the real outcome.
  Result<std::unique_ptr<tls::TlsConn>> server = fail("not run");
  // Each side of the handshake waits for messages from the other, so client and server can't run
  // one after the other on one thread. The lambda is mutable because it moves the connection out
  // of its capture.
  std::thread t([&, s = std::move(s)]() mutable { server = tls::server(std::move(s), sc); });
  auto client = tls::client(std::move(c), cc);
  t.join();
  if (!client) die("tls client", client.error());
  if (!server) die("tls server", server.error());
  return pump(**client, **server, total);
}

// Like bareTLS, but both ends are wrapped by secureMux. The first link returned is the dialling
// one, held by e.a, and the second the accepting one.
std::pair<std::shared_ptr<muxLink>, std::shared_ptr<muxLink>> linkPair(Env& e) {
  auto [c, s] = tcpPair();
  Result<std::shared_ptr<muxLink>> acc = fail("not run");
  std::thread t([&, s = std::move(s)]() mutable {
    acc = secureMux(e.b, e.trust, std::move(s), false, "", "lan", "", "", "tcp");
  });
  auto dial = secureMux(e.a, e.trust, std::move(c), true, e.b.ID, "lan", "", "", "tcp");
  t.join();
  if (!dial) die("secureMux dial", dial.error());
  if (!acc) die("secureMux accept", acc.error());
  return {*dial, *acc};
}

double oneStream(Env& e, size_t total) {
  auto [a, b] = linkPair(e);
  auto w = a->Open(Context::background());
  if (!w) die("open", w.error());
  // One byte is sent and read back before the timing, so pump starts on a stream that is open at
  // both ends and has nothing left over in it.
  if (auto st = (*w)->write("x", 1); !st) die("write", st.error());
  auto r = b->Accept(Context::background());
  if (!r) die("accept", r.error());
  char x;
  (void)readFull(**r, &x, 1);
  return pump(**w, **r, total);
}

struct Multi {
  double secs;
  double fastest, slowest;  // per-stream seconds
};

Multi manyStreams(Env& e, size_t total, int n) {
  auto [a, b] = linkPair(e);
  // For 1024 MiB and 64 streams this is 16 MiB each. A whole number of MiB divides evenly by 64,
  // so no bytes are lost to rounding.
  size_t each = total / n;
  std::vector<ConnPtr> ws, rs;
  // Each stream is accepted before the next is opened, so ws[i] and rs[i] are the two ends of one
  // stream.
  for (int i = 0; i < n; i++) {
    auto w = a->Open(Context::background());
    if (!w) die("open", w.error());
    if (auto st = (*w)->write("x", 1); !st) die("write", st.error());
    auto r = b->Accept(Context::background());
    if (!r) die("accept", r.error());
    char x;
    (void)readFull(**r, &x, 1);
    ws.push_back(std::move(*w));
    rs.push_back(std::move(*r));
  }
  // Sized in advance, so each reader stores into its own element without a lock.
  std::vector<double> took(n);
  std::vector<std::thread> ts;
  // Holds the 2 * n threads back until all exist, so early streams get no head start.
  std::latch go(1);
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    ts.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "many-write");
      std::vector<char> src(64 * 1024, 'm');
      go.wait();
      for (size_t left = each; left > 0;) {
        size_t k = std::min(left, src.size());
        if (auto st = ws[i]->write(src.data(), k); !st) die("write", st.error());
        left -= k;
      }
    });
    ts.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "many-read");
      std::vector<char> dst(64 * 1024);
      go.wait();
      for (size_t got = 0; got < each;) {
        auto k = rs[i]->read(dst.data(), dst.size());
        if (!k) die("read", k.error());
        got += *k;
      }
      took[i] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  // Set again just before the release, so creating the threads is not timed. The readers use start
  // only after the latch opens, which orders this write before their reads.
  start = Clock::now();
  go.count_down();
  for (auto& t : ts) t.join();
  // Follows the joins, so the total covers the slowest stream.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto [mn, mx] = std::minmax_element(took.begin(), took.end());
  return {secs, *mn, *mx};
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // strtoull gives 0 for text that is not a number, so such input falls back to the default.
  if (mib == 0) mib = 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (rounds <= 0) rounds = 3;
  std::string only = argc > 3 ? argv[3] : "";
  auto runs = [&](const char* c) { return only.empty() || only == c; };
  const size_t total = mib << 20;
  const int kStreams = 64;
  Env e;

  // Best of the rounds for each, alternating, since these machines are noisy.
  Run bare, one, many;
  Multi multi{1e9, 0, 0};
  // The least time and the least CPU are kept separately and may come from different rounds; the
  // switch count stays with the CPU figure it was measured with.
  auto keep = [](Run& best, const Run& r) {
    if (r.secs < best.secs) best.secs = r.secs;
    if (r.cpu.secs < best.cpu.secs) best.cpu = r.cpu;
  };
  for (int round = 0; round < rounds; round++) {
    if (runs("bare")) keep(bare, measured([&] { return bareTLS(e, total); }));
    if (runs("one")) keep(one, measured([&] { return oneStream(e, total); }));
    Multi m{};
    if (runs("many")) keep(many, measured([&] {
      m = manyStreams(e, total, kStreams);
      return m.secs;
    }));
    // keep has already lowered many.secs if this round was the fastest, so the test holds for the
    // best round and the spread printed belongs to the best total.
    if (m.secs <= many.secs) multi = m;
  }
  if (!only.empty()) {
    Run& r = only == "bare" ? bare : only == "one" ? one : many;
    // Figures are scaled from the volume used to one GiB: 0.5 s of CPU for 256 MiB prints as 2.00
    // s/GiB. Switches are multiplied before the integer division to keep precision.
    fmt::print("{}: {:.1f} MiB/s, cpu {:.2f} s/GiB, {} switches/GiB\n", only, rate0(total, r.secs),
               r.cpu.secs * 1024 / mib, r.cpu.switches * 1024 / long(mib));
    return 0;
  }
  auto rate = [&](double secs) { return double(total) / secs / (1 << 20); };
  auto cpu = [&](const Run& r) {
    return fmt::format("cpu {:.2f} s/GiB ({:.2f}x bare), {} switches/GiB", r.cpu.secs * 1024 / mib,
                       r.cpu.secs / bare.cpu.secs, r.cpu.switches * 1024 / long(mib));
  };
  fmt::print("mux_bench: {} MiB over TLS 1.3 over TCP loopback, best of {}\n", mib, rounds);
  fmt::print("  bare TLS (baseline)        {:8.1f} MiB/s   {}\n", rate(bare.secs), cpu(bare));
  // The volumes are equal, so the throughput ratio is the inverse ratio of times: 2.0 s bare
  // against 2.5 s here is 0.80.
  fmt::print("  one mux stream             {:8.1f} MiB/s   ratio {:.2f} of bare TLS (goal >= 0.80)   {}\n",
             rate(one.secs), bare.secs / one.secs, cpu(one));
  fmt::print("  {} mux streams, total      {:8.1f} MiB/s   ratio {:.2f} of bare TLS   {}\n", kStreams,
             rate(many.secs), bare.secs / many.secs, cpu(many));
  // 1.00 means all streams finished together; 1.5 s against 2.0 s gives 0.75.
  fmt::print("  {} mux streams, spread     fastest/slowest stream time {:.2f} ({:.2f}s vs {:.2f}s)\n",
             kStreams, multi.fastest / multi.slowest, multi.fastest, multi.slowest);
  fmt::print("reproduce: scripts/build release && build/release/bench/mux_bench {} {}\n", mib, rounds);
  return 0;
}
