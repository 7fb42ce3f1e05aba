/*
 * Puts nettle, libargon2 and getrandom behind string views and fixed-size arrays, and implements
 * base32, base64 and hex directly. Apart from Sha256Hasher, which gathers input between calls, the
 * functions depend on their arguments alone or on the kernel's random source. The decoders return
 * an Error at the first character or length they reject, never a partial result. Base32 and base64
 * decoding both shift each character's bits into an accumulator and take whole bytes from its
 * upper end.
 */
#include "platform/crypto/crypto.h"

#include <argon2.h>
#include <nettle/eddsa.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qm::crypto {

namespace {
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Hasher h;
  h.update(data);
  return h.finish();
}

Sha256Hasher::Sha256Hasher() { sha256_init(&ctx_); }
void Sha256Hasher::update(std::string_view data) { sha256_update(&ctx_, data.size(), u8(data)); }
void Sha256Hasher::update(const void* data, size_t n) {
  sha256_update(&ctx_, n, static_cast<const uint8_t*>(data));
}
// nettle's digest call also resets the context, so the hasher then starts a new message.
Sha256Digest Sha256Hasher::finish() {
  Sha256Digest d;
  sha256_digest(&ctx_, d.size(), d.data());
  return d;
}

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  hmac_sha256_ctx ctx;
  // A key of any length works: HMAC hashes one longer than 64 bytes and pads a shorter one with
  // zeros.
  hmac_sha256_set_key(&ctx, key.size(), u8(key));
  hmac_sha256_update(&ctx, message.size(), u8(message));
  Sha256Digest d;
  hmac_sha256_digest(&ctx, d.size(), d.data());
  return d;
}

// The time taken can reveal whether the lengths match, but not where the contents differ, because
// nettle_memeql_sec does not stop at the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return nettle_memeql_sec(a.data(), b.data(), a.size()) != 0;
}

// The private key is the 32-byte seed followed by the 32-byte public key computed from it.
// ed25519Sign() relies on this layout.
Ed25519Priv ed25519FromSeed(std::span<const uint8_t, 32> seed) {
  Ed25519Priv priv;
  std::memcpy(priv.data(), seed.data(), 32);
  ed25519_sha512_public_key(priv.data() + 32, seed.data());
  return priv;
}

Ed25519Sig ed25519Sign(const Ed25519Priv& priv, std::string_view message) {
  Ed25519Sig sig;
  // nettle takes the public half first, then the seed. Both must belong together, as they do in a
  // key from ed25519FromSeed().
  ed25519_sha512_sign(priv.data() + 32, priv.data(), message.size(), u8(message), sig.data());
  return sig;
}

bool ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig) {
  // nettle gets bare pointers and reads fixed sizes from them, so shorter input would be read past
  // its end.
  if (pub.size() != ED25519_KEY_SIZE || sig.size() != ED25519_SIGNATURE_SIZE) return false;
  return ed25519_sha512_verify(u8(pub), message.size(), u8(message), u8(sig)) != 0;
}

Result<std::string> argon2id(std::string_view password, std::string_view salt, uint32_t passes,
                             uint32_t memoryKiB, uint32_t lanes, uint32_t outLen) {
  std::string out(outLen, '\0');
  // The time cost comes before the memory cost here. The library checks the ranges itself, so a
  // salt under 8 bytes, for example, comes back as an error code.
  int rc = argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return fail(fmt::format("argon2id: {}", argon2_error_message(rc)));
  return out;
}

// --- base32 ----------------------------------------------------------------

namespace {
constexpr char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Letters of either case give 0 to 25 and the digits '2' to '7' give 26 to 31. Anything else gives
// -1, including '=', so padded text is rejected.
int b32Value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // At most 4 bits wait here before a byte is added, so 12 bits matter; older ones shift out of
    // the top harmlessly.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kB32[(acc >> bits) & 31]);
    }
  }
  // The last bits are filled up with zeros on the right, without padding characters: 0xff gives
  // 11111 and 11100, that is "74".
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  return out;
}

Result<std::string> base32Decode(std::string_view text) {
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6)
    return fail(fmt::format("illegal base32 data at input byte {}", text.size() - 1));
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int v = b32Value(text[i]);
    if (v < 0) return fail(fmt::format("illegal base32 data at input byte {}", i));
    acc = (acc << 5) | uint32_t(v);
    bits += 5;
    // Fewer than 8 bits at the end yield no byte: "74" holds 10 bits, one byte and 2 spare.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// --- base64 ----------------------------------------------------------------

namespace {
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(Base64 e) { return e == Base64::Url || e == Base64::RawUrl; }
bool isPadded(Base64 e) { return e == Base64::Std || e == Base64::Url; }

struct DecodeTable {
  int8_t v[256];
  explicit DecodeTable(const char* alphabet) {
    // Filling with 0xff bytes makes each int8_t entry -1, the mark for a character outside the
    // alphabet.
    std::memset(v, -1, sizeof v);
    for (int i = 0; i < 64; i++) v[uint8_t(alphabet[i])] = int8_t(i);
  }
};

std::unexpected<Error> b64Error(size_t at) {
  return fail(fmt::format("illegal base64 data at input byte {}", at));
}
}  // namespace

std::string base64Encode(std::string_view data, Base64 enc) {
  const char* a = isUrl(enc) ? kB64Url : kB64Std;
  const bool pad = isPadded(enc);
  std::string out;
  // This is the padded length; unpadded output is up to two characters shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = u8(data);
  size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  // One byte left gives two characters, the second holding its low 2 bits and four zeros: "M"
  // becomes "TQ==". Two bytes left give three characters: "Ma" becomes "TWE=".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text, Base64 enc) {
  // Built on the first call, which C++ makes thread safe for local statics, and only read
  // afterwards.
  static const DecodeTable stdTable(kB64Std), urlTable(kB64Url);
  const DecodeTable& t = isUrl(enc) ? urlTable : stdTable;
  const bool padded = isPadded(enc);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int q = 0;  // characters in the current group of four
  size_t i = 0;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (c == '=') break;
    int v = t.v[uint8_t(c)];
    if (v < 0) return b64Error(i);
    acc = (acc << 6) | uint32_t(v);
    if (++q == 4) {
      // The cast to char keeps the low 8 bits, so no mask is needed.
      out.push_back(char(acc >> 16));
      out.push_back(char(acc >> 8));
      out.push_back(char(acc));
      acc = 0;
      q = 0;
    }
  }
  if (i < text.size()) {  // stopped at '='
    // Padding needs a padded variant and a group with at least two characters, so "TWFu=" fails at
    // byte 4.
    if (!padded || q < 2) return b64Error(i);
    size_t need = size_t(4 - q);
    for (size_t k = 0; k < need; k++)
      if (i + k >= text.size() || text[i + k] != '=') return b64Error(std::min(i + k, text.size()));
    // Nothing may follow the padding: "TQ==TQ==" fails at byte 4.
    if (i + need != text.size()) return b64Error(i + need);
  } else if (q == 1) {
    // A lone character carries 6 bits, too few for a byte.
    return b64Error(text.size() - 1);
  } else if (q != 0 && padded) {
    // A padded variant insists on its '=': "TQ" alone fails at byte 2, the end of the text.
    return b64Error(text.size());
  }
  // Two characters hold 12 bits, one byte and 4 spare: "TQ" gives 0x4d0, and the shift by 4 leaves
  // 0x4d. Three hold 18 bits, two bytes and 2 spare.
  if (q == 2) {
    out.push_back(char(acc >> 4));
  } else if (q == 3) {
    out.push_back(char(acc >> 10));
    out.push_back(char(acc >> 2));
  }
  return out;
}

// --- hex -------------------------------------------------------------------

std::string hexEncode(std::string_view data) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    // Unsigned, since a negative char would give a negative index below.
    auto c = uint8_t(data[i]);
    out[2 * i] = d[c >> 4];
    out[2 * i + 1] = d[c & 15];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return fail("odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
    // The error names the first bad digit of the pair: "0g" reports byte 1.
    if (hi < 0 || lo < 0)
      return fail(fmt::format("invalid hex byte at input byte {}", hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = char(hi << 4 | lo);
  }
  return out;
}

// --- randomness ------------------------------------------------------------

void randomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // runs until the buffer is full.
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // There is no way to report failure to the caller, so the process ends rather than go on
      // with a buffer that is not fully random.
      std::abort();
    }
    p += r;
    n -= size_t(r);
  }
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  randomBytes(s.data(), n);
  return s;
}

}  // namespace qm::crypto
