// Accepting connections: HTTP/1.1 with keep-alive, WebSocket upgrades to the
// session and relay endpoints, each over plain TCP or TLS.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "service/service.h"

namespace boost::asio::ssl {
class context;
}

namespace qm::svc {

// Accepts until the acceptor is closed. Each connection is a coroutine on a
// strand of its own. tls: serve HTTPS/WSS with it; null for plain HTTP.
Task<void> acceptLoop(Service& s, asio::ip::tcp::acceptor& acceptor, asio::ssl::context* tls);

// The address a request comes from: the socket's peer, or the last
// X-Forwarded-For entry when that peer is a trusted proxy.
std::string clientIp(const std::vector<std::string>& trusted, const std::string& peer, std::string_view forwarded);

}  // namespace qm::svc
