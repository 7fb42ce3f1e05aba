// Bulk throughput of one TLS 1.3 connection over TCP loopback against plain
// TCP on the same machine in the same run. Rounds alternate and the best of
// each is kept, since these machines are noisy.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "core/connect/identity.h"
#include "platform/io/tcp.h"

using namespace qm;

namespace {

// 262,144 bytes, used both as the size of each write and as the room offered to each read.
constexpr size_t kChunk = 256 << 10;

Identity freshIdentity() {
  crypto::Ed25519Seed seed;
  crypto::randomBytes(seed.data(), seed.size());
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

// Sends total bytes from a to b, returns seconds.
double transfer(Conn& a, Conn& b, size_t total) {
  std::string out(kChunk, 'x');
  auto t0 = std::chrono::steady_clock::now();
  // The sender needs its own thread: once the socket buffers are full, a write waits until the
  // other end reads, so one thread doing both would hang.
  auto writer = std::async(std::launch::async, [&] {
    // Sends whole chunks, so a total that is not a multiple of kChunk would be rounded up and
    // leave bytes unread. main passes whole MiB, four chunks each.
    for (size_t sent = 0; sent < total; sent += kChunk)
      if (!a.write(out.data(), out.size())) std::abort();
  });
  std::string in(kChunk, '\0');
  // One read may return less than a full buffer, so the loop counts the bytes that arrived rather
  // than the calls.
  for (size_t got = 0; got < total;) {
    auto r = b.read(in.data(), in.size());
    if (!r) std::abort();
    got += *r;
  }
  writer.get();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::pair<ConnPtr, ConnPtr> tcpPair() {
  // Port 0 lets the system pick a free port; the dial below asks the listener which one it got.
  auto ln = TcpListener::listen("127.0.0.1", 0).value();
  auto acc = std::async(std::launch::async, [&] { return ln->accept().value(); });
  auto c = dialTCP(fmt::format("127.0.0.1:{}", ln->port()), 5s).value();
  return {std::move(c), acc.get()};
}

std::pair<ConnPtr, ConnPtr> tlsPair(const Identity& a, const Identity& b) {
  auto [c, s] = tcpPair();
  // Both identities are made fresh for the run and stand in no device list, so the callback
  // accepts whichever name and key it is shown.
  auto trustAll = [](const std::string&, const crypto::Ed25519Pub&) { return true; };
  tls::Config sc = b.TLSConfig("", trustAll), cc = a.TLSConfig(b.ID, trustAll);
  for (auto* cfg : {&sc, &cc}) {
    cfg->alpn = {std::string(kLinkALPN)};
    cfg->serverName = std::string(kLinkServerName);
  }
  sc.requireClientCert = true;
  // Each side of the handshake waits for messages from the other, so the server runs on a second
  // thread while the client runs here. sc is captured by reference and must outlive the task,
  // which srv.get() below ensures.
  auto srv = std::async(std::launch::async, [&, s = std::move(s)]() mutable {
    return tls::server(std::move(s), sc, Context::background().withTimeout(10s)).value();
  });
  auto cli = tls::client(std::move(c), cc, Context::background().withTimeout(10s)).value();
  ConnPtr srvConn = srv.get();
  static bool shown = false;
  if (!shown) std::printf("cipher suite: %s\n", cli->state().cipherSuite.c_str());
  shown = true;
  return {std::move(cli), std::move(srvConn)};
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The default of 512 MiB gives 536,870,912 bytes, or 2,048 chunks.
  size_t total = mib << 20;
  Identity a = freshIdentity(), b = freshIdentity();

  // Start values in seconds, far above a real round, so that the first round replaces them.
  double bestTcp = 1e9, bestTls = 1e9;
  for (int i = 0; i < rounds; i++) {
    auto [t1, t2] = tcpPair();
    bestTcp = std::min(bestTcp, transfer(*t1, *t2, total));
    auto [s1, s2] = tlsPair(a, b);
    bestTls = std::min(bestTls, transfer(*s1, *s2, total));
  }
  // Decimal megabytes per second: 512 MiB in 0.5 s gives about 1073.7 MB/s.
  double tcpRate = double(total) / bestTcp / 1e6, tlsRate = double(total) / bestTls / 1e6;
  std::printf("one connection over TCP loopback, %zu MiB per round, best of %d rounds\n", mib, rounds);
  std::printf("  plain TCP: %8.1f MB/s\n", tcpRate);
  std::printf("  TLS 1.3:   %8.1f MB/s\n", tlsRate);
  std::printf("  ratio TLS / TCP: %.3f\n", tlsRate / tcpRate);
  std::printf("reproduce: scripts/build release && build/release/bench/tls_bench %zu %d\n", mib, rounds);
  return 0;
}
