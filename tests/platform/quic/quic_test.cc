// QUIC transport over loopback: streams keep the Conn contract, the TLS
// setup matches TCP links, and what arrives on the socket that is not for a
// connection is set aside or dropped without harm.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/quic/quic.h"
#include "tests/platform/io/conn_contract.h"
#include "tests/support/fixtures.h"

namespace qm::quic {
namespace {

using std::chrono::system_clock;
using test::ConnCase;
using test::ConnContract;
using test::ConnPair;

struct Peer {
  std::shared_ptr<const tls::Credentials> cred;
  std::string der;
};

Peer makePeer(const std::string& cn) {
  auto key = tls::PrivateKey::generate(tls::KeyAlgorithm::Ed25519).value();
  tls::CertTemplate t;
  t.commonName = cn;
  t.notBefore = system_clock::now() - 24h;
  t.notAfter = system_clock::now() + 24h;
  t.extKeyUsage = {tls::ExtKeyUsage::ClientAuth, tls::ExtKeyUsage::ServerAuth};
  auto der = tls::createSelfSigned(t, key).value();
  return {tls::Credentials::create({der}, key).value(), der};
}

const Peer& peerA() {
  static const Peer p = makePeer("a");
  return p;
}
const Peer& peerB() {
  static const Peer p = makePeer("b");
  return p;
}

tls::Config tlsConfig(const Peer& self, const Peer& other, bool server) {
  tls::Config c;
  c.credentials = self.cred;
  c.alpn = {"qmp/1"};
  c.serverName = "qmp";
  c.requireClientCert = server;
  c.verifyPeer = [der = other.der](const std::vector<std::string>& certs) -> Status {
    if (certs.size() != 1 || certs[0] != der) return fail("unexpected peer certificate");
    return ok();
  };
  return c;
}

// A socket on 127.0.0.1 and its transport; the transport is closed first.
struct Endpoint {
  std::unique_ptr<UdpSocket> sock;
  std::shared_ptr<Transport> tr;

  Endpoint() {
    sock = UdpSocket::bind("127.0.0.1:0").value();
    tr = Transport::create(*sock).value();
  }
  ~Endpoint() {
    tr->close();
    tr.reset();
  }
  SockAddr addr() const { return *SockAddr::parse("127.0.0.1:" + std::to_string(sock->port())); }
};

// A dialled and an accepted connection between two endpoints.
struct Linked {
  Endpoint client, server;
  std::shared_ptr<Listener> ln;
  ConnectionPtr dialled, accepted;

  explicit Linked(const Config& cfg = {}) {
    ln = server.tr->listen(tlsConfig(peerB(), peerA(), true), cfg).value();
    auto ctx = Context::background().withTimeout(10s);
    auto acc = std::async(std::launch::async, [&] { return ln->accept(ctx); });
    auto d = client.tr->dial(server.addr(), tlsConfig(peerA(), peerB(), false), cfg, ctx);
    auto a = acc.get();
    EXPECT_TRUE(d) << d.error().message();
    EXPECT_TRUE(a) << a.error().message();
    if (d) dialled = *d;
    if (a) accepted = *a;
  }
  bool ok() const { return dialled && accepted; }

  // A stream opened by the client and taken by the server; the first byte
  // makes it known to the server and is read off.
  std::pair<ConnPtr, ConnPtr> streamPair() {
    auto ctx = Context::background().withTimeout(5s);
    auto a = dialled->openStream(ctx);
    if (!a || !(*a)->write("h", 1)) return {};
    auto b = accepted->acceptStream(ctx);
    if (!b) return {};
    char c;
    if (!readFull(**b, &c, 1) || c != 'h') return {};
    return {std::move(*a), std::move(*b)};
  }
};

ConnPair quicPair() {
  // Short idle timeout so the cut transport is noticed within the test.
  Config cfg;
  cfg.maxIdleTimeout = 1s;
  cfg.keepAlive = 200ms;
  auto l = std::make_shared<Linked>(cfg);
  if (!l->ok()) return {};
  auto [a, b] = l->streamPair();
  UdpSocket* sa = l->client.sock.get();
  return {l, std::move(a), std::move(b), [sa] { sa->close(); }};
}

ConnCase quicCase() {
  ConnCase c{"quic", quicPair};
  c.brokenIs = &errIdleTimeout;
  c.brokenText = "no recent network activity";
  c.brokenWriteIs = &errIdleTimeout;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Quic, ConnContract, ::testing::Values(quicCase()), test::connCaseName);

TEST(Quic, HandshakeAgreesOnProtocolPeerAndExporter) {
  Linked l;
  ASSERT_TRUE(l.ok());
  for (auto* c : {l.dialled.get(), l.accepted.get()}) {
    EXPECT_EQ(c->state().negotiatedProtocol, "qmp/1");
    ASSERT_EQ(c->state().peerCertificates.size(), 1u);
  }
  EXPECT_EQ(l.dialled->state().peerCertificates[0], peerB().der);
  EXPECT_EQ(l.accepted->state().peerCertificates[0], peerA().der);
  EXPECT_TRUE(l.dialled->isClient());
  EXPECT_FALSE(l.accepted->isClient());
  auto ka = l.dialled->exportKeyingMaterial("EXPORTER-test", "", 8);
  auto kb = l.accepted->exportKeyingMaterial("EXPORTER-test", "", 8);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);
  EXPECT_EQ(ka->size(), 8u);
  // Another connection exports other bytes.
  Linked other;
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other.dialled->exportKeyingMaterial("EXPORTER-test", "", 8), *ka);
  EXPECT_EQ(l.accepted->remoteAddr(), "127.0.0.1:" + std::to_string(l.client.sock->port()));
}

// Either side's peer check refuses the other: the dial fails (with the
// client's own reason when the client refused), and nothing is accepted.
TEST(Quic, PeerCheckRefusalFailsTheDial) {
  struct Case {
    const char* name;
    bool serverRefuses;
    const char* dialError;
  };
  for (const Case& c : {Case{"client refuses", false, "not the server I want"},
                        Case{"server refuses", true, "handshake refused by peer"}}) {
    SCOPED_TRACE(c.name);
    Endpoint cli, srv;
    auto scfg = tlsConfig(peerB(), peerA(), true);
    auto ccfg = tlsConfig(peerA(), peerB(), false);
    std::atomic<int> serverChecks{0};
    if (c.serverRefuses)
      scfg.verifyPeer = [&](const std::vector<std::string>&) -> Status {
        serverChecks++;
        return fail("not a client I know");
      };
    else
      ccfg.verifyPeer = [](const std::vector<std::string>&) -> Status { return fail("not the server I want"); };
    auto ln = srv.tr->listen(scfg, {}).value();
    auto d = cli.tr->dial(srv.addr(), ccfg, {}, Context::background().withTimeout(5s));
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find(c.dialError), std::string::npos) << d.error().message();
    if (c.serverRefuses) EXPECT_EQ(serverChecks.load(), 1);
    auto a = ln->accept(Context::background().withTimeout(200ms));
    EXPECT_FALSE(a) << "a refused connection was accepted";
  }
}

TEST(Quic, NoCommonApplicationProtocolFails) {
  Endpoint cli, srv;
  auto scfg = tlsConfig(peerB(), peerA(), true);
  scfg.alpn = {"other/1"};
  auto ln = srv.tr->listen(scfg, {}).value();
  auto d = cli.tr->dial(srv.addr(), tlsConfig(peerA(), peerB(), false), {}, Context::background().withTimeout(5s));
  ASSERT_FALSE(d);
  EXPECT_FALSE(ln->accept(Context::background().withTimeout(200ms)));
}

// 64 streams at once each carry their own bytes both ways, while one more
// stream whose reader does not read holds a full window.
TEST(Quic, ManyStreamsAndASlowReader) {
  Linked l;
  ASSERT_TRUE(l.ok());
  auto [slowA, slowB] = l.streamPair();
  ASSERT_TRUE(slowA && slowB);
  std::thread stuck([&] {
    std::string chunk(4 << 20, 's');
    slowA->setWriteDeadline(Clock::now() + 20s);
    (void)slowA->write(chunk.data(), chunk.size());
  });
  constexpr int kStreams = 64;
  constexpr size_t kBytes = 256 << 10;
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  auto payload = [](int i) {
    std::string s(kBytes, 0);
    for (size_t k = 0; k < s.size(); k++) s[k] = static_cast<char>(k * 31 + i);
    return s;
  };
  // The server echoes each stream back.
  std::thread echo([&] {
    std::vector<std::thread> es;
    for (int i = 0; i < kStreams; i++) {
      auto s = l.accepted->acceptStream(Context::background().withTimeout(10s));
      if (!s) break;
      es.emplace_back([s = std::shared_ptr<Conn>(std::move(*s))] {
        char buf[32 << 10];
        for (;;) {
          auto r = s->read(buf, sizeof buf);
          if (!r) break;
          if (!s->write(buf, *r)) break;
        }
        (void)s->closeWrite();
      });
    }
    for (auto& t : es) t.join();
  });
  auto start = Clock::now();
  for (int i = 0; i < kStreams; i++) {
    ts.emplace_back([&, i] {
      auto s = l.dialled->openStream(Context::background().withTimeout(10s));
      ASSERT_TRUE(s) << s.error().message();
      std::string want = payload(i);
      std::thread w([&] {
        ASSERT_TRUE((*s)->write(want.data(), want.size()));
        ASSERT_TRUE((*s)->closeWrite());
      });
      std::string got(kBytes, 0);
      auto r = readFull(**s, got.data(), got.size());
      w.join();
      ASSERT_TRUE(r) << r.error().message();
      char c;
      auto end = (*s)->read(&c, 1);
      ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().is(errEOF)) << end.error().message();
      if (got == want) good++;
    });
  }
  for (auto& t : ts) t.join();
  echo.join();
  EXPECT_EQ(good.load(), kStreams);
  EXPECT_LT(Clock::now() - start, 15s);
  // The stuck stream still has its bytes once its reader reads.
  std::string got(4 << 20, 0);
  ASSERT_TRUE(readFull(*slowB, got.data(), got.size()));
  EXPECT_EQ(got, std::string(4 << 20, 's'));
  stuck.join();
}

// More than the send buffer holds several times over, in writes and reads
// of awkward sizes (a byte, around a block, several blocks), so the writer
// keeps waiting for room, refilling part-filled blocks and adding new ones.
TEST(Quic, BulkTransferKeepsEveryByteInOrder) {
  Linked l;
  ASSERT_TRUE(l.ok());
  auto [a, b] = l.streamPair();
  ASSERT_TRUE(a && b);
  const size_t total = 3 * kStreamSendBuffer + 12345;
  auto at = [](size_t i) { return static_cast<char>((i * 2654435761u) >> 13); };
  std::string data(total, 0);
  for (size_t i = 0; i < total; i++) data[i] = at(i);
  a->setWriteDeadline(Clock::now() + 20s);
  b->setReadDeadline(Clock::now() + 20s);
  std::thread w([&] {
    const size_t sizes[] = {1, 65535, 7, 65537, (1 << 20) + 3, 3 << 20, 100000};
    size_t off = 0;
    for (size_t i = 0; off < total; i++) {
      size_t n = std::min(sizes[i % std::size(sizes)], total - off);
      auto st = a->write(data.data() + off, n);
      ASSERT_TRUE(st) << st.error().message();
      off += n;
    }
    ASSERT_TRUE(a->closeWrite());
  });
  std::string got;
  got.reserve(total);
  std::vector<char> buf(300000);
  const size_t reads[] = {1, 4096, 70000, 300000};
  for (size_t i = 0;; i++) {
    auto r = b->read(buf.data(), reads[i % std::size(reads)]);
    if (!r) {
      EXPECT_TRUE(r.error().is(errEOF)) << r.error().message();
      break;
    }
    got.append(buf.data(), *r);
  }
  w.join();
  ASSERT_EQ(got.size(), total);
  EXPECT_TRUE(got == data);
}

TEST(Quic, CloseCodeReachesThePeer) {
  Linked l;
  ASSERT_TRUE(l.ok());
  auto [a, b] = l.streamPair();
  ASSERT_TRUE(a && b);
  l.accepted->close(7, "bye");
  ASSERT_TRUE(l.dialled->done()->waitFor(5s));
  auto e = l.dialled->error();
  ASSERT_TRUE(e);
  EXPECT_NE(e->message().find("application error 7"), std::string::npos) << e->message();
  char c;
  auto r = a->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), e->message());
  // The closing side's own streams are closed.
  auto rb = b->read(&c, 1);
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().is(errClosed)) << rb.error().message();
}

// Datagrams that are not QUIC wait for readNonQUIC (cut to 1500 bytes);
// QUIC-looking junk for no connection is dropped; the link carries on.
TEST(Quic, OtherDatagramsAreSetAsideOrDropped) {
  Linked l;
  ASSERT_TRUE(l.ok());
  auto [a, b] = l.streamPair();
  ASSERT_TRUE(a && b);
  auto junk = UdpSocket::bind("127.0.0.1:0").value();
  std::string stunLike(2000, 'x');
  stunLike[0] = 0x00;
  std::string probeLike = "\x1eQMP-probe";
  ASSERT_TRUE(junk->sendTo(stunLike.data(), stunLike.size(), l.server.addr()));
  for (int i = 0; i < 200; i++) {
    std::string q(1200, static_cast<char>(i));
    q[0] = static_cast<char>(i % 2 ? 0x40 | i : 0xc0 | i);  // short and long headers
    ASSERT_TRUE(junk->sendTo(q.data(), q.size(), l.server.addr()));
  }
  ASSERT_TRUE(junk->sendTo(probeLike.data(), probeLike.size(), l.server.addr()));

  char buf[4000];
  SockAddr from;
  auto ctx = Context::background().withTimeout(5s);
  auto n = l.server.tr->readNonQUIC(buf, sizeof buf, &from, ctx);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, kMaxNonQUIC);
  EXPECT_EQ(std::string(buf, *n), stunLike.substr(0, kMaxNonQUIC));
  EXPECT_EQ(from.port(), junk->port());
  n = l.server.tr->readNonQUIC(buf, sizeof buf, &from, ctx);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), probeLike);
  auto none = l.server.tr->readNonQUIC(buf, sizeof buf, &from, Context::background().withTimeout(100ms));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errDeadlineExceeded)) << none.error().message();

  auto st = l.server.tr->stats();
  EXPECT_GE(st.droppedNoConn, 150u);
  EXPECT_EQ(st.accepted, 1u);
  ASSERT_TRUE(a->write("still", 5));
  char got[5];
  ASSERT_TRUE(readFull(*b, got, 5));
  EXPECT_EQ(std::string(got, 5), "still");
}

// A path between a client and a server that carries datagrams of at most
// limit bytes (0: any) and drops bigger ones, as a router with a smaller MTU
// would. The client dials addr().
class Relay {
public:
  Relay(SockAddr server, size_t limit) : server_(server), limit_(limit) {
    front_ = UdpSocket::bind("127.0.0.1:0").value();
    back_ = UdpSocket::bind("127.0.0.1:0").value();
    fromClient_ = std::thread([this] { pump(*front_, *back_, true); });
    fromServer_ = std::thread([this] { pump(*back_, *front_, false); });
  }
  ~Relay() {
    front_->close();
    back_->close();
    fromClient_.join();
    fromServer_.join();
  }
  SockAddr addr() const { return *SockAddr::parse("127.0.0.1:" + std::to_string(front_->port())); }

  std::atomic<size_t> largestCarried{0}, dropped{0};

private:
  void pump(UdpSocket& in, UdpSocket& out, bool fromClient) {
    std::vector<char> buf(kUdpRecvBuffer);
    while (in.waitReadable(std::nullopt)) {
      for (;;) {
        auto r = in.recv(buf.data(), buf.size());
        if (!r || !*r) break;
        std::optional<SockAddr> to = server_;
        {
          std::lock_guard lk(mu_);
          if (fromClient)
            client_ = (*r)->from;
          else
            to = client_;
        }
        for (size_t off = 0; off < (*r)->len; off += (*r)->segSize) {
          size_t n = std::min((*r)->segSize, (*r)->len - off);
          if (limit_ && n > limit_) {
            dropped++;
            continue;
          }
          if (n > largestCarried) largestCarried = n;
          if (to) (void)out.sendTo(buf.data() + off, n, *to);
        }
      }
    }
  }

  SockAddr server_;
  size_t limit_;
  std::unique_ptr<UdpSocket> front_, back_;
  std::mutex mu_;
  std::optional<SockAddr> client_;
  std::thread fromClient_, fromServer_;
};

// Path MTU discovery: on loopback packets grow far past Ethernet size; on a
// path that drops datagrams over 1500 bytes the bigger probes are lost, the
// packets stay at what the path carries, and the stream goes on intact.
TEST(Quic, PacketsGrowToWhatThePathCarries) {
  struct Case {
    const char* name;
    size_t limit;
    size_t minLargest, maxLargest;
  };
  for (const Case& c : {Case{"loopback", 0, 9000, 65535}, Case{"1500-byte path", 1500, 1400, 1500}}) {
    SCOPED_TRACE(c.name);
    Endpoint cli, srv;
    Relay path(srv.addr(), c.limit);
    auto ln = srv.tr->listen(tlsConfig(peerB(), peerA(), true), {}).value();
    auto ctx = Context::background().withTimeout(10s);
    auto acc = std::async(std::launch::async, [&] { return ln->accept(ctx); });
    auto d = cli.tr->dial(path.addr(), tlsConfig(peerA(), peerB(), false), {}, ctx);
    ASSERT_TRUE(d) << d.error().message();
    auto a = acc.get();
    ASSERT_TRUE(a) << a.error().message();
    auto w = (*d)->openStream(ctx).value();
    w->setWriteDeadline(Clock::now() + 10s);
    // Long enough for every probe to be acknowledged or given up.
    auto until = Clock::now() + 1s;
    std::jthread writer([&] {
      std::string chunk(256 << 10, 0);
      for (uint64_t off = 0; Clock::now() < until; off += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>((off + i) % 251);
        if (!w->write(chunk.data(), chunk.size())) return;
      }
      (void)w->closeWrite();
    });
    auto accepted = (*a)->acceptStream(ctx);
    ASSERT_TRUE(accepted) << accepted.error().message();
    auto& r = *accepted;
    r->setReadDeadline(Clock::now() + 10s);
    std::vector<char> buf(100 << 10);
    uint64_t got = 0;
    bool intact = true;
    for (;;) {
      auto n = r->read(buf.data(), buf.size());
      if (!n) {
        EXPECT_TRUE(n.error().is(errEOF)) << n.error().message();
        break;
      }
      for (size_t i = 0; i < *n; i++) intact &= buf[i] == static_cast<char>((got + i) % 251);
      got += *n;
    }
    writer.join();
    EXPECT_TRUE(intact);
    EXPECT_GT(got, 1u << 20);
    EXPECT_GE(path.largestCarried.load(), c.minLargest);
    EXPECT_LE(path.largestCarried.load(), c.maxLargest);
    if (c.limit) EXPECT_GT(path.dropped.load(), 0u) << "no probe beyond the path's size";
  }
}

// Genuine Initials from 80 clients that never go on: 64 handshakes are
// held, the rest dropped, a real client too until the held ones time out.
TEST(Quic, HandshakesInProgressAreCapped) {
  // Collect first Initials by dialling a socket that never answers.
  auto hole = UdpSocket::bind("127.0.0.1:0").value();
  SockAddr holeAddr = *SockAddr::parse("127.0.0.1:" + std::to_string(hole->port()));
  Endpoint dialler;
  constexpr int kClients = 80;
  {
    std::vector<std::thread> ds;
    for (int i = 0; i < kClients; i++)
      ds.emplace_back([&] {
        (void)dialler.tr->dial(holeAddr, tlsConfig(peerA(), peerB(), false), {},
                               Context::background().withTimeout(1500ms));
      });
    for (auto& t : ds) t.join();
  }
  std::map<std::string, std::string> initials;  // by destination connection ID
  std::vector<char> buf(kUdpRecvBuffer);
  while (hole->waitReadable(Clock::now() + 100ms)) {
    auto r = hole->recv(buf.data(), buf.size());
    ASSERT_TRUE(r);
    if (!*r) continue;
    for (size_t off = 0; off < (*r)->len; off += (*r)->segSize) {
      std::string pkt(buf.data() + off, std::min((*r)->segSize, (*r)->len - off));
      ASSERT_GE(pkt.size(), 1200u);
      size_t dcidLen = static_cast<uint8_t>(pkt[5]);
      initials.emplace(pkt.substr(6, dcidLen), pkt);
    }
  }
  ASSERT_EQ(initials.size(), static_cast<size_t>(kClients));

  Endpoint srv;
  Config cfg;
  cfg.handshakeTimeout = 1s;
  auto ln = srv.tr->listen(tlsConfig(peerB(), peerA(), true), cfg).value();
  auto replay = UdpSocket::bind("127.0.0.1:0").value();
  for (auto& [_, pkt] : initials) ASSERT_TRUE(replay->sendTo(pkt.data(), pkt.size(), srv.addr()));
  ASSERT_TRUE(test::waitFor([&] { return srv.tr->stats().refusedHandshakes >= kClients - kMaxHandshaking; }, 5s));
  EXPECT_EQ(srv.tr->stats().refusedHandshakes, kClients - kMaxHandshaking);

  Endpoint real;
  auto d = real.tr->dial(srv.addr(), tlsConfig(peerA(), peerB(), false), cfg, Context::background().withTimeout(300ms));
  EXPECT_FALSE(d) << "dialled past the limit";
  // Once the held handshakes time out, a real client gets in.
  std::this_thread::sleep_for(1500ms);
  auto acc = std::async(std::launch::async, [&] { return ln->accept(Context::background().withTimeout(5s)); });
  d = real.tr->dial(srv.addr(), tlsConfig(peerA(), peerB(), false), cfg, Context::background().withTimeout(5s));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(acc.get());
}

}  // namespace
}  // namespace qm::quic
