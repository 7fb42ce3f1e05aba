// The Conn contract over TLS connections, over TCP and over in-memory pipes.
#include <gtest/gtest.h>

#include <future>

#include "platform/tls/tls.h"
#include "tests/platform/io/conn_contract.h"
#include "tests/support/fixtures.h"

namespace qm::tls {
namespace {

using std::chrono::system_clock;
using test::ConnCase;
using test::ConnContract;
using test::ConnPair;

// One side's identity. The other side pins der byte for byte, so cred and der must come from the
// same certificate.
struct Peer {
  std::shared_ptr<const Credentials> cred;
  std::string der;
};

// Builds a self-signed Ed25519 identity, valid from a day ago until a day ahead. Both key usages
// are set because the same kind of certificate serves the client end and the server end.
Peer makePeer(const std::string& cn) {
  auto key = PrivateKey::generate(KeyAlgorithm::Ed25519).value();
  CertTemplate t;
  t.commonName = cn;
  t.notBefore = system_clock::now() - 24h;
  t.notAfter = system_clock::now() + 24h;
  t.extKeyUsage = {ExtKeyUsage::ClientAuth, ExtKeyUsage::ServerAuth};
  auto der = createSelfSigned(t, key).value();
  return {Credentials::create({der}, key).value(), der};
}

Config config(const Peer& self, const Peer& other) {
  Config c;
  c.credentials = self.cred;
  c.requireClientCert = true;
  // The lambda holds its own copy of the DER bytes, so the check does not depend on other staying
  // alive.
  c.verifyPeer = [der = other.der](const std::vector<std::string>& certs) -> Status {
    if (certs.size() != 1 || certs[0] != der) return fail("unexpected peer certificate");
    return ok();
  };
  return c;
}

// Client on a, server on b, over the given transport pair.
ConnPair tlsPair(std::pair<ConnPtr, ConnPtr> raw) {
  // Made on the first call and shared by later cases, so keys and certificates are generated once
  // per run.
  static const Peer pa = makePeer("a"), pb = makePeer("b");
  if (!raw.first || !raw.second) return {};
  // Taken before raw.first is moved away. The fourth ConnPair member uses it to close the
  // transport beneath TLS without a TLS close.
  Conn* innerA = raw.first.get();
  auto ctx = Context::background().withTimeout(10s);
  // Each handshake waits for the other side's messages, so the server needs its own thread while
  // the client runs here.
  auto srv = std::async(std::launch::async,
                        [&, b = std::move(raw.second)]() mutable { return server(std::move(b), config(pb, pa), ctx); });
  auto cli = client(std::move(raw.first), config(pa, pb), ctx);
  auto sv = srv.get();
  EXPECT_TRUE(cli) << cli.error().message();
  EXPECT_TRUE(sv) << sv.error().message();
  if (!cli || !sv) return {};
  return {nullptr, std::move(*cli), std::move(*sv), [innerA] { innerA->close(); }};
}

// A transport cut under TLS is a truncation, not the peer's close_notify.
ConnCase tlsCase(const char* name, std::function<std::pair<ConnPtr, ConnPtr>()> transport) {
  ConnCase c{name, [transport] { return tlsPair(transport()); }};
  c.brokenText = "tls: unexpected EOF";
  return c;
}

// The pipe case passes 64 << 10, which is 65536.
INSTANTIATE_TEST_SUITE_P(Tls, ConnContract,
                         ::testing::Values(tlsCase("tcp", test::tcpPair),
                                           tlsCase("pipe", [] { return pipePair(64 << 10); })),
                         test::connCaseName);

}  // namespace
}  // namespace qm::tls
