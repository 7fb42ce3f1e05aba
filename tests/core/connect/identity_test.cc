/*
 * Checks how a device gets its key, ID and certificate, and which peers its TLS settings accept.
 * The first tests work on key files and known values; the IdentityTLS tests mostly run real
 * handshakes over loopback. There foreignCredentials() builds peers with unusual keys, chains or
 * dates, acceptAll() lets the far end pass anything, and handshakeTCP() adds the link settings,
 * runs both ends and returns both results in Ends. The tests share no state.
 */
#include "core/connect/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>

#include "platform/base/file.h"
#include "platform/io/tcp.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using std::chrono::system_clock;
using test::Sandbox;

// raw is copied whole into a fixed-size seed, so hex must be exactly 64 digits for the 32 bytes of
// an Ed25519 seed.
crypto::Ed25519Priv privFromHexSeed(std::string_view hex) {
  auto raw = crypto::hexDecode(hex).value();
  crypto::Ed25519Seed seed;
  std::copy(raw.begin(), raw.end(), seed.begin());
  return crypto::ed25519FromSeed(seed);
}

Identity freshIdentity() {
  crypto::Ed25519Seed seed;
  crypto::randomBytes(seed.data(), seed.size());
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

// RFC 8032 test 1.
constexpr std::string_view kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

TEST(Identity, KeyFileIsCreatedOnceAndReloaded) {
  Sandbox sb;
  const std::string dir = sb.sub("a/b/data");
  auto first = LoadIdentity(dir);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  struct stat st{};
  ASSERT_EQ(::stat(keyPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 7 characters of "plain1:" plus 44 of base64 for the 32-byte seed, with no newline, make 51.
  EXPECT_EQ(st.st_size, 51);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(pathExists(keyPath(dir) + ".tmp"));

  std::string text = sb.read("a/b/data/device.key");
  EXPECT_TRUE(text.starts_with("plain1:"));
  EXPECT_EQ(unprotectKey(text).value(), crypto::bytesView(first->Priv).substr(0, 32));

  auto second = LoadIdentity(dir);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Priv, first->Priv);
}

TEST(Identity, BadKeyFilesAreRefused) {
  const std::string prefix = "the device key could not be read: ";
  struct Case {
    std::string content, error;  // error: exact text, or a prefix ending in "*"
  };
  // One entry per kind of damage: an unknown prefix, no prefix, a bad character, 31 bytes instead
  // of 32, and a trailing newline. The offset in the base64 error counts from after "plain1:", so
  // in "not*base64" the "*" is byte 3.
  const Case cases[] = {
      {"sealed1:" + crypto::base64Encode(std::string(32, 'k')), prefix + "unknown key format"},
      {crypto::base64Encode(std::string(32, 'k')), prefix + "unknown key format"},
      {"plain1:not*base64", prefix + "illegal base64 data at input byte 3"},
      {"plain1:" + crypto::base64Encode(std::string(31, 'k')), prefix + "*"},
      {"plain1:" + crypto::base64Encode(std::string(32, 'k')) + "\n", prefix + "*"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.write("device.key", c.content);
    auto r = LoadIdentity(sb.path());
    ASSERT_FALSE(r.has_value()) << c.content;
    if (c.error.ends_with("*"))
      EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(sb.read("device.key"), c.content) << "a bad key file is never replaced";
  }
  // A key file that cannot be read is an error of its own, not a reason to make a new key.
  Sandbox sb;
  // A directory in place of the file makes the read fail whatever the user's rights, which a
  // permission change would not do for root.
  ASSERT_TRUE(makeDirs(sb.sub("device.key")));
  auto r = LoadIdentity(sb.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message().starts_with(prefix)) << r.error().message();
}

TEST(Identity, DerivedValuesMatchKnownKey) {
  auto id = NewIdentity(privFromHexSeed(kSeed1)).value();
  EXPECT_EQ(crypto::hexEncode(crypto::bytesView(id.Pub)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(id.ID, "eh7ddx5bksrgcytl");
  // Unpadded URL-safe base64; the key file text below uses the standard padded form instead.
  EXPECT_EQ(PubString(id.Pub), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(crypto::hexEncode(crypto::bytesView(id.Sign(""))),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(protectKey(std::span<const uint8_t>(id.Priv).first(32)),
            "plain1:nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=");
}

TEST(Identity, PublicKeyTextRoundTripsAndRejectsBadForms) {
  for (int i = 0; i < 20; i++) {
    crypto::Ed25519Pub k;
    crypto::randomBytes(k.data(), k.size());
    std::string s = PubString(k);
    // 256 bits at 6 bits a character need 42.67 characters, so 43 without padding.
    EXPECT_EQ(s.size(), 43u);
    EXPECT_EQ(ParsePub(s).value(), k);
    std::string id = DeviceIDFromPub(k);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << id;
  }
  const std::string good = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  // In turn: padding, one character short, two too many, the standard alphabet's "/" in place of
  // "_", and empty text.
  for (const std::string& bad : {good + "=", good.substr(0, 42), good + "AA", std::string("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"),
                                 std::string("")}) {
    auto r = ParsePub(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "bad public key");
  }
}

TEST(Identity, CertificateFollowsTemplate) {
  auto before = system_clock::now();
  Identity id = freshIdentity();
  auto info = tls::parseCertificate(id.certDER()).value();
  EXPECT_EQ(info.serial, 1u);
  EXPECT_EQ(info.commonName, id.ID);
  EXPECT_EQ(info.keyAlgorithm, tls::PublicKeyAlgorithm::Ed25519);
  EXPECT_EQ(info.ed25519Pub, crypto::bytesString(id.Pub));
  EXPECT_TRUE(info.digitalSignature);
  EXPECT_EQ(info.extKeyUsage, (std::vector{tls::ExtKeyUsage::ClientAuth, tls::ExtKeyUsage::ServerAuth}));
  // Certificate times hold whole seconds and the identity is made after the clock was read, so the
  // dates are compared with a minute of tolerance.
  auto near = [](system_clock::time_point a, system_clock::time_point b) {
    return std::chrono::abs(a - b) < std::chrono::minutes(1);
  };
  EXPECT_TRUE(near(info.notBefore, before - 24h));
  EXPECT_TRUE(near(info.notAfter, before + 7300 * 24h));
}

// --- handshakes over TCP loopback ----------------------------------------------

// A peer that is not one of ours: any key, optional chain, chosen dates.
struct Foreign {
  tls::KeyAlgorithm alg = tls::KeyAlgorithm::Ed25519;
  bool chain = false;
  system_clock::time_point notBefore = system_clock::now() - 1h, notAfter = system_clock::now() + 1h;
};

// With keyOf the certificate carries that identity's own key and f.alg is not used, so a test can
// make just the chain or the dates unusual. Without it a new key of type f.alg is generated. The
// dates in f apply to the CA certificate too.
std::shared_ptr<const tls::Credentials> foreignCredentials(const Foreign& f, const Identity* keyOf = nullptr) {
  auto key = keyOf ? tls::PrivateKey::fromEd25519(keyOf->Priv).value() : tls::PrivateKey::generate(f.alg).value();
  tls::CertTemplate t;
  t.commonName = "peer";
  t.notBefore = f.notBefore;
  t.notAfter = f.notAfter;
  t.extKeyUsage = {tls::ExtKeyUsage::ClientAuth, tls::ExtKeyUsage::ServerAuth};
  if (!f.chain) return tls::Credentials::create({tls::createSelfSigned(t, key).value()}, key).value();
  auto caKey = tls::PrivateKey::generate(tls::KeyAlgorithm::Ed25519).value();
  tls::CertTemplate ct = t;
  ct.commonName = "ca";
  ct.isCA = true;
  auto caDer = tls::createSelfSigned(ct, caKey).value();
  auto leaf = tls::createCertificate(t, key, caKey, caDer).value();
  return tls::Credentials::create({leaf, caDer}, key).value();
}

// Adds what both ends of a link must agree on. Only the accepting end asks for a client
// certificate, without which it could not identify the dialer.
tls::Config linkConfig(tls::Config c, bool accepting) {
  c.alpn = {std::string(kLinkALPN)};
  c.serverName = std::string(kLinkServerName);
  c.requireClientCert = accepting;
  return c;
}

tls::Config acceptAll(std::shared_ptr<const tls::Credentials> cred) {
  tls::Config c;
  c.credentials = std::move(cred);
  // Accepts whatever the peer presents, so the check under test is the one at the other end.
  c.verifyPeer = [](const std::vector<std::string>&) { return ok(); };
  return c;
}

struct Ends {
  Result<std::unique_ptr<tls::TlsConn>> dialer = fail("not run"), acceptor = fail("not run");
};

// The two handshakes wait for each other's messages, so the acceptor runs on its own thread. It
// uses locals by reference, which holds because acc.get() waits for it before the function
// returns.
Ends handshakeTCP(const tls::Config& dialCfg, const tls::Config& acceptCfg) {
  auto ln = TcpListener::listen("127.0.0.1", 0).value();
  auto acc = std::async(std::launch::async, [&]() -> Result<std::unique_ptr<tls::TlsConn>> {
    auto c = ln->accept();
    if (!c) return fail(c.error());
    return tls::server(std::move(*c), linkConfig(acceptCfg, true), Context::background().withTimeout(10s));
  });
  Ends e;
  auto conn = dialTCP(fmt::format("127.0.0.1:{}", ln->port()), 5s);
  if (!conn) {
    // Nobody will connect now, so closing the listener ends accept(); otherwise acc.get() would
    // keep waiting.
    ln->close();
  } else {
    e.dialer = tls::client(std::move(*conn), linkConfig(dialCfg, false), Context::background().withTimeout(10s));
  }
  e.acceptor = acc.get();
  return e;
}

TrustFunc trustOnly(const Identity& id) {
  // Copies the ID and key, so the function stays valid after id is gone. Both must match.
  return [id = id.ID, pub = id.Pub](const std::string& d, const crypto::Ed25519Pub& k) { return d == id && k == pub; };
}

TEST(IdentityTLS, TrustedPeersLinkAndAgreeOnExporter) {
  Identity a = freshIdentity(), b = freshIdentity();
  // The dialer names the device it expects; the acceptor passes "" because it cannot know who
  // calls, and leaves the choice to its trust function.
  auto e = handshakeTCP(a.TLSConfig(b.ID, trustOnly(b)), b.TLSConfig("", trustOnly(a)));
  ASSERT_TRUE(e.dialer.has_value()) << e.dialer.error().message();
  ASSERT_TRUE(e.acceptor.has_value()) << e.acceptor.error().message();
  EXPECT_EQ(peerFromState((*e.dialer)->state()).value(), b.ID);
  EXPECT_EQ(peerFromState((*e.acceptor)->state()).value(), a.ID);
  EXPECT_EQ((*e.dialer)->negotiatedProtocol(), "qmp/1");

  // Derives 8 bytes, shown as 16 hex digits, from the TLS session. Both ends of one session get
  // the same value, and a new handshake between the same devices gives another.
  auto linkKey = [](tls::TlsConn& c) {
    return crypto::hexEncode(c.exportKeyingMaterial("EXPORTER-qmp-link", "", 8).value());
  };
  std::string k = linkKey(**e.dialer);
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k, linkKey(**e.acceptor));
  auto again = handshakeTCP(a.TLSConfig(b.ID, trustOnly(b)), b.TLSConfig("", trustOnly(a)));
  ASSERT_TRUE(again.dialer.has_value());
  EXPECT_NE(k, linkKey(**again.dialer));
}

TEST(IdentityTLS, PeerCheckFailuresFromRealHandshakes) {
  Identity a = freshIdentity(), b = freshIdentity(), c = freshIdentity();
  auto trustAll = [](const std::string&, const crypto::Ed25519Pub&) { return true; };

  struct Case {
    std::string name;
    tls::Config dial, accept;
    bool dialerFails;  // otherwise the acceptor's check is the one that fails
    std::string error;
  };
  std::vector<Case> cases;
  // Uses b's real key, so the number of certificates is the only thing wrong.
  cases.push_back({"chain", a.TLSConfig("", trustAll), acceptAll(foreignCredentials({.chain = true}, &b)), true,
                   "expected exactly one certificate"});
  cases.push_back({"ecdsa", a.TLSConfig("", trustAll),
                   acceptAll(foreignCredentials({.alg = tls::KeyAlgorithm::EcdsaP256})), true,
                   "not an Ed25519 key"});
  // Roles are swapped here: the dialer accepts anything and a, as acceptor, rejects its RSA key.
  cases.push_back({"rsa client", acceptAll(foreignCredentials({.alg = tls::KeyAlgorithm::Rsa2048})),
                   a.TLSConfig("", trustAll), false, "not an Ed25519 key"});
  // Two devices started from copies of one data directory.
  cases.push_back({"itself", a.TLSConfig("", trustAll), a.TLSConfig("", trustAll), true, "connected to itself"});
  cases.push_back({"wrong device", a.TLSConfig(c.ID, trustAll), b.TLSConfig("", trustAll), true,
                   fmt::format("expected device {}, got {}", c.ID, b.ID)});
  // b is on the list, but with another key than the one it presents.
  cases.push_back({"other key", a.TLSConfig("", [&](const std::string& id, const crypto::Ed25519Pub& k) {
                     return id == b.ID && k == c.Pub;
                   }),
                   b.TLSConfig("", trustAll), true, "device is not on this account"});
  // A null trust function means nobody is trusted, not everybody.
  cases.push_back({"no trust function", b.TLSConfig("", trustAll), a.TLSConfig("", nullptr), false,
                   "device is not on this account"});
  cases.push_back({"untrusted dialer", c.TLSConfig(a.ID, trustAll), a.TLSConfig("", trustOnly(b)), false,
                   "device is not on this account"});

  for (const auto& tc : cases) {
    auto e = handshakeTCP(tc.dial, tc.accept);
    auto& failing = tc.dialerFails ? e.dialer : e.acceptor;
    ASSERT_FALSE(failing.has_value()) << tc.name;
    EXPECT_EQ(failing.error().message(), tc.error) << tc.name;
    // The other end never gets a usable link either.
    auto& other = tc.dialerFails ? e.acceptor : e.dialer;
    // A dialer can finish its own handshake before the acceptor has judged its certificate, as in
    // TLS 1.3, so the other end may hold a connection object. The rejection then shows as a failed
    // read.
    if (other) {
      char x;
      EXPECT_FALSE((*other)->read(&x, 1).has_value()) << tc.name;
    }
  }
}

TEST(IdentityTLS, CertificateDatesAreIgnored) {
  Identity a = freshIdentity(), b = freshIdentity();
  // One window ended long ago and the other lies far ahead, so a date check of either kind would
  // break the link.
  const Foreign windows[] = {
      {.notBefore = system_clock::from_time_t(978307200), .notAfter = system_clock::from_time_t(1009843200)},
      {.notBefore = system_clock::from_time_t(3786912000), .notAfter = system_clock::from_time_t(3818448000)},
  };
  for (const auto& w : windows) {
    // Starts from b's normal settings and swaps only the credentials, so b's own checks still run
    // and its key is unchanged.
    tls::Config oddDates = b.TLSConfig("", trustOnly(a));
    oddDates.credentials = foreignCredentials(w, &b);
    auto e = handshakeTCP(a.TLSConfig(b.ID, trustOnly(b)), oddDates);
    ASSERT_TRUE(e.dialer.has_value()) << e.dialer.error().message();
    ASSERT_TRUE(e.acceptor.has_value()) << e.acceptor.error().message();
    EXPECT_EQ(peerFromState((*e.dialer)->state()).value(), b.ID);
    // and in the other direction
    e = handshakeTCP(oddDates, a.TLSConfig("", trustOnly(b)));
    ASSERT_TRUE(e.acceptor.has_value()) << e.acceptor.error().message();
  }
}

TEST(IdentityTLS, PeerFromStateNeedsOneEd25519Certificate) {
  Identity a = freshIdentity();
  tls::ConnectionState st;
  EXPECT_EQ(peerFromState(st).error().message(), "no peer certificate");
  // Two copies of a valid certificate fail just like none: exactly one is required.
  st.peerCertificates = {a.certDER(), a.certDER()};
  EXPECT_EQ(peerFromState(st).error().message(), "no peer certificate");
  st.peerCertificates = {foreignCredentials({.alg = tls::KeyAlgorithm::EcdsaP256})->chain()[0]};
  EXPECT_EQ(peerFromState(st).error().message(), "not an Ed25519 key");
  st.peerCertificates = {a.certDER()};
  EXPECT_EQ(peerFromState(st).value(), a.ID);
}

}  // namespace
}  // namespace qm
