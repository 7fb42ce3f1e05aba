// Bulk throughput of one stream over a QUIC link against one TLS 1.3
// connection over TCP, in the same run, with the process's CPU time per GiB
// moved (both ends count, as both run here). Rounds alternate and the best
// of each is kept, since these machines are noisy.
//
// First on loopback. With --shaper MIB (root), then between two network
// namespaces whose traffic passes a TUN device in a third, where this
// process holds every packet 20 ms (40 ms round trip) and drops 1 %: the
// kernel here has no netem. The namespaces are removed at the end.
//
// Usage: quic_bench [MIB [ROUNDS]] [--shaper MIB [--rate MBIT]] [--only quic|tls]
// (--rate caps the shaper's bottleneck; --only runs one side, for profiles)
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/connect/identity.h"
#include "core/connect/udp.h"
#include "platform/io/tcp.h"
#include "platform/io/udp.h"
#include "platform/quic/quic.h"

using namespace qm;

namespace {

constexpr size_t kChunk = 256 << 10;

Identity freshIdentity() {
  crypto::Ed25519Seed seed;
  crypto::randomBytes(seed.data(), seed.size());
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

struct Run {
  double seconds, cpu;
};

// Sends total bytes from a to b.
Run transfer(Conn& a, Conn& b, size_t total) {
  std::string out(kChunk, 'x');
  double c0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto writer = std::async(std::launch::async, [&] {
    for (size_t sent = 0; sent < total; sent += kChunk)
      if (!a.write(out.data(), out.size())) std::abort();
  });
  std::string in(kChunk, '\0');
  for (size_t got = 0; got < total;) {
    auto r = b.read(in.data(), in.size());
    if (!r) std::abort();
    got += *r;
  }
  writer.get();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpuSeconds() - c0};
}

const TrustFunc trustAll = [](const std::string&, const crypto::Ed25519Pub&) { return true; };

tls::Config config(const Identity& self, const std::string& expect, bool server) {
  tls::Config c = self.TLSConfig(expect, trustAll);
  c.alpn = {std::string(kLinkALPN)};
  c.serverName = std::string(kLinkServerName);
  c.requireClientCert = server;
  return c;
}

// Where the two ends live: each end's address, and how to run code in its
// network namespace (sockets keep the namespace they were made in).
struct Place {
  std::string ipA, ipB;
  std::function<void(const std::function<void()>&)> inA, inB;
};

void here(const std::function<void()>& fn) { fn(); }

struct TlsPair {
  ConnPtr a, b;
};

TlsPair tlsPair(const Identity& a, const Identity& b, const Place& pl) {
  std::unique_ptr<TcpListener> ln;
  pl.inB([&] { ln = TcpListener::listen(pl.ipB, 0).value(); });
  auto acc = std::async(std::launch::async, [&] { return ln->accept().value(); });
  ConnPtr c;
  pl.inA([&] { c = dialTCP(fmt::format("{}:{}", pl.ipB, ln->port()), 10s).value(); });
  auto s = acc.get();
  auto srv = std::async(std::launch::async, [&, s = std::move(s)]() mutable {
    return tls::server(std::move(s), config(b, "", true), Context::background().withTimeout(20s)).value();
  });
  auto cli = tls::client(std::move(c), config(a, b.ID, false), Context::background().withTimeout(20s)).value();
  return {std::move(cli), srv.get()};
}

// Two sockets and transports, one connection, one stream; all kept alive.
struct QuicPair {
  std::unique_ptr<UdpSocket> sa, sb;
  std::shared_ptr<quic::Transport> ta, tb;
  std::shared_ptr<quic::Listener> ln;
  quic::ConnectionPtr ca, cb;
  ConnPtr a, b;
  ~QuicPair() {
    a.reset();
    b.reset();
    ta->close();
    tb->close();
  }
};

std::unique_ptr<QuicPair> quicPair(const Identity& a, const Identity& b, const Place& pl) {
  auto p = std::make_unique<QuicPair>();
  pl.inA([&] { p->sa = UdpSocket::bind(pl.ipA + ":0").value(); });
  pl.inB([&] { p->sb = UdpSocket::bind(pl.ipB + ":0").value(); });
  p->ta = quic::Transport::create(*p->sa).value();
  p->tb = quic::Transport::create(*p->sb).value();
  p->ln = p->tb->listen(config(b, "", true), quicConfig()).value();
  auto acc = std::async(std::launch::async, [&] { return p->ln->accept(Context::background().withTimeout(20s)).value(); });
  auto to = *SockAddr::parse(fmt::format("{}:{}", pl.ipB, p->sb->port()));
  p->ca = p->ta->dial(to, config(a, b.ID, false), quicConfig(), Context::background().withTimeout(20s)).value();
  p->cb = acc.get();
  p->a = p->ca->openStream(Context::background()).value();
  if (!p->a->write("h", 1)) std::abort();
  p->b = p->cb->acceptStream(Context::background().withTimeout(20s)).value();
  char c;
  if (!readFull(*p->b, &c, 1)) std::abort();
  return p;
}

struct Result2 {
  Run tls{1e9, 0}, quic{1e9, 0};
};

std::string only;  // "quic" or "tls": run that side alone

Result2 compare(const Identity& a, const Identity& b, const Place& pl, size_t total, int rounds) {
  Result2 r;
  for (int i = 0; i < rounds; i++) {
    if (only != "quic") {
      auto p = tlsPair(a, b, pl);
      auto x = transfer(*p.a, *p.b, total);
      if (x.seconds < r.tls.seconds) r.tls = x;
    }
    if (only != "tls") {
      auto p = quicPair(a, b, pl);
      auto x = transfer(*p->a, *p->b, total);
      if (x.seconds < r.quic.seconds) r.quic = x;
    }
  }
  return r;
}

void report(const char* what, size_t total, int rounds, const Result2& r) {
  double gib = double(total) / double(1 << 30);
  double tlsRate = double(total) / r.tls.seconds / 1e6, quicRate = double(total) / r.quic.seconds / 1e6;
  std::printf("one stream %s, %zu MiB per round, best of %d rounds\n", what, total >> 20, rounds);
  if (only != "quic") std::printf("  TLS 1.3 over TCP: %8.2f MB/s, %6.2f CPU s per GiB\n", tlsRate, r.tls.cpu / gib);
  if (only != "tls") std::printf("  QUIC:             %8.2f MB/s, %6.2f CPU s per GiB\n", quicRate, r.quic.cpu / gib);
  if (only.empty()) std::printf("  ratio QUIC / TLS over TCP: %.3f\n", quicRate / tlsRate);
  std::fflush(stdout);
}

// ---- the shaper ----

bool run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += " " + a;
    std::fprintf(stderr, "quic_bench: failed:%s\n", cmd.c_str());
    return false;
  }
  return true;
}

void inNs(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    fn();
  });
  t.join();
}

// Namespaces a (10.99.1.2) and b (10.99.2.2) routed through namespace s,
// where every packet between them goes out through the TUN device "shp" and
// comes back in through it after the delay.
class Shaper {
public:
  Shaper() : pre_(fmt::format("qmbench-{}-", getpid())) {}
  ~Shaper() {
    stop_ = true;
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    if (tun_ >= 0) ::close(tun_);
    for (const char* n : {"a", "b", "s"}) run({"ip", "netns", "del", pre_ + n});
  }

  // rateBytes: the bottleneck's rate (0: none), with a queue of at most
  // 100 ms of it; packets beyond are dropped as a full router buffer would.
  bool start(Duration delay, double loss, double rateBytes = 0) {
    delay_ = delay;
    loss_ = loss;
    rate_ = rateBytes;
    std::string a = pre_ + "a", b = pre_ + "b", s = pre_ + "s";
    for (auto& n : {a, b, s})
      if (!run({"ip", "netns", "add", n}) || !run({"ip", "-n", n, "link", "set", "lo", "up"})) return false;
    auto veth = [&](const std::string& host, const std::string& side, const std::string& net) {
      return run({"ip", "link", "add", "qmb" + side, "netns", s, "type", "veth", "peer", "name", "eth0", "netns",
                  host}) &&
             run({"ip", "-n", s, "addr", "add", net + ".1/24", "dev", "qmb" + side}) &&
             run({"ip", "-n", s, "link", "set", "qmb" + side, "up"}) &&
             run({"ip", "-n", host, "addr", "add", net + ".2/24", "dev", "eth0"}) &&
             run({"ip", "-n", host, "link", "set", "eth0", "up"}) &&
             run({"ip", "-n", host, "route", "add", "default", "via", net + ".1"}) &&
             run({"ip", "-n", s, "rule", "add", "iif", "qmb" + side, "lookup", "100"});
    };
    if (!veth(a, "a", "10.99.1") || !veth(b, "b", "10.99.2")) return false;
    inNs(s, [&] {
      tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (tun_ < 0) return;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, "shp", IFNAMSIZ - 1);
      if (ioctl(tun_, TUNSETIFF, &ifr) != 0) {
        ::close(tun_);
        tun_ = -1;
      }
    });
    if (tun_ < 0) return false;
    if (!run({"ip", "-n", s, "link", "set", "shp", "up", "txqueuelen", "10000"}) ||
        !run({"ip", "-n", s, "route", "add", "default", "dev", "shp", "table", "100"}) ||
        !run({"ip", "netns", "exec", s, "sysctl", "-qw", "net.ipv4.ip_forward=1"}) ||
        !run({"ip", "netns", "exec", s, "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"}) ||
        !run({"ip", "netns", "exec", s, "sysctl", "-qw", "net.ipv4.conf.shp.rp_filter=0"}))
      return false;
    threads_.emplace_back([this] { readLoop(); });
    threads_.emplace_back([this] { writeLoop(); });
    return true;
  }

  Place place() const {
    std::string a = pre_ + "a", b = pre_ + "b";
    return {"10.99.1.2", "10.99.2.2", [a](const std::function<void()>& f) { inNs(a, f); },
            [b](const std::function<void()>& f) { inNs(b, f); }};
  }

private:
  void readLoop() {
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_real_distribution<double> u(0, 1);
    char buf[65536];
    while (!stop_) {
      pollfd p{tun_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(tun_, buf, sizeof buf);
      if (n <= 0 || u(rng) < loss_) continue;
      TimePoint now = Clock::now(), leave = now;
      if (rate_ > 0) {
        // Leaves the bottleneck once the packets before it have.
        leave = std::max(now, lastLeave_) +
                std::chrono::duration_cast<Duration>(std::chrono::duration<double>(double(n) / rate_));
        if (leave - now > 100ms) continue;
        lastLeave_ = leave;
      }
      std::lock_guard lk(mu_);
      q_.push_back({leave + delay_, std::string(buf, n)});
      cv_.notify_one();
    }
  }
  // One delay for every packet keeps the queue in release order.
  void writeLoop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait_for(lk, 100ms);
        continue;
      }
      if (Clock::now() < q_.front().first) {
        cv_.wait_until(lk, q_.front().first);
        continue;
      }
      auto pkt = std::move(q_.front().second);
      q_.pop_front();
      lk.unlock();
      (void)!::write(tun_, pkt.data(), pkt.size());
      lk.lock();
    }
  }

  std::string pre_;
  int tun_ = -1;
  Duration delay_{};
  double loss_ = 0;
  double rate_ = 0;      // bytes per second; 0: no cap
  TimePoint lastLeave_;  // when the last queued packet leaves the bottleneck (read loop only)
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<TimePoint, std::string>> q_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 512, shapedMiB = 0;
  double rateMbit = 0;  // the shaper's bottleneck; 0: none
  int rounds = 3;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--shaper" && i + 1 < argc)
      shapedMiB = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--rate" && i + 1 < argc)
      rateMbit = std::strtod(argv[++i], nullptr);
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else
      pos.push_back(a);
  }
  if (pos.size() > 0) mib = std::strtoul(pos[0].c_str(), nullptr, 10);
  if (pos.size() > 1) rounds = std::atoi(pos[1].c_str());
  if (mib == 0 || rounds <= 0 || (!only.empty() && only != "quic" && only != "tls")) {
    std::fprintf(stderr, "usage: quic_bench [MIB [ROUNDS]] [--shaper MIB [--rate MBIT]] [--only quic|tls]\n");
    return 2;
  }
  Identity a = freshIdentity(), b = freshIdentity();
  Place loop{"127.0.0.1", "127.0.0.1", here, here};
  report("on loopback", mib << 20, rounds, compare(a, b, loop, mib << 20, rounds));

  std::string cmd = fmt::format("{} {} {}", argv[0], mib, rounds);
  if (shapedMiB > 0) {
    if (geteuid() != 0) {
      std::fprintf(stderr, "quic_bench: --shaper needs root (network namespaces)\n");
      return 1;
    }
    Shaper sh;
    if (!sh.start(20ms, 0.01, rateMbit * 1e6 / 8)) return 1;
    std::string how = "through the shaper (40 ms RTT, 1 % loss each way" +
                      (rateMbit > 0 ? fmt::format(", {} Mbit/s)", rateMbit) : std::string(")"));
    report(how.c_str(), shapedMiB << 20, 1, compare(a, b, sh.place(), shapedMiB << 20, 1));
    cmd += fmt::format(" --shaper {}", shapedMiB);
    if (rateMbit > 0) cmd += fmt::format(" --rate {}", rateMbit);
  }
  if (!only.empty()) cmd += " --only " + only;
  std::printf("reproduce: %s (a release build: cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BENCH=ON)\n", cmd.c_str());
  return 0;
}
