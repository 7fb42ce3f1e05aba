// X.509 certificates and private keys for the TLS layer (GnuTLS).
//
// PrivateKey owns a key of any algorithm the TLS layer can present; Ed25519
// keys come from our own 64-byte form, others are generated (tests use them
// to act as foreign peers). createCertificate builds a v3 certificate from a
// template, self-signed or signed by an issuer. parseCertificate reads what a
// peer presented. All functions are thread safe; a PrivateKey is immutable
// after creation and may be shared read-only.
#pragma once

#include <gnutls/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/crypto.h"

namespace qm::tls {

using SystemTime = std::chrono::system_clock::time_point;

enum class KeyAlgorithm { Ed25519, EcdsaP256, Rsa2048 };

class PrivateKey {
public:
  static Result<PrivateKey> fromEd25519(const crypto::Ed25519Priv& priv);
  // A fresh key from the system's random source.
  static Result<PrivateKey> generate(KeyAlgorithm alg);

  gnutls_x509_privkey_t native() const { return key_.get(); }

private:
  explicit PrivateKey(gnutls_x509_privkey_t k);
  std::shared_ptr<gnutls_x509_privkey_int> key_;
};

enum class ExtKeyUsage { ClientAuth, ServerAuth };

struct CertTemplate {
  uint64_t serial = 1;
  std::string commonName;  // the only subject attribute
  SystemTime notBefore;
  SystemTime notAfter;
  bool digitalSignature = true;  // key usage
  bool isCA = false;             // adds basic constraints CA:true and cert signing
  std::vector<ExtKeyUsage> extKeyUsage;  // in this order
};

// Builds a DER certificate for subjectKey. With an empty issuerDer it is
// self-signed (issuer = subject, signed by subjectKey); otherwise the issuer's
// name comes from issuerDer and issuerKey signs.
Result<std::string> createCertificate(const CertTemplate& t, const PrivateKey& subjectKey,
                                      const PrivateKey& issuerKey, std::string_view issuerDer = {});
inline Result<std::string> createSelfSigned(const CertTemplate& t, const PrivateKey& key) {
  return createCertificate(t, key, key);
}

enum class PublicKeyAlgorithm { Ed25519, Other };

struct CertInfo {
  PublicKeyAlgorithm keyAlgorithm = PublicKeyAlgorithm::Other;
  std::string ed25519Pub;  // the 32 raw key bytes when keyAlgorithm is Ed25519
  std::string commonName;
  uint64_t serial = 0;
  SystemTime notBefore, notAfter;
  bool digitalSignature = false;
  std::vector<ExtKeyUsage> extKeyUsage;  // the known purposes, in certificate order
};

// Parses one DER certificate. Errors carry the parser's own message.
Result<CertInfo> parseCertificate(std::string_view der);

// "tls: <GnuTLS message>" for a GnuTLS error code.
Error gnutlsError(std::string_view what, int code, ErrorKind kind = ErrorKind::Other);

}  // namespace qm::tls
