// STUN Binding (RFC 5389) over the shared UDP socket: the request a device
// sends to learn its public address, and the reading of the answer.
//
// A request is 20 bytes: type 0x0001, length 0, the magic cookie and a
// 12-byte transaction ID from the cryptographic random source. An answer is
// used only if it is a Binding Success Response (0x0101) of at least 20
// bytes with the cookie and a first byte below 64. Its attributes are walked
// in order (2-byte type, 2-byte length, value padded to 4 bytes; the walk
// stops when fewer than 4 bytes remain or an attribute overruns): the first
// XOR-MAPPED-ADDRESS (0x0020) that decodes wins at once, else the last
// MAPPED-ADDRESS (0x0001) that decodes.
//
// All functions are pure and thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/io/addr.h"

namespace qm {

inline constexpr uint32_t kSTUNCookie = 0x2112A442;
inline constexpr size_t kSTUNHeader = 20;

struct stunReq {
  std::string packet;  // 20 bytes
  std::string txn;     // its 12-byte transaction ID
};

stunReq stunRequest();

// At least 20 bytes, a first byte below 64 and the magic cookie at bytes 4-7.
bool isSTUN(std::string_view packet);

// The transaction ID (bytes 8-19) of a message that isSTUN.
inline std::string_view stunTxn(std::string_view packet) { return packet.substr(8, 12); }

// The mapped address of a Binding Success Response. Errors: "not a binding
// success", "short stun message" (the length field says more than arrived),
// "no mapped address".
Result<SockAddr> parseSTUNResponse(std::string_view packet);

// One address attribute value: byte 1 the family (1: IPv4, 2: IPv6), bytes
// 2-3 the port, then the address; at least 8 bytes, 20 for IPv6. With xored,
// the port is XORed with the cookie's top half and the address with key (the
// cookie followed by the transaction ID, 16 bytes).
std::optional<SockAddr> decodeAddr(std::string_view value, std::string_view key, bool xored);

}  // namespace qm
