/*
 * Builds WebSocket frame headers and XORs payloads with the 4-byte key, in caller-supplied buffers
 * and without state between calls.
 */
#include "platform/http/wsframe.h"

#include <cstring>

namespace qm::http {

// Returns the header size; out needs room for up to 14 bytes (2, 8 of length, 4 of key), which is
// not checked. A null key leaves the mask bit clear.
size_t wsHeader(char* out, bool fin, uint8_t opcode, uint64_t len, const uint8_t* key) {
  auto* u = reinterpret_cast<uint8_t*>(out);
  uint8_t masked = key ? 0x80 : 0;
  u[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | opcode);
  size_t at = 2;
  if (len < 126) {
    u[1] = masked | static_cast<uint8_t>(len);
  } else if (len <= 0xffff) {
    // Length goes out big-endian: 300 gives 126, 0x01, 0x2c.
    u[1] = masked | 126;
    u[2] = static_cast<uint8_t>(len >> 8);
    u[3] = static_cast<uint8_t>(len);
    at = 4;
  } else {
    u[1] = masked | 127;
    for (int i = 0; i < 8; ++i) u[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    at = 10;
  }
  if (!key) return at;
  std::memcpy(out + at, key, 4);
  return at + 4;
}

void wsMask(char* dst, const char* src, size_t n, const uint8_t key[4], unsigned phase) {
  // Rotates the key so a payload can be masked in pieces: phase 5 starts at key[1].
  const uint8_t k[4] = {key[phase & 3], key[(phase + 1) & 3], key[(phase + 2) & 3], key[(phase + 3) & 3]};
  // Sixteen bytes at a time: a byte loop is several times slower, and every
  // byte a relay carries is masked once and unmasked once.
  typedef uint8_t V __attribute__((vector_size(16)));
  V kv;
  for (int j = 0; j < 16; ++j) kv[j] = k[j & 3];
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V a, b, c, d;
    // memcpy permits unaligned buffers; loading before storing lets dst equal src.
    std::memcpy(&a, src + i, 16);
    std::memcpy(&b, src + i + 16, 16);
    std::memcpy(&c, src + i + 32, 16);
    std::memcpy(&d, src + i + 48, 16);
    a ^= kv;
    b ^= kv;
    c ^= kv;
    d ^= kv;
    std::memcpy(dst + i, &a, 16);
    std::memcpy(dst + i + 16, &b, 16);
    std::memcpy(dst + i + 32, &c, 16);
    std::memcpy(dst + i + 48, &d, 16);
  }
  for (; i + 16 <= n; i += 16) {
    V a;
    std::memcpy(&a, src + i, 16);
    a ^= kv;
    std::memcpy(dst + i, &a, 16);
  }
  // i starts as a multiple of 16, so the key stays in step.
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ k[i & 3]);
}

}  // namespace qm::http
