// Multiplexer throughput over TLS over TCP loopback, as ratios against a bare
// TLS connection measured in the same run:
//   - one stream carrying the whole volume (goal: at least 0.8 of bare TLS);
//   - 64 concurrent streams sharing it: total throughput, and the spread
//     between the slowest and the fastest stream.
//
// Usage: mux_bench [MiB]   (default 1024)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/connect/link.h"
#include "platform/crypto/crypto.h"
#include "platform/io/tcp.h"

using namespace qm;

namespace {

constexpr size_t kChunk = 256 * 1024;

Identity makeIdentity(uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

struct Env {
  Identity a = makeIdentity(1), b = makeIdentity(2);
  TrustFunc trust = [this](const std::string& id, const crypto::Ed25519Pub&) {
    return id == a.ID || id == b.ID;
  };
};

std::pair<ConnPtr, ConnPtr> tcpPair() {
  auto l = TcpListener::listen("127.0.0.1", 0).value();
  ConnPtr srv;
  std::thread t([&] { srv = std::move(l->accept().value()); });
  auto cli = dialTCP("127.0.0.1:" + std::to_string(l->port()), 5s).value();
  t.join();
  return {std::move(cli), std::move(srv)};
}

void die(const std::string& what, const Error& e) {
  fmt::print(stderr, "{}: {}\n", what, e.message());
  std::exit(1);
}

// Writes total bytes on w while r drains them; returns seconds.
double pump(Conn& w, Conn& r, size_t total) {
  std::vector<char> src(kChunk, 'q');
  auto start = Clock::now();
  std::thread writer([&] {
    for (size_t left = total; left > 0;) {
      size_t k = std::min(left, src.size());
      if (auto st = w.write(src.data(), k); !st) die("write", st.error());
      left -= k;
    }
  });
  std::vector<char> dst(kChunk);
  for (size_t got = 0; got < total;) {
    auto n = r.read(dst.data(), dst.size());
    if (!n) die("read", n.error());
    got += *n;
  }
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
  Result<std::unique_ptr<tls::TlsConn>> server = fail("not run");
  std::thread t([&, s = std::move(s)]() mutable { server = tls::server(std::move(s), sc); });
  auto client = tls::client(std::move(c), cc);
  t.join();
  if (!client) die("tls client", client.error());
  if (!server) die("tls server", server.error());
  return pump(**client, **server, total);
}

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
  size_t each = total / n;
  std::vector<ConnPtr> ws, rs;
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
  std::vector<double> took(n);
  std::vector<std::thread> ts;
  std::atomic<bool> go{false};
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    ts.emplace_back([&, i] {
      std::vector<char> src(64 * 1024, 'm');
      while (!go) std::this_thread::yield();
      for (size_t left = each; left > 0;) {
        size_t k = std::min(left, src.size());
        if (auto st = ws[i]->write(src.data(), k); !st) die("write", st.error());
        left -= k;
      }
    });
    ts.emplace_back([&, i] {
      std::vector<char> dst(64 * 1024);
      while (!go) std::this_thread::yield();
      for (size_t got = 0; got < each;) {
        auto k = rs[i]->read(dst.data(), dst.size());
        if (!k) die("read", k.error());
        got += *k;
      }
      took[i] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  start = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto [mn, mx] = std::minmax_element(took.begin(), took.end());
  return {secs, *mn, *mx};
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) mib = 1024;
  const size_t total = mib << 20;
  const int kStreams = 64;
  Env e;

  // Best of two for each, alternating, since these machines are noisy.
  double bare = 1e9, one = 1e9;
  Multi multi{1e9, 0, 0};
  for (int round = 0; round < 2; round++) {
    bare = std::min(bare, bareTLS(e, total));
    one = std::min(one, oneStream(e, total));
    Multi m = manyStreams(e, total, kStreams);
    if (m.secs < multi.secs) multi = m;
  }
  auto rate = [&](double secs) { return double(total) / secs / (1 << 20); };
  fmt::print("mux_bench: {} MiB over TLS 1.3 over TCP loopback, best of 2\n", mib);
  fmt::print("  bare TLS (baseline)        {:8.1f} MiB/s\n", rate(bare));
  fmt::print("  one mux stream             {:8.1f} MiB/s   ratio {:.2f} of bare TLS (goal >= 0.80)\n",
             rate(one), bare / one);
  fmt::print("  {} mux streams, total      {:8.1f} MiB/s   ratio {:.2f} of bare TLS\n", kStreams,
             rate(multi.secs), bare / multi.secs);
  fmt::print("  {} mux streams, spread     fastest/slowest stream time {:.2f} ({:.2f}s vs {:.2f}s)\n",
             kStreams, multi.fastest / multi.slowest, multi.fastest, multi.slowest);
  fmt::print("reproduce: scripts/build release && build/release/bench/mux_bench {}\n", mib);
  return 0;
}
