/*
 * Turns the kernel's interface list into plain byte vectors, and holds the helpers that reduce
 * such addresses to IPv4 and print them. interfaceAddrs reads IP and mask through the same
 * family-aware copy, so both come out as 4 or 16 bytes in network order. Nothing is cached, and a
 * failed read gives an error instead of an empty list.
 */
#include "core/connect/hostaddrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace qm {

namespace {

std::vector<uint8_t> sockBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

Result<std::vector<IPNet>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(errnoError("getifaddrs"));
  std::vector<IPNet> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!(a->ifa_flags & IFF_UP) || !a->ifa_addr) continue;
    IPNet n;
    // Entries of other families, such as the link-layer ones Linux lists, give no bytes and are
    // skipped.
    n.IP = sockBytes(a->ifa_addr);
    if (n.IP.empty()) continue;
    n.Mask = sockBytes(a->ifa_netmask);
    // A missing mask is a host route: all bits set.
    if (n.Mask.size() != n.IP.size()) n.Mask.assign(n.IP.size(), 0xff);
    n.Iface = a->ifa_name ? a->ifa_name : "";
    out.push_back(std::move(n));
  }
  freeifaddrs(list);
  return out;
}

std::vector<uint8_t> ipv4Bytes(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), mapped, 12) == 0) return {ip.begin() + 12, ip.end()};
  return {};
}

std::string ipString(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf) ? buf : "";
  if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) ? buf : "";
  return "";
}

}  // namespace qm
