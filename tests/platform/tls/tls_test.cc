/*
 * Checks TLS connections end to end by running real client and server handshakes against each
 * other, mostly over in-memory pipes and once over loopback TCP. Two self-signed identities pin
 * each other's certificate. The server side runs on a second thread because both handshakes wait
 * on each other, and the two results are then compared. Tests change single settings to provoke
 * refusals, or use an established pair to check deadlines, half-close and close. A separate test
 * checks that certificate fields survive creation and parsing.
 */
#include "platform/tls/tls.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "platform/io/tcp.h"

namespace qm::tls {
namespace {

using std::chrono::system_clock;

// An identity plus the exact certificate bytes the opposite side is told to expect.
struct Peer {
  std::shared_ptr<const Credentials> cred;
  std::string der;
};

// The validity window reaches a day to each side of now, and both usages are set so that a peer
// can act as client or as server.
Peer makePeer(const std::string& cn, KeyAlgorithm alg = KeyAlgorithm::Ed25519) {
  auto key = PrivateKey::generate(alg).value();
  CertTemplate t;
  t.commonName = cn;
  t.notBefore = system_clock::now() - 24h;
  t.notAfter = system_clock::now() + 24h;
  t.extKeyUsage = {ExtKeyUsage::ClientAuth, ExtKeyUsage::ServerAuth};
  auto der = createSelfSigned(t, key).value();
  return {Credentials::create({der}, key).value(), der};
}

// Accepts exactly the given certificate.
VerifyPeerFunc expectCert(std::string der) {
  return [der](const std::vector<std::string>& certs) -> Status {
    if (certs.size() != 1 || certs[0] != der) return fail("unexpected peer certificate");
    return ok();
  };
}

// Settings for self talking to other. Either end can use it, since it names the expected peer,
// asks for a client certificate and offers one protocol. Tests copy it and change one field.
Config config(const Peer& self, const Peer& other) {
  Config c;
  c.credentials = self.cred;
  c.alpn = {"qmp/1"};
  c.serverName = "qmp";
  c.requireClientCert = true;
  c.verifyPeer = expectCert(other.der);
  return c;
}

using Pair = std::pair<std::unique_ptr<TlsConn>, std::unique_ptr<TlsConn>>;
using Outcome = std::pair<Result<std::unique_ptr<TlsConn>>, Result<std::unique_ptr<TlsConn>>>;

// Runs client and server handshakes over a fresh pipe; results in that order.
Outcome handshake(const Config& cc, const Config& sc, Duration limit = 10s) {
  // Each side gets its own context, so limit bounds the two handshakes separately. When one side
  // fails, srv.get() still waits for the server to finish, which the limit keeps finite.
  auto [a, b] = pipePair();
  auto srv = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
    return server(std::move(b), sc, Context::background().withTimeout(limit));
  });
  auto cli = client(std::move(a), cc, Context::background().withTimeout(limit));
  return {std::move(cli), srv.get()};
}

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. A failure yields
// a pair of null pointers, so callers assert on both before use.
Pair connected(const Peer& c, const Peer& s) {
  auto [cli, srv] = handshake(config(c, s), config(s, c));
  EXPECT_TRUE(cli.has_value()) << cli.error().message();
  EXPECT_TRUE(srv.has_value()) << srv.error().message();
  if (!cli || !srv) return {};
  return {std::move(*cli), std::move(*srv)};
}

class TlsTest : public ::testing::Test {
protected:
  Peer a = makePeer("a"), b = makePeer("b");
};

// Both ends must agree on who the peer is, on the ALPN result and on derived key material.
TEST_F(TlsTest, HandshakeAgreesOnPeersProtocolAndExporter) {
  auto [c, s] = connected(a, b);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->peerCertificates(), std::vector<std::string>{b.der});
  EXPECT_EQ(s->peerCertificates(), std::vector<std::string>{a.der});
  EXPECT_EQ(c->negotiatedProtocol(), "qmp/1");
  EXPECT_EQ(s->negotiatedProtocol(), "qmp/1");

  // The exporter gives both ends the same bytes for one label, and other bytes for another label.
  auto ek1 = c->exportKeyingMaterial("EXPORTER-qmp-link", "", 8).value();
  EXPECT_EQ(ek1.size(), 8u);
  EXPECT_EQ(ek1, s->exportKeyingMaterial("EXPORTER-qmp-link", "", 8).value());
  EXPECT_NE(ek1, c->exportKeyingMaterial("EXPORTER-other", "", 8).value());

  // A second handshake between the same identities must export different bytes, so the value
  // belongs to the session and not to the certificates.
  auto [c2, s2] = connected(a, b);
  ASSERT_TRUE(c2);
  EXPECT_NE(ek1, c2->exportKeyingMaterial("EXPORTER-qmp-link", "", 8).value());
}

TEST_F(TlsTest, FullDuplexBulkTransferKeepsBytesInOrder) {
  auto [c, s] = connected(a, b);
  ASSERT_TRUE(c && s);
  // Both directions at once, one reader and one writer thread per end.
  std::string data(3 << 20, '\0');
  // The shifted term changes the pattern every 2048 bytes, so misplaced blocks show up: the low
  // byte is 0 at i = 0 but 1 at i = 2048, where i * 131 alone would give 0 both times.
  for (size_t i = 0; i < data.size(); i++) data[i] = char((i * 131) ^ (i >> 11));
  std::string gotAtS(data.size(), '\0'), gotAtC(data.size(), '\0');
  auto send = [&](TlsConn& from) {
    return std::async(std::launch::async, [&] {
      // The 3145728 bytes go out as 31 writes of 100003 and a last one of 45635, sizes that do not
      // line up with TLS records.
      for (size_t off = 0; off < data.size(); off += 100003)
        if (!from.write(data.data() + off, std::min<size_t>(100003, data.size() - off))) return false;
      return true;
    });
  };
  auto recv = [&](TlsConn& to, std::string& into) {
    return std::async(std::launch::async, [&] { return readFull(to, into.data(), into.size()).has_value(); });
  };
  // All four threads run before any result is awaited, since a writer may block until the other
  // end reads.
  auto w1 = send(*c), w2 = send(*s);
  auto r1 = recv(*s, gotAtS), r2 = recv(*c, gotAtC);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_TRUE(r1.get());
  EXPECT_TRUE(r2.get());
  EXPECT_TRUE(gotAtS == data);
  EXPECT_TRUE(gotAtC == data);
}

TEST_F(TlsTest, PeerCheckErrorReachesHandshakeCallerUnchanged) {
  Peer other = makePeer("other");
  // Client refuses the server.
  {
    // This replaces the pinned check, so the text expected below can come only from the lambda.
    Config cc = config(a, b);
    cc.verifyPeer = [](const std::vector<std::string>&) -> Status { return fail("server refused"); };
    auto [cli, srv] = handshake(cc, config(b, a));
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().message(), "server refused");
    EXPECT_FALSE(srv.has_value());
  }
  // Server refuses the client: the server's handshake fails with its text,
  // and the client learns of it no later than its first read.
  {
    Config sc = config(b, other);
    // The count in the message shows that the callback was handed the client's one certificate.
    sc.verifyPeer = [](const std::vector<std::string>& certs) -> Status {
      return fail(fmt::format("client refused ({} cert)", certs.size()));
    };
    auto [cli, srv] = handshake(config(a, b), sc);
    ASSERT_FALSE(srv.has_value());
    EXPECT_EQ(srv.error().message(), "client refused (1 cert)");
    // The client may finish its handshake before the server has judged its certificate, so both
    // outcomes are allowed. Only a finished one has a connection to read from.
    if (cli) {
      char x;
      EXPECT_FALSE((*cli)->read(&x, 1).has_value());
    }
  }
}

TEST_F(TlsTest, ProtocolMismatchAndMissingPeerCheckFail) {
  Config cc = config(a, b), sc = config(b, a);
  // The client offers only other/1 and the server only qmp/1, so no protocol is shared and both
  // handshakes must fail.
  cc.alpn = {"other/1"};
  auto [cli, srv] = handshake(cc, sc);
  EXPECT_FALSE(cli.has_value());
  EXPECT_FALSE(srv.has_value());

  Config unchecked = config(a, b);
  // Without a peer check the client must refuse. Nobody serves q, so the failure cannot depend on
  // a peer's answer.
  unchecked.verifyPeer = nullptr;
  auto [p, q] = pipePair();
  EXPECT_FALSE(client(std::move(p), unchecked).has_value());
}

TEST_F(TlsTest, HandshakeStopsAtDeadlineAndOnCancel) {
  {
    // The far end is kept open but never answers. Dropping it could end the handshake for another
    // reason than the deadline.
    auto [p, silent] = pipePair();
    auto t0 = Clock::now();
    auto r = client(std::move(p), config(a, b), Context::background().withTimeout(200ms));
    ASSERT_FALSE(r.has_value());
    // Either the transport's timeout or the context's deadline may be reported first. The 5s bound
    // below is loose and only shows that the call did not hang.
    EXPECT_TRUE(r.error().is(errTimeout) || r.error().is(errDeadlineExceeded)) << r.error().message();
    EXPECT_LT(Clock::now() - t0, 5s);
  }
  {
    auto [p, silent] = pipePair();
    auto ctx = Context::background().withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto r = server(std::move(p), config(b, a), ctx);
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // joinable std::thread ends the program.
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(errCanceled)) << r.error().message();
  }
}

TEST_F(TlsTest, DeadlinesCloseAndEndOfStream) {
  auto [c, s] = connected(a, b);
  ASSERT_TRUE(c && s);
  char buf[16];

  // A read timeout leaves the connection usable.
  c->setReadDeadline(Clock::now() + 50ms);
  // The server has written nothing yet, so only the deadline can end this read.
  auto r = c->read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errTimeout));
  // The old deadline has passed, so it is cleared before the next read.
  c->setReadDeadline(std::nullopt);
  ASSERT_TRUE(s->write("hello", 5));
  ASSERT_TRUE(readFull(*c, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");

  // closeWrite gives the peer a clean EOF while the other direction works on.
  ASSERT_TRUE(s->closeWrite());
  r = c->read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errEOF));
  EXPECT_FALSE(s->write("x", 1).has_value());
  ASSERT_TRUE(c->write("back", 4));
  ASSERT_TRUE(readFull(*s, buf, 4));

  // close() from another thread wakes a blocked read.
  auto blocked = std::async(std::launch::async, [&] { return s->read(buf, sizeof buf); });
  // The client has sent nothing more, so the read stays blocked. The pause gives it time to get
  // there before close().
  std::this_thread::sleep_for(50ms);
  s->close();
  auto br = blocked.get();
  ASSERT_FALSE(br.has_value());
  EXPECT_TRUE(br.error().is(errClosed)) << br.error().message();
  EXPECT_TRUE(s->write("x", 1).error().is(errClosed));
}

TEST_F(TlsTest, RunsOverTcp) {
  // Port 0 lets the system pick a free port, which the client then takes from ln->port().
  auto ln = TcpListener::listen("127.0.0.1", 0).value();
  auto srv = std::async(std::launch::async, [&]() -> Result<std::unique_ptr<TlsConn>> {
    auto conn = ln->accept();
    if (!conn) return fail(conn.error());
    return server(std::move(*conn), config(b, a), Context::background().withTimeout(10s));
  });
  auto conn = dialTCP(fmt::format("127.0.0.1:{}", ln->port()), 5s).value();
  auto c = client(std::move(conn), config(a, b), Context::background().withTimeout(10s));
  auto s = srv.get();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*c)->write("ping", 4));
  char buf[4];
  ASSERT_TRUE(readFull(**s, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  (*c)->close();
  // A close() on one end reaches the other as a clean end of stream.
  auto r = (*s)->read(buf, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errEOF)) << r.error().message();
}

TEST(X509, TemplateFieldsSurviveParsing) {
  auto key = PrivateKey::generate(KeyAlgorithm::Ed25519).value();
  CertTemplate t;
  t.serial = 1;
  t.commonName = "abcdefghijklmnop";
  // Whole seconds, because X.509 times carry no fractions and the comparison below is exact.
  t.notBefore = system_clock::from_time_t(1000000000);
  t.notAfter = system_clock::from_time_t(2000000000);
  auto info = parseCertificate(createSelfSigned(t, key).value()).value();
  EXPECT_EQ(info.keyAlgorithm, PublicKeyAlgorithm::Ed25519);
  EXPECT_EQ(info.ed25519Pub.size(), 32u);
  EXPECT_EQ(info.commonName, "abcdefghijklmnop");
  EXPECT_EQ(info.serial, 1u);
  EXPECT_EQ(info.notBefore, t.notBefore);
  EXPECT_EQ(info.notAfter, t.notAfter);

  auto ec = PrivateKey::generate(KeyAlgorithm::EcdsaP256).value();
  // The same template signed with a P-256 key still parses, but its key type is reported as Other.
  EXPECT_EQ(parseCertificate(createSelfSigned(t, ec).value())->keyAlgorithm, PublicKeyAlgorithm::Other);
  EXPECT_FALSE(parseCertificate("not a certificate").has_value());
}

}  // namespace
}  // namespace qm::tls
