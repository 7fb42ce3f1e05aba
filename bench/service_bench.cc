// quillmere-service under load, against a direct TCP baseline in the same run:
//   1. N idle, signed-in sessions and the service's resident memory per session;
//   2. signal latency (one device to another through the service) at a fixed
//      rate, beside the same messages over one direct loopback TCP hop;
//   3. relay room throughput against a direct loopback TCP copy, taking turns
//      for a few rounds; the best of each is compared (one round can lose
//      half its speed to whatever else the machine runs), and the median of
//      the rounds' ratios is shown beside it (on a small virtual machine the
//      direct copy alone swings twofold with where its two threads run).
// The service is the real binary on SQLite in a temporary directory; the
// devices are written into its database before it starts.
//
// usage: service_bench [sessions=10000] [signal seconds=5] [room MiB=512] [rounds=3]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/tags.h"
#include "platform/base/json.h"
#include "platform/crypto/crypto.h"
#include "platform/http/ws.h"
#include "bench/cpu_time.h"
#include "service/service.h"
#include "service/storage.h"

using namespace qm;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Being [[noreturn]], it may end a function that has to return a value, as it does at the foot of
// startService.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "service_bench: %s\n", why.c_str());
  std::exit(1);
}

// One device's signing key and the two names it goes by. authMessage signs over both names and
// target puts both in the connect path, so they must match what makeDev stored.
struct Dev {
  crypto::Ed25519Priv priv{};
  std::string id, account;
};

// Makes a fresh random key, derives the device's id and handle from the public half, and writes
// the device into the account. Both writes must succeed, since a device missing from the database
// could not sign in later.
Dev makeDev(svc::Storage& db, const std::string& account, int n) {
  Dev d;
  std::array<uint8_t, 32> seed{};
  crypto::randomBytes(seed.data(), seed.size());
  d.priv = crypto::ed25519FromSeed(seed);
  std::string pub = crypto::bytesString(crypto::ed25519Public(d.priv));
  svc::DeviceRow row;
  row.id = d.id = svc::deviceIdOf(pub);
  row.account = d.account = account;
  row.pub = crypto::base64Encode(pub, crypto::Base64::RawUrl);
  row.dev = svc::deviceHandleOf(pub);
  row.name = fmt::format("bench {}", n);
  row.platform = "linux-server";
  int64_t now = svc::nowMs();
  if (!db.enroll(row, now) || !db.join(account, row.id, row.name, row.platform, now)) die("cannot write devices");
  return d;
}

// Answers the service's challenge: the signature covers the tag, the nonce, then account and
// device id on lines of their own. The order and the newlines are part of what is signed, so
// changing either changes the signature.
std::string authMessage(const Dev& d, const std::string& challenge) {
  auto j = parseJson(challenge);
  if (!j || !j->is_object()) die("bad challenge: " + challenge);
  std::string text = std::string(kSessionAuthTag) + j->value("nonce", "") + "\n" + d.account + "\n" + d.id;
  auto sig = crypto::ed25519Sign(d.priv, text);
  return Json{{"t", "auth"}, {"sig", crypto::base64Encode(crypto::bytesView(sig), crypto::Base64::RawUrl)}}.dump();
}

// Listens on port 0, so the system picks a free port, and learns which one from the port file.
// That file's appearance also serves as the sign that the service is up.
pid_t startService(const std::string& dir, uint16_t& port) {
  std::string portFile = dir + "/port";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open((dir + "/service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    // The last argument needs its cast because execl is variadic and must find a null pointer
    // there. The thread count is repeated as text in the printed summary, so change both together.
    execl(QMS_BINARY, QMS_BINARY, "--listen=127.0.0.1:0", ("--port_file=" + portFile).c_str(),
          ("--data_dir=" + dir).c_str(), "--threads=2", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // 300 tries with 50 ms between them give the service about 15 seconds.
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(portFile)) {
      std::ifstream in(portFile);
      int p = 0;
      in >> p;
      port = static_cast<uint16_t>(p);
      return pid;
    }
    int st = 0;
    // With WNOHANG the call returns 0 while the child runs and its pid once it has exited, so an
    // early exit is reported at once instead of after the full wait.
    if (waitpid(pid, &st, WNOHANG) == pid) die("the service did not start; see " + dir + "/service.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  die("the service did not start in time");
}

// Reads the figure the kernel gives in kB: stol skips the blanks after the label and stops before
// the unit. Gives 0 when the line is not found.
long rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

std::string target(const Dev& d) { return "/v1/connect?account=" + d.account + "&device=" + d.id; }

// --- idle sessions -----------------------------------------------------------

using WsStream = websocket::stream<beast::tcp_stream>;

// Signs in and then only reads (answering the service's pings) until stopped.
asio::awaitable<void> idleSession(uint16_t port, const Dev& d, std::atomic<int>& ready, std::atomic<int>& failed,
                                  std::vector<std::shared_ptr<WsStream>>& keep, std::mutex& keepMu) {
  // Each step stores its error here instead of throwing, and runs only if the ones before it
  // succeeded, so one check after the sign-in catches a failure at any stage.
  beast::error_code ec;
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<WsStream>(ex);
  auto& sock = beast::get_lowest_layer(*ws);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await ws->async_handshake("127.0.0.1", target(d), asio::redirect_error(asio::use_awaitable, ec));
  beast::flat_buffer buf;
  // The service speaks first: this message is the challenge that authMessage signs.
  if (!ec) co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    std::string auth = authMessage(d, beast::buffers_to_string(buf.data()));
    // A read appends to the buffer, so without this the next message would be joined to the
    // challenge.
    buf.clear();
    co_await ws->async_write(asio::buffer(auth), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  // A plain text search, which expects the reply's JSON to have no blank around the colon.
  if (ec || beast::buffers_to_string(buf.data()).find(R"("t":"ready")") == std::string::npos) {
    ++failed;
    co_return;
  }
  {
    // Two threads run the io_context, so sessions may arrive here together. The block frees the
    // mutex before the next co_await, so no coroutine is suspended while holding it.
    std::lock_guard lock(keepMu);
    keep.push_back(ws);
  }
  // Each session adds one to either ready or failed, and the wait in main ends when their sum
  // reaches the number of sessions.
  ++ready;
  // Beast handles control frames only inside a read, so one has to stay pending for pings to be
  // answered.
  for (;;) {
    buf.clear();
    co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// --- one blocking session for the measured traffic ----------------------------

struct SyncSession {
  // Declared before ws, which is built from it and must be destroyed first. Its run() is not
  // called, since this session uses blocking calls only.
  asio::io_context io;
  WsStream ws{io};
  SyncSession(uint16_t port, const std::string& path) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", path);
  }
  // Blocks for one whole message. A closed or broken connection throws, which is also what ends
  // the loop in readType.
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
  // The next JSON message of type t (pushes in between are skipped).
  Json readType(const std::string& t) {
    for (;;) {
      auto j = parseJson(read());
      if (j && j->is_object() && j->value("t", "") == t) return *j;
    }
  }
  // Reads the challenge, answers it and waits for "ready", so the caller may send as soon as this
  // returns.
  void signIn(const Dev& d) {
    ws.text(true);
    ws.write(asio::buffer(authMessage(d, read())));
    readType("ready");
  }
};

// Sorts its own copy and picks by index: of 10,000 values, the median is the one at 5,000 and p99
// the one at 9,900.
std::pair<double, double> percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// A steady clock reading, of use only as a difference. Sender and receiver are in this one
// process, so their readings can be subtracted.
double nowUs() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

// Sends count messages at rate per second through send(i); the pacing is by
// absolute deadlines so that a late message does not shift the rest.
template <class F>
void paced(int count, int rate, F send) {
  // At 2,000 per second, message 3 is due 1,500 µs after t0. The product is taken in 64 bits
  // because i times a million overflows an int beyond i = 2,147. When sending falls behind,
  // sleep_until returns at once until it has caught up.
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(i) * 1'000'000 / rate));
    send(i);
  }
}

// A connected loopback TCP pair with Nagle off.
std::pair<tcp::socket, tcp::socket> tcpPair(asio::io_context& io) {
  // One thread can connect and then accept, because the kernel completes the connection in the
  // listener's backlog. The acceptor closes on return and the pair stays connected.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Sends a 4-byte length and then a body whose first 8 bytes hold the send time, so size must be at
// least 8. Only the receiving thread touches lat until it is joined.
std::vector<double> directSignals(int count, int rate, size_t size) {
  asio::io_context io;
  auto [a, b] = tcpPair(io);
  std::vector<double> lat;
  std::thread rx([&, &b = b] {
    std::string m(size, '\0');
    for (int i = 0; i < count; ++i) {
      uint32_t n = 0;
      asio::read(b, asio::buffer(&n, 4));
      m.resize(n);
      asio::read(b, asio::buffer(m));
      double sent = 0;
      std::memcpy(&sent, m.data(), sizeof sent);
      lat.push_back(nowUs() - sent);
    }
  });
  std::string m(size, 'x');
  paced(count, rate, [&, &a = a](int) {
    double t = nowUs();
    std::memcpy(m.data(), &t, sizeof t);
    uint32_t n = static_cast<uint32_t>(m.size());
    // Length and body leave in one gathered write; with Nagle off, two writes could go out as two
    // packets.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(&n, 4), asio::buffer(m)};
    asio::write(a, bufs);
  });
  rx.join();
  return lat;
}

// Counts the calling thread alone, so a thread has to take both its start and its end reading
// itself.
double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One copy's speed, and the CPU seconds per GiB of its sending and receiving
// threads.
struct Copy {
  double mibs = 0, sendCpu = 0, recvCpu = 0;
};

// Times one copy from the first write until the receiver has everything. The sender writes whole
// chunks while the receiver stops at total, so total should be a multiple of chunk.
Copy directCopy(size_t total, size_t chunk) {
  asio::io_context io;
  auto [a, b] = tcpPair(io);
  Copy c;
  auto t0 = Clock::now();
  double s0 = threadCpu();
  std::thread rx([&, &b = b] {
    double r0 = threadCpu();
    std::string m(chunk, '\0');
    // read_some returns whatever has arrived, often less than a chunk, so the bytes are counted
    // rather than the calls.
    for (size_t got = 0; got < total;) got += b.read_some(asio::buffer(m));
    c.recvCpu = threadCpu() - r0;
  });
  std::string m(chunk, 'x');
  for (size_t sent = 0; sent < total; sent += chunk) asio::write(a, asio::buffer(m));
  c.sendCpu = threadCpu() - s0;
  rx.join();
  // Turns CPU seconds into seconds per GiB: 512 MiB is 0.5 GiB, so 0.1 s of CPU becomes 0.2 s/GiB.
  double gib = double(total) / (1 << 30);
  c.mibs = double(total) / (1 << 20) / std::chrono::duration<double>(Clock::now() - t0).count();
  c.sendCpu /= gib;
  c.recvCpu /= gib;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 10000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  int roomMiB = argc > 3 ? std::atoi(argv[3]) : 512;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (sessions < 0 || seconds < 1 || roomMiB < 1 || rounds < 1)
    die("usage: service_bench [sessions=10000] [signal seconds=5] [room MiB=512] [rounds=3]");
  constexpr int kRate = 2000, kPerAccount = 10;
  // 16 of these make one MiB, so any whole number of MiB is sent in full chunks and both ends
  // finish on the same count.
  constexpr size_t kRoomChunk = 64 << 10;
  // A write to a closed connection then returns an error instead of ending the bench.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raised before the service is forked, because it inherits the limit and needs a descriptor for
  // its own end of each session.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rlim_t(sessions) + 100) die(fmt::format("{} descriptors allowed, too few", rl.rlim_cur));

  char tmpl[] = "/tmp/service_bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  std::string dir = tmpl;

  // The devices go straight into the service's database.
  std::vector<Dev> devs;
  Dev a, b;
  {
    // The block closes this database handle before the service opens the same file.
    svc::Storage db(svc::sqliteOpener(dir + "/service.db"));
    if (!db.open()) die("cannot open the database");
    std::string account;
    for (int i = 0; i < sessions; ++i) {
      // Starts a new account at sessions 0, 10, 20 and so on: 25 sessions make three accounts, the
      // last with five devices.
      if (i % kPerAccount == 0)
        account = db.account("bench", fmt::format("s{}", i), fmt::format("b{}@example.test", i), svc::nowMs()).value();
      devs.push_back(makeDev(db, account, i));
    }
    std::string pair = db.account("bench", "pair", "pair@example.test", svc::nowMs()).value();
    a = makeDev(db, pair, 0);
    b = makeDev(db, pair, 1);
  }

  uint16_t port = 0;
  pid_t pid = startService(dir, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The baseline, with no session open yet.
  long rss0 = rssKiB(pid);

  // 1. Idle sessions, opened by 64 connecting coroutines at a time.
  asio::io_context io;
  // next hands each session index to just one of the connecting coroutines, whichever thread they
  // run on.
  std::atomic<int> ready{0}, failed{0}, next{0};
  std::vector<std::shared_ptr<WsStream>> keep;
  std::mutex keepMu;
  auto t0 = Clock::now();
  for (int w = 0; w < 64; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i; (i = next++) < sessions;) {
            int before = ready + failed;
            asio::co_spawn(co_await asio::this_coro::executor,
                           idleSession(port, devs[i], ready, failed, keep, keepMu), asio::detached);
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (ready + failed <= before) {
              // Waiting on a timer suspends the coroutine; a sleep would block one of the two
              // threads that drive all the sessions.
              t.expires_after(std::chrono::milliseconds(1));
              co_await t.async_wait(asio::use_awaitable);
            }
          }
        },
        asio::detached);
  }
  std::vector<std::thread> clientThreads;
  // Started after the coroutines are spawned, since run() returns at once when it has no work.
  // These threads go on serving the idle sessions through parts 2 and 3.
  for (int i = 0; i < 2; ++i) clientThreads.emplace_back([&] { io.run(); });
  while (ready + failed < sessions && Clock::now() - t0 < std::chrono::minutes(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double openSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss1 = rssKiB(pid);
  // Growth shared among the sessions that did sign in: 200,000 KiB over 10,000 sessions is 20 KiB
  // each. Guards against dividing by zero when there are none.
  double perKiB = ready ? double(rss1 - rss0) / ready : 0;

  // 2. Signals from a to b at kRate per second, beside a direct TCP hop.
  SyncSession sa(port, target(a)), sb(port, target(b));
  sa.signIn(a);
  sb.signIn(b);
  int count = seconds * kRate;
  std::vector<double> viaSvc;
  size_t msgSize = 0;
  {
    // This thread uses only sb and the main thread only sa, so neither stream is shared. viaSvc is
    // read again after the join.
    std::thread rx([&] {
      while (int(viaSvc.size()) < count) {
        auto j = parseJson(sb.read());
        if (!j || j->value("t", "") != "signal") continue;
        // The service hands data on with the sender's own timestamp in it, so the difference
        // covers the whole way, including building and parsing the JSON.
        viaSvc.push_back(nowUs() - (*j)["data"].value("ts", 0.0));
      }
    });
    paced(count, kRate, [&](int i) {
      std::string m = Json{{"t", "signal"}, {"to", b.id}, {"data", {{"seq", i}, {"ts", nowUs()}}}}.dump();
      // Keeps the last message's size, so that the direct hop below carries messages of about the
      // same length.
      msgSize = m.size();
      sa.ws.write(asio::buffer(m));
    });
    rx.join();
  }
  auto direct = directSignals(count, kRate, msgSize);
  auto [s50, s99] = percentiles(viaSvc);
  auto [d50, d99] = percentiles(direct);

  // 3. A relay room between a and b against a direct TCP copy.
  sa.ws.write(asio::buffer(Json{{"t", "relay"}, {"rid", "1"}, {"to", b.id}}.dump()));
  // The reply gives a the room's id and a token; b gets its own through the pushed invitation.
  // Each end joins with the values from its own message.
  Json made = sa.readType("reply");
  Json invite = sb.readType("relay");
  if (!made.value("ok", false)) die("relay refused: " + made.dump());
  SyncSession ra(port, "/v1/relay?room=" + made.value("id", "") + "&t=" + made.value("token", ""));
  SyncSession rb(port, "/v1/relay?room=" + invite.value("id", "") + "&t=" + invite.value("token", ""));
  // Both ends are connected before either one reads, as a blocking read on the first alone would
  // wait for a partner this thread had yet to connect.
  if (ra.read() != "ready" || rb.read() != "ready") die("the room did not pair");
  size_t total = size_t(roomMiB) << 20;
  // a frames its messages with the device's own client code and sends each
  // in one write on the connection under the WebSocket stream: Beast's
  // client masks a byte at a time, which made this side of the bench, not
  // the service, the bottleneck.
  std::string chunk(kRoomChunk, 'r'), frame;
  // Writing here bypasses the WebSocket stream, so only whole frames may be sent and nothing may
  // go out through ra.ws in between.
  auto& raw = beast::get_lowest_layer(ra.ws);
  double roomMiBs = 0, directMiBs = 0;
  std::string roundsText;
  std::vector<double> ratios;
  double gib = double(total) / (1 << 30);
  for (int round = 0; round < rounds; ++round) {
    auto r0 = Clock::now();
    double svc0 = bench::processCpu(pid), send0 = threadCpu(), recvCpu = 0;
    std::thread rx([&] {
      double c0 = threadCpu();
      beast::flat_buffer buf;
      for (size_t got = 0; got < total;) {
        buf.clear();
        // Counts payload without frame headers, the same measure the sending loop uses.
        got += rb.ws.read(buf);
      }
      recvCpu = threadCpu() - c0;
    });
    for (size_t sent = 0; sent < total; sent += kRoomChunk) {
      qm::http::clientFrameInto(frame, 2, chunk.data(), chunk.size());
      asio::write(raw, asio::buffer(frame));
    }
    double sendCpu = threadCpu() - send0;
    rx.join();
    double room = double(total) / (1 << 20) / std::chrono::duration<double>(Clock::now() - r0).count();
    // Read after the receiver has finished, so it covers all the forwarding, and before the direct
    // copy starts.
    double svcCpu = bench::processCpu(pid) - svc0;
    Copy d = directCopy(total, kRoomChunk);
    // Hides the vector of latencies of the same name for the rest of the loop.
    double direct = d.mibs;
    roundsText += fmt::format(
        "  round {}: room {:.0f} MiB/s (CPU s/GiB: sender {:.2f}, service {:.2f}, receiver {:.2f}), direct {:.0f} MiB/s"
        " (sender {:.2f}, receiver {:.2f}), ratio {:.2f}\n",
        round + 1, room, sendCpu / gib, svcCpu / gib, recvCpu / gib, direct, d.sendCpu, d.recvCpu, room / direct);
    ratios.push_back(room / direct);
    // The two bests may come from different rounds: 900 against 1,000 and then 800 against 1,200
    // give 900/1,200 = 0.75, while the rounds' own ratios are 0.90 and 0.67.
    roomMiBs = std::max(roomMiBs, room);
    directMiBs = std::max(directMiBs, direct);
  }

  std::printf("service_bench: quillmere-service on SQLite, 2 network threads, loopback\n");
  std::printf("idle sessions: %d ready (%d failed) in %.1f s; service RSS %ld -> %ld KiB: %.1f KiB per session"
              " (goal <= 32)\n",
              ready.load(), failed.load(), openSecs, rss0, rss1, perKiB);
  std::printf("signals at %d/s for %d s (%zu-byte messages), with the idle sessions connected:\n", kRate, seconds,
              msgSize);
  std::printf("  through the service: p50 %.3f ms, p99 %.3f ms (goal p99 < 5 ms)\n", s50 / 1000, s99 / 1000);
  std::printf("  direct TCP hop:      p50 %.3f ms, p99 %.3f ms\n", d50 / 1000, d99 / 1000);
  std::printf("  ratio service/direct: p50 %.1fx, p99 %.1fx\n", s50 / d50, s99 / d99);
  std::printf("relay room, %d MiB in %zu KiB binary messages, %d rounds taking turns with a direct TCP copy:\n%s",
              roomMiB, kRoomChunk >> 10, rounds, roundsText.c_str());
  std::sort(ratios.begin(), ratios.end());
  // An even number of rounds has no middle one: with four, the ratios at 1 and 2 are averaged.
  double medianRatio = rounds % 2 ? ratios[rounds / 2] : (ratios[rounds / 2 - 1] + ratios[rounds / 2]) / 2;
  std::printf("  best room %.0f MiB/s, best direct %.0f MiB/s: ratio %.2f; median of the rounds' ratios %.2f"
              " (goal >= 0.5)\n",
              roomMiBs, directMiBs, roomMiBs / directMiBs, medianRatio);
  std::printf("command: %s %d %d %d %d\n", argv[0], sessions, seconds, roomMiB, rounds);

  kill(pid, SIGTERM);
  int st = 0;
  // Waits for the service to exit before its data directory is removed below.
  waitpid(pid, &st, 0);
  // The idle sessions still have reads pending, so run() would not return by itself. The threads
  // must be joined before the locals that the coroutines refer to go away.
  io.stop();
  for (auto& t : clientThreads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
