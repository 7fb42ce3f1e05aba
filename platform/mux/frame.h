// The yamux frame header, version 0, as every yamux implementation speaks it.
//
// Every frame starts with 12 bytes, big-endian:
//   version (1) | type (1) | flags (2) | stream ID (4) | length (4)
// Data frames carry `length` payload bytes. Window Update frames carry a
// window delta in `length`; Ping frames an opaque value echoed back; Go Away
// frames an error code. Session frames (Ping, Go Away) use stream ID 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::mux {

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum class Type : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr uint16_t kFlagSYN = 1;
inline constexpr uint16_t kFlagACK = 2;
inline constexpr uint16_t kFlagFIN = 4;
inline constexpr uint16_t kFlagRST = 8;

enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

// The window every stream starts with, whichever side opened it.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  uint8_t version = kVersion;
  Type type = Type::Data;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
};

inline void encodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(h.streamID >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
}

// Decodes without validating; the session checks version and type.
inline Header decodeHeader(const uint8_t* in) {
  Header h;
  h.version = in[0];
  h.type = static_cast<Type>(in[1]);
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.streamID = uint32_t(in[4]) << 24 | uint32_t(in[5]) << 16 | uint32_t(in[6]) << 8 | in[7];
  h.length = uint32_t(in[8]) << 24 | uint32_t(in[9]) << 16 | uint32_t(in[10]) << 8 | in[11];
  return h;
}

}  // namespace qm::mux
