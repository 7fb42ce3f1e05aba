// A small HTTP server on the loopback interface, for a browser coming back
// to the program (sign-in redirects).
//
// One cpp-httplib server per listener: 127.0.0.1 at a port the system picks,
// and, when asked, ::1 at the same port. Every request, whatever its method
// and path, goes to the one handler. The request headers must arrive within
// headerTimeout; each connection carries one request, so close() is not
// held up by a browser keeping its connection open.
//
// Thread safety: the handler runs on the servers' worker threads, possibly
// several at once. close() may be called from any thread but a handler's;
// after it returns no handler runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qm::http {

struct LoopbackRequest {
  std::string method;
  std::string path;  // decoded, without the query
  // The query's fields in their order, form-decoded.
  std::vector<std::pair<std::string, std::string>> query;

  bool has(std::string_view key) const;
  // The first value of key; "" when absent.
  std::string param(std::string_view key) const;
};

struct LoopbackAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using LoopbackHandler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

class LoopbackServer {
public:
  // Listens on 127.0.0.1 at a free port (a failure is returned) and, with
  // alsoV6, on ::1 at the same port (a failure there is ignored).
  static Result<std::unique_ptr<LoopbackServer>> listen(bool alsoV6, LoopbackHandler handler,
                                                        Duration headerTimeout = std::chrono::seconds(10));
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Whether the ::1 listener is up.
  bool v6() const;
  // Stops every listener and waits for their threads; idempotent.
  void close();

  struct Impl;

private:
  LoopbackServer() = default;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// Splits a query string ("a=1&b=x+y") into form-decoded fields, in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);

}  // namespace qm::http
