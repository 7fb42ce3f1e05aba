// Fuzz target for the router's answers: the input is one datagram from the
// gateway's port 5351, read as a PCP MAP reply (against its own nonce and
// another), a NAT-PMP address reply and a NAT-PMP mapping reply (UDP, TCP).
//
// Only the documented error texts may come out. A grant must meet every
// condition of its format, and a reply rebuilt from the grant must parse to
// the same grant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/connect/portmap.h"
#include "fuzz/support.h"

namespace qm {
namespace {

// Aborting makes libFuzzer keep the input that led here as a crash, so a failed check can be
// replayed.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "portmap_fuzz: %s\n", what);
  std::abort();
}

// The cast keeps bytes of 0x80 and up positive where char is signed; without it 0x81 would widen
// to a huge unsigned value. Nothing here checks the index, so callers test the length first.
unsigned b(std::string_view p, size_t i) { return static_cast<uint8_t>(p[i]); }
// High byte first, as in network order: 0x14 0xE7 reads as 5351.
unsigned u16(std::string_view p, size_t i) { return b(p, i) << 8 | b(p, i + 1); }
uint32_t u32(std::string_view p, size_t i) { return static_cast<uint32_t>(u16(p, i)) << 16 | u16(p, i + 2); }
// The inverse of u16 and u32: the low n bytes of v, highest first, so be(5351, 2) gives 0x14 0xE7.
std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// True when m is the prefix followed by a plain decimal number from 1 to max. With max 255, "pcp:
// result 7" passes, while 0, 07 and 256 fail. The limit of five digits also keeps std::stoul from
// throwing on a long number.
bool resultText(const std::string& m, const char* prefix, unsigned max) {
  if (m.rfind(prefix, 0) != 0) return false;
  std::string n = m.substr(std::string(prefix).size());
  if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos || n[0] == '0') return false;
  unsigned v = static_cast<unsigned>(std::stoul(n));
  return v >= 1 && v <= max;
}

void checkPCP(std::string_view p, std::string_view nonce) {
  auto g = parsePCPReply(p, nonce);
  if (!g) {
    const auto& m = g.error().message();
    if (m != "pcp: not supported" && m != "pcp: nonce mismatch" && m != "pcp: bad reply" &&
        !resultText(m, "pcp: result ", 255))
      broken("an unexpected PCP error text");
    return;
  }
  // The size test must stay first: the short circuit keeps the byte reads here, and the offsets
  // used below, inside the datagram.
  if (p.size() < 60 || b(p, 0) != 2 || b(p, 1) != 0x81 || b(p, 3) != 0) broken("a PCP reply that is no grant parsed");
  if (p.substr(24, 12) != nonce) broken("a PCP grant under another nonce");
  if (g->extPort == 0 || static_cast<unsigned>(g->extPort) != u16(p, 42) || g->lifetime != u32(p, 4))
    broken("a PCP grant's port or lifetime is not the reply's");
  if (g->extIP.size() != 16 || std::string_view(reinterpret_cast<const char*>(g->extIP.data()), 16) != p.substr(44, 16))
    broken("a PCP grant's address is not the reply's");
  // Only the fields a grant carries, the nonce and the fixed header bytes are filled in; the rest
  // stays zero, including the result in byte 3. A parser that took anything else into account
  // could fail the comparison below.
  std::string again(60, '\0');
  again[0] = 2;
  again[1] = static_cast<char>(0x81);
  again.replace(4, 4, be(g->lifetime, 4));
  again.replace(24, 12, nonce);
  again.replace(42, 2, be(g->extPort, 2));
  again.replace(44, 16, std::string(g->extIP.begin(), g->extIP.end()));
  auto back = parsePCPReply(again, nonce);
  if (!back || back->extPort != g->extPort || back->lifetime != g->lifetime || back->extIP != g->extIP)
    broken("a PCP grant does not survive its encoding");
}

void checkNATPMP(std::string_view p) {
  auto a = parseNATPMPAddress(p);
  if (!a) {
    if (a.error().message() != "nat-pmp: not supported") broken("an unexpected NAT-PMP address error text");
  } else if (p.size() < 12 || b(p, 0) != 0 || b(p, 1) != 128 || u16(p, 2) != 0 || a->size() != 4 ||
             std::string_view(reinterpret_cast<const char*>(a->data()), 4) != p.substr(8, 4)) {
    broken("a NAT-PMP address reply that is not one parsed");
  }
  // Byte 1 must be 128 + op, so one datagram can be a grant for at most one of the two. A refusal
  // for the first must not end the loop.
  for (int op : {1, 2}) {
    auto g = parseNATPMPMap(p, op);
    if (!g) {
      const auto& m = g.error().message();
      if (m != "nat-pmp: bad reply" && !resultText(m, "nat-pmp: result ", 65535))
        broken("an unexpected NAT-PMP mapping error text");
      continue;
    }
    if (p.size() < 16 || static_cast<int>(b(p, 1)) != 128 + op || u16(p, 2) != 0) broken("a NAT-PMP non-grant parsed");
    if (g->extPort == 0 || static_cast<unsigned>(g->extPort) != u16(p, 10) || g->lifetime != u32(p, 12))
      broken("a NAT-PMP grant's port or lifetime is not the reply's");
    // The pieces add up to 16 bytes, which puts the port at offset 10 and the lifetime at 12,
    // where the checks above read them.
    std::string again = std::string(1, 0) + std::string(1, static_cast<char>(128 + op)) + be(0, 6) + be(0, 2) +
                        be(g->extPort, 2) + be(g->lifetime, 4);
    auto back = parseNATPMPMap(again, op);
    if (!back || back->extPort != g->extPort || back->lifetime != g->lifetime)
      broken("a NAT-PMP grant does not survive its encoding");
  }
}

void check(std::string_view p) {
  static const std::string other = "fuzz-nonce12";
  // Passing the datagram's own nonce gets past the nonce comparison, so inputs can reach the grant
  // checks without guessing twelve bytes. The slice needs 36 bytes; shorter inputs are still
  // parsed by the next call.
  if (p.size() >= 36) checkPCP(p, p.substr(24, 12));
  checkPCP(p, other);
  checkNATPMP(p);
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  qm::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
