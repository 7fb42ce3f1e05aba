// WebSocket framing that both ends of this system write: the device's client
// and the service's relay rooms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::http {

enum : uint8_t { kWsCont = 0, kWsText = 1, kWsBinary = 2, kWsClose = 8, kWsPing = 9, kWsPong = 10 };

// The longest header: 2 bytes, 8 of length, 4 of masking key.
inline constexpr size_t kWsMaxHeader = 14;

// Writes a frame header for a payload of len bytes, the length in its
// shortest form, with the masking key when key is given; returns its size.
size_t wsHeader(char* out, bool fin, uint8_t opcode, uint64_t len, const uint8_t* key = nullptr);

// dst = src XOR the masking key, starting at key byte `phase`; dst may be src.
void wsMask(char* dst, const char* src, size_t n, const uint8_t key[4], unsigned phase = 0);

}  // namespace qm::http
