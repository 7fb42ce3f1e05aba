/*
 * Makes private keys, signs certificates with them and reads the fields of a DER certificate back,
 * with GnuTLS doing the cryptography and encoding. A new handle goes to an owning object right
 * after its init call, so the error returns that follow release it. GnuTLS reports failure as a
 * negative code, which gnutlsError turns into the Error a caller receives. createCertificate and
 * parseCertificate share importCrt, one to read the issuer and the other its input. No state is
 * kept between calls.
 */
#include "platform/tls/x509.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

namespace qm::tls {

// An empty what drops the middle part: "sign certificate" gives "tls: sign certificate:
// <message>", an empty one "tls: <message>".
Error gnutlsError(std::string_view what, int code, ErrorKind kind) {
  if (what.empty()) return Error(fmt::format("tls: {}", gnutls_strerror(code)), kind);
  return Error(fmt::format("tls: {}: {}", what, gnutls_strerror(code)), kind);
}

namespace {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using CrtPtr = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

// The const_cast is there because gnutls_datum_t has no const form; the import only reads the
// bytes. The handle is already owned by p, so a failed import frees it too.
Result<CrtPtr> importCrt(std::string_view der) {
  gnutls_x509_crt_t c;
  int rc = gnutls_x509_crt_init(&c);
  if (rc < 0) return fail(gnutlsError("x509", rc));
  CrtPtr p(c);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                   static_cast<unsigned>(der.size())};
  rc = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER);
  if (rc < 0) return fail(gnutlsError("x509", rc));
  return p;
}

// A time_t counts seconds, so a fraction of a second in the template does not survive into the
// certificate.
time_t toTimeT(SystemTime t) { return std::chrono::system_clock::to_time_t(t); }

}  // namespace

// Copies of a PrivateKey share one handle, which is freed when the last copy goes. A pointer from
// native() is borrowed and must not outlive them.
PrivateKey::PrivateKey(gnutls_x509_privkey_t k) : key_(k, gnutls_x509_privkey_deinit) {}

Result<PrivateKey> PrivateKey::fromEd25519(const crypto::Ed25519Priv& priv) {
  gnutls_x509_privkey_t k;
  int rc = gnutls_x509_privkey_init(&k);
  if (rc < 0) return fail(gnutlsError("private key", rc));
  PrivateKey key(k);
  // The 64-byte form is the seed in bytes 0 to 31 and the public key in bytes 32 to 63. GnuTLS
  // takes the public key as x, has no y for this curve, and takes the seed as the private part.
  gnutls_datum_t pub{const_cast<unsigned char*>(priv.data() + 32), 32};
  gnutls_datum_t seed{const_cast<unsigned char*>(priv.data()), 32};
  rc = gnutls_x509_privkey_import_ecc_raw(k, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed);
  if (rc < 0) return fail(gnutlsError("private key", rc));
  return key;
}

Result<PrivateKey> PrivateKey::generate(KeyAlgorithm alg) {
  gnutls_x509_privkey_t k;
  int rc = gnutls_x509_privkey_init(&k);
  if (rc < 0) return fail(gnutlsError("private key", rc));
  PrivateKey key(k);
  switch (alg) {
    case KeyAlgorithm::Ed25519:
      rc = gnutls_x509_privkey_generate(k, GNUTLS_PK_EDDSA_ED25519, 256, 0);
      break;
    case KeyAlgorithm::EcdsaP256:
      rc = gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      break;
    case KeyAlgorithm::Rsa2048:
      rc = gnutls_x509_privkey_generate(k, GNUTLS_PK_RSA, 2048, 0);
      break;
  }
  if (rc < 0) return fail(gnutlsError("generate key", rc));
  return key;
}

Result<std::string> createCertificate(const CertTemplate& t, const PrivateKey& subjectKey,
                                      const PrivateKey& issuerKey, std::string_view issuerDer) {
  gnutls_x509_crt_t c;
  int rc = gnutls_x509_crt_init(&c);
  if (rc < 0) return fail(gnutlsError("certificate", rc));
  CrtPtr crt(c);
  auto check = [](int r) { return r >= 0; };

  // The serial is a positive DER integer: big-endian without leading zeros,
  // with a zero byte in front when the top bit is set.
  std::string serial;
  // Serial 128 skips seven zero bytes and leaves 80 hex, whose top bit would read as a minus sign,
  // so the result is 00 80. The i > 0 test keeps the last byte even when it is zero, so serial[0]
  // below exists.
  for (int i = 7; i >= 0; i--) {
    auto b = static_cast<char>((t.serial >> (8 * i)) & 0xff);
    if (serial.empty() && b == 0 && i > 0) continue;
    serial.push_back(b);
  }
  if (static_cast<unsigned char>(serial[0]) & 0x80) serial.insert(serial.begin(), '\0');

  // The chain stops at the first failing setter, with rc still holding that setter's code for the
  // error. Version 3 is needed for the extensions added below.
  if (!check(rc = gnutls_x509_crt_set_version(c, 3)) ||
      !check(rc = gnutls_x509_crt_set_serial(c, serial.data(), serial.size())) ||
      !check(rc = gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, t.commonName.data(),
                                                 static_cast<unsigned>(t.commonName.size()))) ||
      !check(rc = gnutls_x509_crt_set_activation_time(c, toTimeT(t.notBefore))) ||
      !check(rc = gnutls_x509_crt_set_expiration_time(c, toTimeT(t.notAfter))) ||
      !check(rc = gnutls_x509_crt_set_key(c, subjectKey.native())))
    return fail(gnutlsError("certificate", rc));

  unsigned usage = 0;
  if (t.digitalSignature) usage |= GNUTLS_KEY_DIGITAL_SIGNATURE;
  if (t.isCA) {
    usage |= GNUTLS_KEY_KEY_CERT_SIGN;
    // The 1 marks a CA; the negative path length means no limit on the chain below it is written.
    if (!check(rc = gnutls_x509_crt_set_basic_constraints(c, 1, -1)))
      return fail(gnutlsError("certificate", rc));
  }
  // With no usage bits the extension is left out altogether, and parseCertificate then reports
  // digitalSignature as false.
  if (usage && !check(rc = gnutls_x509_crt_set_key_usage(c, usage)))
    return fail(gnutlsError("certificate", rc));
  for (ExtKeyUsage u : t.extKeyUsage) {
    const char* oid = u == ExtKeyUsage::ClientAuth ? GNUTLS_KP_TLS_WWW_CLIENT : GNUTLS_KP_TLS_WWW_SERVER;
    if (!check(rc = gnutls_x509_crt_set_key_purpose_oid(c, oid, 0)))
      return fail(gnutlsError("certificate", rc));
  }

  // issuer owns the parsed certificate that signer points to, so it has to live until signing is
  // done. Without issuerDer the signer is the new certificate itself, which makes issuer and
  // subject names equal. issuerKey signs in both cases, so a self-signed certificate needs the
  // same key passed twice, as createSelfSigned does.
  CrtPtr issuer;
  gnutls_x509_crt_t signer = c;
  if (!issuerDer.empty()) {
    auto r = importCrt(issuerDer);
    if (!r) return fail(r.error());
    issuer = std::move(*r);
    signer = issuer.get();
  }
  // EdDSA has its hash built in; the others sign SHA-256.
  auto dig = gnutls_x509_privkey_get_pk_algorithm(issuerKey.native()) == GNUTLS_PK_EDDSA_ED25519
                 ? GNUTLS_DIG_UNKNOWN
                 : GNUTLS_DIG_SHA256;
  // Signing comes after the setters because the signature covers the fields they wrote.
  rc = gnutls_x509_crt_sign2(c, signer, issuerKey.native(), dig, 0);
  if (rc < 0) return fail(gnutlsError("sign certificate", rc));

  gnutls_datum_t out{};
  rc = gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_DER, &out);
  if (rc < 0) return fail(gnutlsError("export certificate", rc));
  // GnuTLS allocated out.data, so the bytes are copied and its buffer released with gnutls_free.
  std::string der(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return der;
}

// Errors come from undecodable DER or an unusable Ed25519 key. A missing name or key usage is no
// error and leaves the CertInfo default in place.
Result<CertInfo> parseCertificate(std::string_view der) {
  auto r = importCrt(der);
  if (!r) return fail(r.error());
  gnutls_x509_crt_t c = r->get();
  CertInfo info;

  // Other key types, such as RSA, keep PublicKeyAlgorithm::Other and an empty ed25519Pub, so
  // callers must check keyAlgorithm before using the key.
  int alg = gnutls_x509_crt_get_pk_algorithm(c, nullptr);
  if (alg == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    int rc = gnutls_x509_crt_get_pk_ecc_raw(c, &curve, &x, &y);
    if (rc < 0) return fail(gnutlsError("x509", rc));
    std::string pub(reinterpret_cast<char*>(x.data), x.size);
    gnutls_free(x.data);
    gnutls_free(y.data);
    if (curve != GNUTLS_ECC_CURVE_ED25519 || pub.size() != 32)
      return fail("tls: x509: malformed Ed25519 public key");
    info.keyAlgorithm = PublicKeyAlgorithm::Ed25519;
    info.ed25519Pub = std::move(pub);
  }

  char buf[256];
  size_t len = sizeof buf;
  // len goes in as the buffer size and comes back as the name's length. A name that is absent or
  // does not fit leaves commonName empty.
  if (gnutls_x509_crt_get_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &len) >= 0)
    info.commonName.assign(buf, len);

  unsigned char sbuf[32];
  size_t slen = sizeof sbuf;
  // Nine bytes hold a 64-bit value plus its leading zero byte. For 00 80 the loop gives 0, then 0
  // * 256 + 128 = 128. Longer serials, which other issuers may use, leave serial at 0.
  if (gnutls_x509_crt_get_serial(c, sbuf, &slen) >= 0 && slen <= 9)
    for (size_t i = 0; i < slen; i++) info.serial = (info.serial << 8) | sbuf[i];

  unsigned usage = 0, critical = 0;
  if (gnutls_x509_crt_get_key_usage(c, &usage, &critical) >= 0)
    info.digitalSignature = (usage & GNUTLS_KEY_DIGITAL_SIGNATURE) != 0;
  for (unsigned i = 0;; i++) {
    char oid[128];
    size_t olen = sizeof oid;
    // Asking for an index past the last purpose returns a negative code, which ends the loop.
    // Purposes other than the two known ones are skipped.
    if (gnutls_x509_crt_get_key_purpose_oid(c, i, oid, &olen, nullptr) < 0) break;
    std::string_view o(oid);
    if (o == GNUTLS_KP_TLS_WWW_CLIENT) info.extKeyUsage.push_back(ExtKeyUsage::ClientAuth);
    if (o == GNUTLS_KP_TLS_WWW_SERVER) info.extKeyUsage.push_back(ExtKeyUsage::ServerAuth);
  }

  info.notBefore = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_activation_time(c));
  info.notAfter = std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(c));
  return info;
}

}  // namespace qm::tls
