// quillmere-service: the account and mesh service for Quillmere devices.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "service/server.h"

using namespace qm;
using namespace qm::svc;
namespace fs = std::filesystem;

namespace {

// Every session is a descriptor: take all the kernel allows.
void raiseFileLimit() {
  rlimit r{};
  // Raises only the soft limit, up to the hard one, which needs no privilege. A failure is not
  // reported: the process goes on with the limit it was started with.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Splits at the last colon, so the colons inside an IPv6 address stay with the host: "[::1]:8080"
// gives "::1" and 8080, and ":8080" listens on 0.0.0.0. The host must be a numeric address,
// because make_address resolves no names. Port 0 is accepted and leaves the choice to the kernel.
Result<asio::ip::tcp::endpoint> parseListen(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return fail("listen: host:port expected, got " + s);
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail("listen: not an address: " + host);
  int port = 0;
  try {
    // stoi throws on text that doesn't start with a number and on overflow; both become -1, so the
    // range check below reports them.
    port = std::stoi(s.substr(colon + 1));
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 0 || port > 65535) return fail("listen: bad port in " + s);
  return asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(port));
}

// Writes beside the target and renames over it, so a reader polling for the file never sees it
// half written. The inner block closes the stream, and so flushes it, before the rename.
Status writePortFile(const std::string& path, uint16_t port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out) return fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail(errnoError("rename " + tmp));
  return ok();
}

// Loops until its timer fails. In a cluster the tick comes first, then the sleep of kHeartbeatMs,
// then the room sweep and, when due, the purge. The address is taken by value so that the
// coroutine frame owns the string the tick refers to.
Task<void> housekeeping(Service& s, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  int64_t lastPurge = 0;
  for (;;) {
    if (s.cluster) {
      // A named local because onPool keeps only a pointer to the job. It returns 0 because onPool
      // stores the job's result in a variable, which a void job could not fill.
      auto tick = [&s, &address] {
        clusterTick(s, address);
        return 0;
      };
      co_await onPool(*s.pool, tick);
    }
    t.expires_after(std::chrono::milliseconds(kHeartbeatMs));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    int64_t now = nowMs();
    s.rooms.sweep(now);
    // With lastPurge starting at 0 and now counted from the epoch, the first pass already purges;
    // later ones are more than 600,000 ms apart. The time is noted before the job runs, so a
    // failed purge also waits for the next turn.
    if (now - lastPurge > 10 * 60 * 1000) {
      lastPurge = now;
      auto purge = [&s, now]() -> Status {
        QM_TRY(s.db->purgeExpired(now));
        if (s.cluster) QM_TRY(s.db->purgeBus(now));
        return ok();
      };
      auto r = co_await onPool(*s.pool, purge);
      if (!r) log::warn("purge: {}", r.error().message());
    }
  }
}

}  // namespace

// Exit status 2 means the configuration was unusable, 1 that something failed while starting up
// with it.
int main(int argc, char** argv) {
  bool help = false;
  auto cfg = loadConfig(argc, argv, help);
  if (help) {
    std::fputs(configHelp().c_str(), stdout);
    return 0;
  }
  if (!cfg) {
    std::fprintf(stderr, "quillmere-service: %s\n", cfg.error().what());
    return 2;
  }
  // Without this, writing to a socket whose peer has gone could kill the whole process; now the
  // write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();

  SqlOpener opener;
  if (cfg->database.starts_with("postgresql://") || cfg->database.starts_with("postgres://")) {
    opener = postgresOpener(cfg->database);
  } else if (cfg->database.empty()) {
    std::error_code ec;
    fs::create_directories(cfg->dataDir, ec);
    if (ec) {
      std::fprintf(stderr, "quillmere-service: data directory %s: %s\n", cfg->dataDir.c_str(), ec.message().c_str());
      return 1;
    }
    // Done on every start, so a directory that already existed is narrowed to its owner too.
    chmod(cfg->dataDir.c_str(), 0700);
    opener = sqliteOpener(cfg->dataDir + "/service.db");
  } else {
    std::fprintf(stderr, "quillmere-service: database: only postgresql:// URLs (or nothing, for SQLite)\n");
    return 2;
  }
  Storage db(opener);
  if (auto st = db.open(); !st) {
    std::fprintf(stderr, "quillmere-service: %s\n", st.error().what());
    return 1;
  }

  std::unique_ptr<Mailer> mailer = cfg->mailer == "smtp" ? makeSmtpMailer(cfg->smtp) : makeLogMailer();
  std::unique_ptr<IdTokenVerifier> ids;
  if (!cfg->providers.empty()) {
    std::vector<OidcProvider> ps;
    for (const auto& p : cfg->providers) ps.push_back({p.id, p.issuer, p.clientIds});
    ids = std::make_unique<IdTokenVerifier>(std::move(ps));
  }

  asio::thread_pool pool(cfg->storageThreads);
  // Service is handed raw pointers to the pool, storage, mailer and verifier. They are declared
  // before it and so outlive it. ids stays null when no provider is configured.
  Service svc;
  svc.cfg = *cfg;
  svc.pool = &pool;
  svc.db = &db;
  svc.mailer = mailer.get();
  svc.ids = ids.get();

  asio::io_context io(cfg->threads);
  std::unique_ptr<asio::ssl::context> tls;
  if (!cfg->tlsCert.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(cfg->tlsCert, ec);
    // Each step runs only if the one before succeeded, so ec still holds the first error when it
    // is reported.
    if (!ec) tls->use_private_key_file(cfg->tlsKey, asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "quillmere-service: TLS certificate or key: %s\n", ec.message().c_str());
      return 1;
    }
  }

  auto ep = parseListen(cfg->listen);
  if (!ep) {
    std::fprintf(stderr, "quillmere-service: %s\n", ep.error().what());
    return 2;
  }
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  // Lets a restarted service bind while connections of the previous process linger in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(4096, ec);
  if (ec) {
    std::fprintf(stderr, "quillmere-service: listen on %s: %s\n", cfg->listen.c_str(), ec.message().c_str());
    return 1;
  }
  // Read back from the socket, since a configured port of 0 is replaced by the one the kernel
  // picked. The socket is already listening here, so whoever reads the port file can connect at
  // once.
  uint16_t port = acceptor.local_endpoint().port();
  std::printf("quillmere-service listening on %s://%s:%u\n", tls ? "https" : "http",
              ep->address().to_string().c_str(), port);
  std::fflush(stdout);
  if (!cfg->portFile.empty()) {
    if (auto st = writePortFile(cfg->portFile, port); !st) {
      std::fprintf(stderr, "quillmere-service: %s\n", st.error().what());
      return 1;
    }
  }
  log::info("quillmere-service: {} storage, {} network threads", cfg->database.empty() ? "SQLite" : "PostgreSQL",
            cfg->threads);

  std::string address = cfg->advertise;
  if (address.empty()) {
    auto host = ep->address().is_unspecified() ? std::string("127.0.0.1") : ep->address().to_string();
    if (ep->address().is_v6() && !ep->address().is_unspecified()) host = "[" + host + "]";
    address = host + ":" + std::to_string(port);
  }
  std::unique_ptr<Cluster> cluster;
  // Only a PostgreSQL setup has a cluster. With SQLite svc.cluster stays null, which is what
  // housekeeping tests before ticking or purging the bus.
  if (!cfg->database.empty()) {
    svc.instance = cfg->instanceId.empty() ? crypto::base32Encode(crypto::randomBytes(5)) : cfg->instanceId;
    if (auto st = db.openCluster(); !st) {
      std::fprintf(stderr, "quillmere-service: %s\n", st.error().what());
      return 1;
    }
    cluster = std::make_unique<Cluster>(cfg->database, svc.instance, db);
    svc.cluster = cluster.get();
    svc.hub.setPublisher([c = cluster.get()](const nlohmann::json& ev) { c->publish(ev); });
    if (auto st = cluster->start([&svc](const nlohmann::json& ev) { onClusterEvent(svc, ev); }); !st) {
      std::fprintf(stderr, "quillmere-service: %s\n", st.error().what());
      return 1;
    }
    // Called directly rather than through the pool: no network thread runs yet, so blocking here
    // holds up nobody.
    clusterTick(svc, address);
    log::info("quillmere-service: instance {} ({})", svc.instance, address);
  }

  // Spawning only queues the coroutines; they first run inside io.run() below.
  asio::co_spawn(io, acceptLoop(svc, acceptor, tls.get()), asio::detached);
  asio::co_spawn(io, housekeeping(svc, address), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int sig) {
    log::info("quillmere-service: signal {}, stopping", sig);
    // Everything kept is committed as it happens; the sessions need no
    // goodbye beyond their sockets closing with the process.
    std::fflush(stdout);
    // Skips destructors and the joining of threads, so a busy pool cannot delay the stop. It also
    // skips the flushing of stdio, hence the fflush before it.
    _exit(0);
  });

  std::vector<std::thread> threads;
  // The main thread is one of the network threads: with cfg->threads at 4 this starts three, and
  // the io.run() below is the fourth.
  for (int i = 1; i < cfg->threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
