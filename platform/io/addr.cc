#include "platform/io/addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace qm {

bool splitHostPort(const std::string& hp, std::string* host, uint16_t* port) {
  std::string h, p;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    // A bracketed host needs "]:" after it. For "[::1]:443" close is 4, so the host is the 3
    // characters from index 1 and the port text starts at index 6.
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    h = hp.substr(1, close - 1);
    p = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) return false;
    h = hp.substr(0, colon);
    // An IPv6 host without brackets is refused, since in "::1:80" the last colon could belong to
    // the address or to the port.
    if (h.find(':') != std::string::npos) return false;
    p = hp.substr(colon + 1);
  }
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The whole port text must be digits: "80x" stops early and 70000 exceeds the range. The outputs
  // are written only after this check, so a failed call leaves them untouched.
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v > 65535) return false;
  *host = h;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<SockAddr> SockAddr::fromIPPort(const std::string& ip, uint16_t port) {
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  std::string bare = ip;
  auto pct = bare.find('%');
  uint32_t scope = 0;
  if (pct != std::string::npos) {
    // The part after '%' names the interface of a scoped address; inet_pton does not accept it, so
    // it is cut off and passed on as an index.
    scope = if_nametoindex(bare.substr(pct + 1).c_str());
    bare = bare.substr(0, pct);
  }
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_scope_id = scope;
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::optional<SockAddr> SockAddr::parse(const std::string& hostport) {
  std::string h;
  uint16_t p;
  if (!splitHostPort(hostport, &h, &p)) return std::nullopt;
  return fromIPPort(h, p);
}

SockAddr SockAddr::fromSockaddr(const sockaddr* sa, socklen_t len) {
  SockAddr a;
  // Clamps the length so the copy cannot run past the storage.
  if (len > sizeof(a.ss)) len = sizeof(a.ss);
  std::memcpy(&a.ss, sa, len);
  a.len = len;
  return a;
}

std::string SockAddr::ip() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return buf;
  }
  return "";
}

uint16_t SockAddr::port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string SockAddr::str() const { return joinHostPort(ip(), port()); }

}  // namespace qm
