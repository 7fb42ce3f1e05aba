// Cryptographic primitives: SHA-256, HMAC-SHA-256, Ed25519, Argon2id,
// base32/base64/hex, and the system's secure random source.
//
// Byte strings are std::string (binary safe) or fixed std::array; inputs are
// taken as std::string_view, so both convert with bytesView(). Every function
// is stateless and thread safe; Sha256Hasher is a value owned by one thread.
// Backed by Nettle (hashes, Ed25519), libargon2 and getrandom(2).
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qm::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Pub = std::array<uint8_t, 32>;
// RFC 8032 expanded form as stored: the 32-byte seed, then the public key.
using Ed25519Priv = std::array<uint8_t, 64>;
using Ed25519Sig = std::array<uint8_t, 64>;

inline std::string_view bytesView(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::string bytesString(std::span<const uint8_t> b) { return std::string(bytesView(b)); }

// --- hashing ---------------------------------------------------------------

Sha256Digest sha256(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (downloads, files).
class Sha256Hasher {
public:
  Sha256Hasher();
  void update(std::string_view data);
  void update(const void* data, size_t n);
  // Gives the digest and resets the hasher.
  Sha256Digest finish();

private:
  sha256_ctx ctx_;
};

Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// Compares in time independent of where the inputs differ (MACs, verifiers).
bool constantTimeEqual(std::string_view a, std::string_view b);

// --- Ed25519 (RFC 8032, pure: no pre-hash, no context) --------------------

Ed25519Priv ed25519FromSeed(std::span<const uint8_t, 32> seed);
inline Ed25519Pub ed25519Public(const Ed25519Priv& priv) {
  Ed25519Pub p;
  std::copy(priv.begin() + 32, priv.end(), p.begin());
  return p;
}
// Signs with the seed half of priv and the public half as stored.
Ed25519Sig ed25519Sign(const Ed25519Priv& priv, std::string_view message);
// False for a signature or key of the wrong length as well as a bad one.
bool ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig);

// --- Argon2id (RFC 9106, version 0x13, no secret, no associated data) -----

Result<std::string> argon2id(std::string_view password, std::string_view salt, uint32_t passes,
                             uint32_t memoryKiB, uint32_t lanes, uint32_t outLen);

// --- encodings -------------------------------------------------------------

// RFC 4648 base32 alphabet in lower case, no padding.
std::string base32Encode(std::string_view data);
// Accepts either case; rejects padding and characters outside the alphabet.
Result<std::string> base32Decode(std::string_view text);

enum class Base64 {
  Std,     // standard alphabet, padded
  RawStd,  // standard alphabet, no padding
  Url,     // URL-safe alphabet, padded
  RawUrl,  // URL-safe alphabet, no padding
};
std::string base64Encode(std::string_view data, Base64 enc = Base64::Std);
// Strict: the padding must be exactly as the variant says. Errors read
// "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text, Base64 enc = Base64::Std);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view data);
Result<std::string> hexDecode(std::string_view text);

// --- randomness ------------------------------------------------------------

// Fills buf from the kernel's cryptographic random source (getrandom). A
// failing source aborts the process: nothing may run on predictable keys.
void randomBytes(void* buf, size_t n);
std::string randomBytes(size_t n);

}  // namespace qm::crypto
