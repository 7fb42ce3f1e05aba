// The addresses of this host's network interfaces.
//
// Used by LAN discovery (broadcast targets), NAT discovery and the
// connector's network fingerprint. Thread safe; each call reads the
// interface table anew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace qm {

// One interface address: IP and mask as raw bytes, 4 bytes for IPv4 and 16
// for IPv6 (the mask has the IP's length).
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
  std::string Iface;  // the interface's name, for logs

  bool operator==(const IPNet&) const = default;
};

// The addresses of every interface that is up, loopback included, in the
// order the kernel lists them.
Result<std::vector<IPNet>> interfaceAddrs();

// The 4 bytes of an IPv4 address given as 4 bytes or in the IPv4-mapped
// IPv6 form; empty for anything else.
std::vector<uint8_t> ipv4Bytes(const std::vector<uint8_t>& ip);

// Dotted-quad or RFC 5952 text of a 4- or 16-byte address; empty otherwise.
std::string ipString(const std::vector<uint8_t>& ip);

}  // namespace qm
