// Socket addresses: parse and format "ip:port" / "[v6]:port".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace qm {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  static std::optional<SockAddr> fromIPPort(const std::string& ip, uint16_t port);
  // "1.2.3.4:5", "[::1]:5"; no DNS.
  static std::optional<SockAddr> parse(const std::string& hostport);
  static SockAddr fromSockaddr(const sockaddr* sa, socklen_t len);

  int family() const { return ss.ss_family; }
  std::string ip() const;  // textual IP, IPv4-mapped IPv6 shown as IPv4
  uint16_t port() const;
  std::string str() const;  // "ip:port" or "[ip]:port"
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// Splits "host:port" / "[v6]:port"; false if malformed.
bool splitHostPort(const std::string& hostport, std::string* host, uint16_t* port);
std::string joinHostPort(const std::string& host, uint16_t port);

}  // namespace qm
