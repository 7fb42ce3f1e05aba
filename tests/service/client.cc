/*
 * Drives the service under test from outside and gives the tests what they need around it: HTTP
 * and WebSocket clients, signing keys, a child process, a PostgreSQL cluster and TLS certificates.
 * A plain HTTP request and the WebSocket handshake both run as coroutines on the caller's thread
 * through runFor, which bounds them in time. After a successful handshake the io_context moves to
 * a thread of its own, where a read loop fills a queue that the caller empties under a mutex.
 * Processes are forked and reaped here, and their output goes to log files that are read back for
 * results and error texts.
 */
#include "tests/service/client.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qm::test::svc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A file that cannot be opened gives an empty string, so callers see no difference between a
// missing and an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Trusts just the CA in ep.caFile, not the system store. load_verify_file throws when the file
// cannot be loaded; inside request() that exception travels through the future and comes out of
// f.get().
std::shared_ptr<asio::ssl::context> clientTls(const Endpoint& ep) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(ep.caFile);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Runs a coroutine on io to completion or until timeout; false on timeout.
template <class T>
bool runFor(asio::io_context& io, std::future<T>& f, std::chrono::milliseconds timeout) {
  // Until the result is there, not until io runs dry: a refused WebSocket
  // handshake leaves Beast's own timers pending.
  io.restart();
  // One deadline for the whole run: each pass hands run_one_for what is left of it, so many small
  // handlers cannot stretch the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (f.wait_for(0s) != std::future_status::ready) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || io.stopped()) break;
    io.run_one_for(deadline - now);
  }
  // Checked once more, since the last handler run may have completed the future just as the
  // deadline passed or the context ran out of work.
  if (f.wait_for(0s) == std::future_status::ready) return true;
  io.stop();
  return false;
}

// Sends req and reads one response on a stream that is already connected. Any transport error
// returns early with the default Answer, whose status 0 tells callers there was no reply. req is
// taken by value so the coroutine frame owns it for as long as the write is pending.
template <class S>
asio::awaitable<Answer> doRequest(S& stream, const Endpoint& ep, http::request<http::string_body> req) {
  Answer a;
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  co_await http::async_write(stream, req, tok);
  if (ec) co_return a;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // 16 << 20 is 16 MiB. A longer body makes the read fail, which is then reported as status 0.
  p.body_limit(16 << 20);
  co_await http::async_read(stream, buf, p, tok);
  if (ec) co_return a;
  auto& res = p.get();
  a.status = res.result_int();
  a.raw = res.body();
  a.location = std::string(res[http::field::location]);
  // With exceptions turned off, a body that is not JSON, an empty one included, comes back as
  // discarded and is turned into null. raw keeps the text either way.
  a.body = Json::parse(a.raw, nullptr, false);
  if (a.body.is_discarded()) a.body = nullptr;
  (void)ep;
  co_return a;
}

}  // namespace

Answer request(const Endpoint& ep, const std::string& method, const std::string& target, const std::string& body,
               const std::string& bearer, const std::string& contentType,
               const std::map<std::string, std::string>& extraHeaders) {
  // Declared first and so destroyed last: after a timeout the suspended coroutine and its socket
  // are still owned by io and are released with it.
  asio::io_context io;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, ep.host + ":" + std::to_string(ep.port));
  // A POST gets a content type even when its body is empty; other methods get one just when they
  // carry a body.
  if (!body.empty() || method == "POST") {
    req.set(http::field::content_type, contentType);
    req.body() = body;
  }
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  // set() replaces a field of the same name, so a caller can override the Host, Content-Type or
  // Authorization set above.
  for (const auto& [k, v] : extraHeaders) req.set(k, v);
  req.keep_alive(false);
  // Has to follow the body assignment, because it derives Content-Length from the body.
  req.prepare_payload();
  // make_address parses a numeric address and does no name lookup; it throws on a host name such
  // as "localhost".
  tcp::endpoint addr(asio::ip::make_address(ep.host), ep.port);

  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Answer> {
        error_code ec;
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        if (!ep.tls) {
          PlainStream s(io);
          co_await s.async_connect(addr, tok);
          if (ec) co_return Answer{};
          co_return co_await doRequest(s, ep, req);
        }
        auto ctx = clientTls(ep);
        TlsStream s(io, *ctx);
        s.set_verify_callback(asio::ssl::host_name_verification(ep.host));
        co_await beast::get_lowest_layer(s).async_connect(addr, tok);
        if (ec) co_return Answer{};
        co_await s.async_handshake(asio::ssl::stream_base::client, tok);
        if (ec) co_return Answer{};
        co_return co_await doRequest(s, ep, req);
      },
      asio::use_future);
  // The 15 s cover connecting, the TLS handshake and the exchange together, as the steps in the
  // coroutine set no timers of their own.
  if (!runFor(io, f, 15s)) return Answer{};
  return f.get();
}

// ---------------------------------------------------------------------------

struct WsClient::Impl {
  // The part of a connection that does not depend on the stream type. The stream itself lives in
  // the derived WsT, so it is destroyed before the io and tls it uses.
  virtual ~Impl() = default;
  asio::io_context io;
  std::thread th;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> q;  // guarded by mu
  // Guarded by mu as well. Set by finish() when the read loop stops on an error or a close.
  bool ended = false;
  // Atomic because the caller's thread sets it while the io thread reads it without taking mu.
  std::atomic<bool> paused{false};
  std::shared_ptr<asio::ssl::context> tls;

  virtual asio::awaitable<bool> writeMsg(std::string data, bool binary) = 0;
  virtual asio::awaitable<void> closeWs() = 0;

  void startThread() {
    th = std::thread([this] {
      // The handshake has already run on this io_context and may have left it stopped; without the
      // restart run() would return at once.
      io.restart();
      io.run();
    });
  }
  // Wakes waiters in next() and waitClosed(), which would otherwise sleep until their timeout.
  void finish() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
};

namespace {

// Joins Impl to one stream type, plain or TLS, so the reading, writing and closing code is written
// once for both.
template <class S>
struct WsT final : WsClient::Impl {
  std::unique_ptr<websocket::stream<S>> ws;
  beast::flat_buffer buf;

  asio::awaitable<void> readLoop() {
    for (;;) {
      // Looked at between messages, so a read already under way still completes and queues its
      // message. Leaving here skips finish(), and ended stays false because the connection is
      // still open.
      if (paused) co_return;  // the socket stays open; nothing more is read
      error_code ec;
      // async_read appends to the buffer; without the clear each message would begin with the
      // previous one.
      buf.clear();
      co_await ws->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      WsClient::Msg m{beast::buffers_to_string(buf.data()), ws->got_binary()};
      // The lock is released at the end of the pass, before the next co_await, so it is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mu);
      q.push_back(std::move(m));
      cv.notify_all();
    }
    finish();
  }
  // data is a by-value parameter, so it lives in the coroutine frame and stays valid even if
  // send() has stopped waiting.
  asio::awaitable<bool> writeMsg(std::string data, bool binary) override {
    error_code ec;
    ws->binary(binary);
    co_await ws->async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  asio::awaitable<void> closeWs() override {
    error_code ec;
    // Bounds the closing handshake, as a peer may not reply to the close frame. 2 s is less than
    // the 3 s that close() waits for this coroutine.
    beast::get_lowest_layer(*ws).expires_after(2s);
    co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(*ws).close();
  }
};

// Connects TCP, then TLS if S is TlsStream, then upgrades to WebSocket. Returns 101 on success and
// 0 when TCP or TLS fails; a server that refuses the upgrade with, say, 403 gives 403.
template <class S>
asio::awaitable<int> handshake(WsT<S>& w, const Endpoint& ep, const std::string& target) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  tcp::endpoint addr(asio::ip::make_address(ep.host), ep.port);
  auto& low = beast::get_lowest_layer(*w.ws);
  low.expires_after(10s);
  co_await low.async_connect(addr, tok);
  if (ec) co_return 0;
  if constexpr (std::is_same_v<S, TlsStream>) {
    w.ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(ep.host));
    co_await w.ws->next_layer().async_handshake(asio::ssl::stream_base::client, tok);
    if (ec) co_return 0;
  }
  // The 10 s timer covered TCP and TLS. It must be off before the WebSocket layer takes over,
  // since that layer runs its own timeouts and the two would interfere.
  low.expires_never();
  w.ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  w.ws->read_message_max(16 << 20);
  websocket::response_type res;
  co_await w.ws->async_handshake(res, ep.host + ":" + std::to_string(ep.port), target, tok);
  if (ec) co_return res.result_int() ? res.result_int() : 0;
  co_return 101;
}

}  // namespace

// Builds the stream for the wanted transport, runs the handshake on the calling thread and starts
// the reader thread just for a 101. Otherwise the half-built client is destroyed on return, and
// close() does nothing because no thread was started.
std::unique_ptr<WsClient> WsClient::connect(const Endpoint& ep, const std::string& target, int* status) {
  auto c = std::unique_ptr<WsClient>(new WsClient);
  int code = 0;
  auto run = [&](auto& w) {
    auto f = asio::co_spawn(w.io, handshake(w, ep, target), asio::use_future);
    if (runFor(w.io, f, 15s)) code = f.get();
  };
  if (ep.tls) {
    auto w = std::make_unique<WsT<TlsStream>>();
    w->tls = clientTls(ep);
    w->ws = std::make_unique<websocket::stream<TlsStream>>(w->io, *w->tls);
    run(*w);
    // Spawned before startThread() so that run() finds work; with none it would return
    // immediately.
    if (code == 101) asio::co_spawn(w->io, w->readLoop(), asio::detached);
    c->impl_ = std::move(w);
  } else {
    auto w = std::make_unique<WsT<PlainStream>>();
    w->ws = std::make_unique<websocket::stream<PlainStream>>(w->io);
    run(*w);
    if (code == 101) asio::co_spawn(w->io, w->readLoop(), asio::detached);
    c->impl_ = std::move(w);
  }
  if (status) *status = code;
  if (code != 101) return nullptr;
  c->impl_->startThread();
  return c;
}

WsClient::~WsClient() {
  // impl_ is still null if connect() throws before handing it over, for example when clientTls
  // cannot load the CA file.
  if (!impl_) return;
  close();
}

// Runs the write on the io thread and blocks until it is done, at most 10 s. Beast allows one
// outstanding write per stream, so calls must not overlap.
bool WsClient::send(const std::string& data, bool binary) {
  auto f = asio::co_spawn(impl_->io, impl_->writeMsg(data, binary), asio::use_future);
  if (f.wait_for(10s) != std::future_status::ready) return false;
  return f.get();
}

std::optional<WsClient::Msg> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->q.empty() || impl_->ended; });
  // The queue decides, not ended: messages that arrived before the connection closed are still
  // handed out afterwards.
  if (impl_->q.empty()) return std::nullopt;
  auto m = std::move(impl_->q.front());
  impl_->q.pop_front();
  return m;
}

// Dropped messages do not extend the wait, since one deadline holds for the whole search. Binary
// messages and text that is not a JSON object are dropped too. A timeout of 0 returns null without
// looking at the queue.
Json WsClient::nextOfType(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return nullptr;
    auto m = next(left);
    if (!m) return nullptr;
    if (m->binary) continue;
    auto j = Json::parse(m->data, nullptr, false);
    if (j.is_object() && j.value("t", "") == type) return j;
  }
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

void WsClient::pauseReading() { impl_->paused = true; }

// Can be called again, and is by the destructor: after the join the thread is no longer joinable
// and the call returns. stop() comes before join() because a pending read or timer would keep
// run() going.
void WsClient::close() {
  if (!impl_->th.joinable()) return;
  bool ended;
  {
    std::lock_guard lock(impl_->mu);
    ended = impl_->ended;
  }
  // A connection the peer already closed has no closing handshake to wait for.
  if (!ended) {
    auto f = asio::co_spawn(impl_->io, impl_->closeWs(), asio::use_future);
    f.wait_for(3s);
  }
  impl_->io.stop();
  impl_->th.join();
}

// ---------------------------------------------------------------------------

Device Device::make() {
  Device d;
  auto seed = crypto::randomBytes(32);
  std::array<uint8_t, 32> s{};
  std::memcpy(s.data(), seed.data(), 32);
  d.priv = crypto::ed25519FromSeed(s);
  auto pubRaw = crypto::bytesString(crypto::ed25519Public(d.priv));
  d.pub = crypto::base64Encode(pubRaw, crypto::Base64::RawUrl);
  auto h = crypto::sha256(pubRaw);
  d.id = crypto::base32Encode(std::string_view(reinterpret_cast<const char*>(h.data()), 10));
  d.nonce = crypto::base64Encode(crypto::bytesView(h), crypto::Base64::RawUrl);
  d.dev = d.nonce.substr(0, 22);
  return d;
}

// A 64-byte Ed25519 signature becomes 86 characters of unpadded base64url.
std::string Device::sign(const std::string& text) const {
  return crypto::base64Encode(crypto::bytesView(crypto::ed25519Sign(priv, text)), crypto::Base64::RawUrl);
}

// ---------------------------------------------------------------------------

ServiceProcess::ServiceProcess(std::string dir, std::vector<std::string> args, std::vector<std::string> env)
    : dir_(std::move(dir)), args_(std::move(args)), env_(std::move(env)) {
  std::filesystem::create_directories(dir_);
}

ServiceProcess::~ServiceProcess() { stop(); }

bool ServiceProcess::start() {
  // The file's existence is the signal that the service is up, so one left by an earlier run has
  // to go before the fork.
  std::string portFile = dir_ + "/port";
  ::unlink(portFile.c_str());
  ++run_;
  std::string out = dir_ + "/stdout.log", err = dir_ + "/stderr.log";
  std::vector<std::string> argv{QMS_BINARY, "--listen=127.0.0.1:0", "--port_file=" + portFile,
                                "--data_dir=" + dir_ + "/data"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  pid_ = fork();
  if (pid_ == 0) {
    // O_APPEND keeps the output of earlier runs when the same object is started again.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& kv : env_) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Reached when execv fails. _exit leaves out the exit handlers and stream flushing that belong
    // to the parent.
    _exit(127);
  }
  bool up = waitFor(
      [&] {
        int st = 0;
        // A child that dies early also ends the wait, instead of using up the 30 s. It is reaped
        // here, and pid_ = -1 tells this case from a port file that appeared.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return std::filesystem::exists(portFile);
      },
      30s);
  if (!up || pid_ < 0) {
    if (pid_ > 0) kill();
    return false;
  }
  // The port can change with each start, so endpoint() has to be called again after a restart; the
  // TLS settings in ep_ are kept.
  ep_.port = static_cast<uint16_t>(std::stoi(readFile(portFile)));
  return true;
}

void ServiceProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st = 0;
  // The predicate reaps the child when it exits in time. After 10 s SIGKILL follows, and the
  // blocking waitpid collects it so that no zombie stays behind.
  if (!waitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 10s)) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

void ServiceProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string ServiceProcess::output() const { return readFile(dir_ + "/stdout.log"); }
std::string ServiceProcess::errors() const { return readFile(dir_ + "/stderr.log"); }

std::string ServiceProcess::lastCode(const std::string& email) const {
  std::string out = output();
  auto at = out.rfind("mail to " + email + "\n");
  if (at == std::string::npos) return "";
  const std::string marker = "Your sign-in code is ";
  auto c = out.find(marker, at);
  if (c == std::string::npos) return "";
  return out.substr(c + marker.size(), 6);
}

// ---------------------------------------------------------------------------

namespace {

// Takes the highest listed version that has both tools, or returns an empty string if none does.
std::string pgBin() {
  for (const char* v : {"17", "16", "15", "14", "13"}) {
    std::string d = std::string("/usr/lib/postgresql/") + v + "/bin";
    if (std::filesystem::exists(d + "/initdb") && std::filesystem::exists(d + "/pg_ctl")) return d;
  }
  return "";
}

// Uses a single write because the kernel accepts a uid_map or gid_map just once and in one piece.
// A short write counts as failure.
bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs argv, output to log; the exit status. PostgreSQL refuses to run as root,
// so as root it runs in a user namespace of its own where root appears as an
// ordinary user: it keeps root's access to files outside (some machines keep "/"
// closed to other users) without root's privileges.
int runAs(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (geteuid() == 0) {
      // "1000 0 1" maps one ID: 1000 inside is 0 outside. setgroups must be denied before gid_map
      // is written, or the kernel refuses the map to a process without privileges in the parent
      // namespace.
      if (::unshare(CLONE_NEWUSER) != 0 || !writeText("/proc/self/uid_map", "1000 0 1\n") ||
          !writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/gid_map", "1000 0 1\n")) {
        ::perror("user namespace");
        _exit(126);
      }
    }
    std::vector<char*> a;
    std::vector<std::string> copy = argv;
    for (auto& s : copy) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // 126 means the namespace could not be set up, 127 that execv failed, and -1 that the program
  // was ended by a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

PgCluster::PgCluster(std::string dir) : dir_(std::move(dir)) {}

// Missing binaries set skip_, while a failing initdb or pg_ctl sets failure_ with the logs, so
// tests can tell skipping from failing.
bool PgCluster::start() {
  std::string bin = pgBin();
  if (bin.empty()) {
    skip_ = "PostgreSQL server binaries (initdb, pg_ctl) are not installed: scripts/setup installs them";
    return false;
  }
  std::filesystem::create_directories(dir_);
  std::mt19937 rng(std::random_device{}());
  // Gives 20000 to 49999. With listen_addresses empty no TCP port is opened; the number just names
  // the socket file in dir_.
  port_ = 20000 + static_cast<int>(rng() % 30000);
  std::string log = dir_ + "/pg.log";
  if (runAs({bin + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "--no-sync", "-E", "UTF8"},
            log) != 0) {
    failure_ = "initdb failed: " + readFile(log);
    return false;
  }
  // dir_ goes in unquoted, so its path must hold no spaces. Turning fsync off trades crash
  // durability for speed, which suits data that is thrown away.
  std::string opts = "-k " + dir_ + " -p " + std::to_string(port_) +
                     " -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c max_connections=200";
  // -w makes pg_ctl return once the server accepts connections, or fail after the 30 s given by
  // -t.
  if (runAs({bin + "/pg_ctl", "-D", dir_ + "/data", "-o", opts, "-l", dir_ + "/server.log", "-w", "-t", "30",
             "start"},
            log) != 0) {
    failure_ = "pg_ctl start failed: " + readFile(log) + readFile(dir_ + "/server.log");
    return false;
  }
  started_ = true;
  return true;
}

std::string PgCluster::url() const {
  return "postgresql:///postgres?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=postgres";
}

PgCluster::~PgCluster() {
  if (!started_) return;
  // Goes through runAs because pg_ctl refuses root as well. Immediate mode skips the shutdown
  // checkpoint, as the data is not needed again.
  runAs({pgBin() + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, dir_ + "/pg.log");
}

// ---------------------------------------------------------------------------

bool makeTestCa(const std::string& dir) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  std::string q = "cd '" + dir + "' && ";
  std::string cmd =
      q + "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
          "-days 2 -subj /CN=quillmere-test-ca >/dev/null 2>&1 && "
          "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.csr "
          "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
          "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 "
          "-extfile ext.cnf >/dev/null 2>&1";
  // The steps are chained with &&, so 0 means that the CA, the request and the signed certificate
  // were all made.
  return std::system(cmd.c_str()) == 0;
}

}  // namespace qm::test::svc
