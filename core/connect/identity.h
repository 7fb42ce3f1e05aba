// The device identity: one long-lived Ed25519 key pair, the device ID derived
// from it, and the self-signed certificate shown in every TLS handshake.
//
// An Identity is immutable once built; any thread may use it without a lock.
// TLSConfig gives a fresh configuration per handshake whose peer check
// accepts exactly one Ed25519 certificate of a trusted device other than this
// one (dates and chains are never judged).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/crypto/crypto.h"
#include "platform/tls/tls.h"

namespace qm {

// Application protocol and server name of every peer link.
inline constexpr std::string_view kLinkALPN = "qmp/1";
inline constexpr std::string_view kLinkServerName = "qmp";

// (device ID, Ed25519 public key) -> may this device link with us.
using TrustFunc = std::function<bool(const std::string& deviceID, const crypto::Ed25519Pub& pub)>;

struct Identity {
  crypto::Ed25519Priv Priv;  // seed, then public key
  crypto::Ed25519Pub Pub;
  std::string ID;
  // The one self-signed certificate with Priv as its key, loaded for GnuTLS
  // (shared by TLS over streams and by QUIC).
  std::shared_ptr<const tls::Credentials> cert;

  const std::string& certDER() const { return cert->chain().front(); }

  // Pure Ed25519 (no pre-hash, no context).
  crypto::Ed25519Sig Sign(std::string_view message) const;

  // The configuration for one handshake: this certificate and the peer check.
  // expect: the device ID to reach, empty to accept any trusted device.
  // trust may be empty, which refuses every peer. Callers add the ALPN list,
  // the server name and, when accepting, the client-certificate demand.
  tls::Config TLSConfig(const std::string& expect, TrustFunc trust) const;
};

// "device.key" in dataDir.
std::string keyPath(const std::string& dataDir);

// Reads the key from dataDir, creating dataDir and the key the first time.
Result<Identity> LoadIdentity(const std::string& dataDir);
// Builds an identity from a 64-byte private key; fails only when the
// certificate cannot be made.
Result<Identity> NewIdentity(const crypto::Ed25519Priv& priv);

// First 10 bytes of SHA-256 over the key, base32 lower case, no padding.
std::string DeviceIDFromPub(std::span<const uint8_t> pub);
// Unpadded base64url of exactly 32 bytes, else "bad public key".
Result<crypto::Ed25519Pub> ParsePub(std::string_view text);
std::string PubString(const crypto::Ed25519Pub& pub);

// The key-file encoding: "plain1:" + padded standard base64 of the seed.
std::string protectKey(std::span<const uint8_t> seed);
Result<std::string> unprotectKey(std::string_view data);

// The peer's device ID from a finished handshake.
Result<std::string> peerFromState(const tls::ConnectionState& state);

}  // namespace qm
