/*
 * Builds this device's identity from a 32-byte seed and checks the identity of peers. LoadIdentity
 * reads the seed, or makes and saves one, and NewIdentity derives the key pair, ID and certificate
 * from it. TLSConfig ties that certificate to a check that derives the peer's ID from its key in
 * the same way, and peerFromState repeats the derivation once the handshake is over.
 */
#include "core/connect/identity.h"

#include <fmt/format.h>

#include "platform/base/file.h"

namespace qm {

namespace {

constexpr auto kDay = std::chrono::hours(24);
constexpr int kCertDays = 7300;

// The peer check run on the raw certificates of every handshake.
Status verifyPeerCerts(const std::vector<std::string>& certs, const std::string& self,
                       const std::string& expect, const TrustFunc& trust) {
  if (certs.size() != 1) return fail("expected exactly one certificate");
  auto info = tls::parseCertificate(certs[0]);
  if (!info) return fail(info.error());
  if (info->keyAlgorithm != tls::PublicKeyAlgorithm::Ed25519) return fail("not an Ed25519 key");
  crypto::Ed25519Pub pub;
  std::copy(info->ed25519Pub.begin(), info->ed25519Pub.end(), pub.begin());
  // The ID is computed from the key itself; the certificate's common name is not consulted here.
  std::string id = DeviceIDFromPub(pub);
  if (id == self) return fail("connected to itself");
  if (!expect.empty() && expect != id) return fail(fmt::format("expected device {}, got {}", expect, id));
  if (!trust || !trust(id, pub)) return fail("device is not on this account");
  return ok();
}

}  // namespace

crypto::Ed25519Sig Identity::Sign(std::string_view message) const { return crypto::ed25519Sign(Priv, message); }

tls::Config Identity::TLSConfig(const std::string& expect, TrustFunc trust) const {
  tls::Config c;
  c.credentials = cert;
  // The closure holds copies of the ID, the expected ID and the trust function, so the
  // configuration does not depend on this Identity staying alive.
  c.verifyPeer = [self = ID, expect, trust = std::move(trust)](const std::vector<std::string>& certs) {
    return verifyPeerCerts(certs, self, expect, trust);
  };
  return c;
}

std::string keyPath(const std::string& dataDir) { return joinPath(dataDir, "device.key"); }

Result<Identity> LoadIdentity(const std::string& dataDir) {
  const std::string path = keyPath(dataDir);
  crypto::Ed25519Seed seed;
  auto data = readFile(path);
  if (!data) {
    // A key file that exists but cannot be read is an error: making a fresh key here would give
    // the device a new ID.
    if (pathExists(path)) return fail(data.error());
    crypto::randomBytes(seed.data(), seed.size());
    std::string text = protectKey(seed);
    QM_TRY(makeDirs(dataDir, 0755));
    // Saved before use: if the write fails no identity is returned, so the device does not run
    // under an ID it would lose at the next start.
    QM_TRY(writeFileAtomic(path, text, 0600));
  } else {
    auto raw = unprotectKey(*data);
    if (!raw) return fail(Error::wrap("the device key could not be read", raw.error()));
    if (raw->size() != seed.size())
      return fail(fmt::format("the device key could not be read: the seed is {} bytes, not 32", raw->size()));
    std::copy(raw->begin(), raw->end(), seed.begin());
  }
  return NewIdentity(crypto::ed25519FromSeed(seed));
}

Result<Identity> NewIdentity(const crypto::Ed25519Priv& priv) {
  Identity id;
  id.Priv = priv;
  id.Pub = crypto::ed25519Public(priv);
  id.ID = DeviceIDFromPub(id.Pub);

  auto key = tls::PrivateKey::fromEd25519(priv);
  if (!key) return fail(key.error());
  auto now = std::chrono::system_clock::now();
  tls::CertTemplate t;
  t.serial = 1;
  t.commonName = id.ID;
  t.notBefore = now - kDay;
  t.notAfter = now + kCertDays * kDay;
  t.digitalSignature = true;
  t.extKeyUsage = {tls::ExtKeyUsage::ClientAuth, tls::ExtKeyUsage::ServerAuth};
  auto der = tls::createSelfSigned(t, *key);
  if (!der) return fail(der.error());
  auto cred = tls::Credentials::create({std::move(*der)}, *key);
  if (!cred) return fail(cred.error());
  id.cert = std::move(*cred);
  return id;
}

std::string DeviceIDFromPub(std::span<const uint8_t> pub) {
  auto digest = crypto::sha256(crypto::bytesView(pub));
  // 10 bytes are 80 bits, which fill exactly 16 base32 characters of 5 bits, so no padding arises.
  return crypto::base32Encode(crypto::bytesView(digest).substr(0, 10));
}

Result<crypto::Ed25519Pub> ParsePub(std::string_view text) {
  auto raw = crypto::base64Decode(text, crypto::Base64::RawUrl);
  crypto::Ed25519Pub pub;
  if (!raw || raw->size() != pub.size()) return fail("bad public key");
  std::copy(raw->begin(), raw->end(), pub.begin());
  return pub;
}

std::string PubString(const crypto::Ed25519Pub& pub) {
  return crypto::base64Encode(crypto::bytesView(pub), crypto::Base64::RawUrl);
}

// Trust and self are not checked again: this relies on the check from TLSConfig having passed
// during the handshake.
Result<std::string> peerFromState(const tls::ConnectionState& state) {
  if (state.peerCertificates.size() != 1) return fail("no peer certificate");
  auto info = tls::parseCertificate(state.peerCertificates[0]);
  if (!info) return fail(info.error());
  if (info->keyAlgorithm != tls::PublicKeyAlgorithm::Ed25519) return fail("not an Ed25519 key");
  const auto& pub = info->ed25519Pub;
  return DeviceIDFromPub({reinterpret_cast<const uint8_t*>(pub.data()), pub.size()});
}

}  // namespace qm
