/*
 * Builds STUN binding requests and turns the answers into socket addresses. parseSTUNResponse
 * checks the header through isSTUN, then hands each address attribute to decodeAddr. Transaction
 * IDs are not compared here, so the caller has to match an answer to its request with stunTxn.
 * Integers are handled byte by byte in network order, so host byte order and alignment do not
 * matter.
 */
#include "core/connect/stun.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/crypto/crypto.h"

namespace qm {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

// Does no bounds check: the caller must know that p holds at least at + 2 bytes.
uint16_t be16(std::string_view p, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[at]) << 8 | static_cast<uint8_t>(p[at + 1]));
}

uint32_t be32(std::string_view p, size_t at) {
  return static_cast<uint32_t>(be16(p, at)) << 16 | be16(p, at + 2);
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

}  // namespace

stunReq stunRequest() {
  stunReq r;
  r.txn = crypto::randomBytes(12);
  put16(r.packet, kBindingRequest);
  put16(r.packet, 0);
  put16(r.packet, kSTUNCookie >> 16);
  put16(r.packet, kSTUNCookie & 0xffff);
  r.packet += r.txn;
  return r;
}

bool isSTUN(std::string_view p) {
  // The size test has to come first, as it keeps the reads of bytes 0 and 4-7 inside the packet.
  return p.size() >= kSTUNHeader && static_cast<uint8_t>(p[0]) < 64 && be32(p, 4) == kSTUNCookie;
}

std::optional<SockAddr> decodeAddr(std::string_view v, std::string_view key, bool xored) {
  if (v.size() < 8) return std::nullopt;
  uint8_t fam = static_cast<uint8_t>(v[1]);
  uint16_t port = be16(v, 2);
  if (xored) port ^= static_cast<uint16_t>(kSTUNCookie >> 16);
  size_t n;
  if (fam == 1) {
    n = 4;
  } else if (fam == 2) {
    if (v.size() < 20) return std::nullopt;
    n = 16;
  } else {
    return std::nullopt;
  }
  if (xored && key.size() < n) return std::nullopt;
  uint8_t ip[16];
  // IPv4 uses just the first 4 bytes of key, the cookie, while IPv6 uses all 16.
  for (size_t i = 0; i < n; i++) ip[i] = static_cast<uint8_t>(v[4 + i]) ^ (xored ? static_cast<uint8_t>(key[i]) : 0);
  SockAddr a;
  if (n == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip, 4);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ip, 16);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

Result<SockAddr> parseSTUNResponse(std::string_view p) {
  if (!isSTUN(p) || be16(p, 0) != kBindingSuccess) return fail("not a binding success", ErrorKind::InvalidInput);
  size_t len = be16(p, 2);
  if (kSTUNHeader + len > p.size()) return fail("short stun message", ErrorKind::InvalidInput);
  std::string_view key = p.substr(4, 16);
  std::string_view attrs = p.substr(kSTUNHeader, len);
  std::optional<SockAddr> mapped;
  while (attrs.size() >= 4) {
    uint16_t type = be16(attrs, 0);
    size_t alen = be16(attrs, 2);
    if (4 + alen > attrs.size()) break;
    std::string_view value = attrs.substr(4, alen);
    if (type == kXorMappedAddress) {
      if (auto a = decodeAddr(value, key, true)) return *a;
    } else if (type == kMappedAddress) {
      // A value that does not decode leaves an earlier mapped address in place.
      if (auto a = decodeAddr(value, key, false)) mapped = a;
    }
    // The length field leaves out the padding, so it is rounded up here: alen 5 gives a step of 4
    // + 8 = 12. A last attribute without its padding ends the walk, but only after its value was
    // used.
    size_t step = 4 + ((alen + 3) & ~size_t{3});
    if (step > attrs.size()) break;
    attrs.remove_prefix(step);
  }
  if (mapped) return *mapped;
  return fail("no mapped address", ErrorKind::InvalidInput);
}

}  // namespace qm
