// Fuzz target for STUN answers: the input is one received datagram.
//
// An answer that parses must be a Binding Success Response with the cookie
// whose length field fits the datagram, and its address must be IPv4 or
// IPv6. Put back into a fresh response under the input's transaction ID, as
// XOR-MAPPED-ADDRESS or as MAPPED-ADDRESS, it must parse to the same address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/connect/stun.h"
#include "core/connect/link.h"
#include "fuzz/support.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "stun_fuzz: %s\n", what);
  std::abort();
}

std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string answer(std::string_view txn, const SockAddr& a, bool xored) {
  std::string key = std::string("\x21\x12\xa4\x42", 4) + std::string(txn);
  IP ip = *addrIP(a);
  std::string v = std::string(1, 0) + std::string(1, ip.size() == 4 ? 1 : 2) + u16(xored ? a.port() ^ 0x2112 : a.port());
  for (size_t i = 0; i < ip.size(); i++) v.push_back(static_cast<char>(ip[i] ^ (xored ? static_cast<uint8_t>(key[i]) : 0)));
  std::string attrs = u16(xored ? 0x0020 : 0x0001) + u16(static_cast<unsigned>(v.size())) + v;
  return u16(0x0101) + u16(static_cast<unsigned>(attrs.size())) + key + attrs;
}

void check(std::string_view p) {
  auto r = parseSTUNResponse(p);
  if (!r) {
    const auto& m = r.error().message();
    if (m != "not a binding success" && m != "short stun message" && m != "no mapped address")
      broken("an unexpected error text");
    return;
  }
  if (!isSTUN(p) || p[0] != 0x01 || p[1] != 0x01) broken("a message that is not a binding success parsed");
  size_t len = static_cast<uint8_t>(p[2]) << 8 | static_cast<uint8_t>(p[3]);
  if (20 + len > p.size()) broken("a short message parsed");
  if (r->family() != AF_INET && r->family() != AF_INET6) broken("an address of another family");
  for (bool xored : {true, false}) {
    auto back = parseSTUNResponse(answer(stunTxn(p), *r, xored));
    if (!back || back->str() != r->str()) broken("an address does not survive its encoding");
  }
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  qm::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
