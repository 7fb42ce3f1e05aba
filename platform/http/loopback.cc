/*
 * Serves each request through one callback, from one or two httplib servers that share an Impl.
 * listen() binds IPv4 first to learn the port, tries the same port on IPv6, then starts one task
 * per server and waits until all are running. Requests are answered in the pre-routing hook, which
 * turns the raw query into fields with parseQuery. close() stops the servers and joins their
 * tasks.
 */
#include "platform/http/loopback.h"

#include <httplib.h>

#include <thread>

#include "platform/base/spawn.h"
#include "platform/http/http.h"

namespace qm::http {

// Splits before decoding, so an escaped "&" or "=" stays inside its field. "a=b=c&&flag" gives a
// with "b=c" and flag with an empty value; the empty part between the ampersands is skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace_back(formDecode(part.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : formDecode(part.substr(eq + 1)));
  }
  return out;
}

bool LoopbackRequest::has(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return true;
  return false;
}

// An empty result also stands for a key present without a value; has() tells the two apart.
std::string LoopbackRequest::param(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

struct LoopbackServer::Impl {
  LoopbackHandler handler;
  std::vector<std::unique_ptr<httplib::Server>> servers;  // constant after listen
  TaskGroup tasks;
  std::mutex mu;
  bool closed = false;  // guarded by mu

  std::unique_ptr<httplib::Server> make(Duration headerTimeout) {
    auto s = std::make_unique<httplib::Server>();
    // No SO_REUSEPORT (httplib's default): nobody else may bind our port and
    // take the browser's return.
    s->set_socket_options([](int) {});
    s->set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(headerTimeout));
    s->set_keep_alive_max_count(1);
    s->set_payload_max_length(64 * 1024);
    // The hook captures this, so the Impl must stay at its address and outlive its servers'
    // threads. It runs the handler without taking mu, so handlers can overlap.
    s->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      LoopbackRequest r;
      r.method = req.method;
      r.path = req.path;
      auto q = req.target.find('?');
      // Uses the undecoded target, so that parseQuery does the only decoding.
      if (q != std::string::npos) r.query = parseQuery(std::string_view(req.target).substr(q + 1));
      LoopbackAnswer a = handler(r);
      res.status = a.status;
      res.set_header("Cache-Control", "no-store");
      res.set_content(a.body, a.contentType.c_str());
      return httplib::Server::HandlerResponse::Handled;
    });
    return s;
  }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::listen(bool alsoV6, LoopbackHandler handler,
                                                               Duration headerTimeout) {
  std::unique_ptr<LoopbackServer> out(new LoopbackServer());
  out->impl_ = std::make_unique<Impl>();
  auto& im = *out->impl_;
  im.handler = std::move(handler);
  auto v4 = im.make(headerTimeout);
  int port = v4->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("listen tcp 127.0.0.1:0: cannot bind a loopback port", ErrorKind::Conn);
  out->port_ = port;
  im.servers.push_back(std::move(v4));
  if (alsoV6) {
    auto v6 = im.make(headerTimeout);
    // On failure the unbound server is dropped here, and v6() reads the outcome from the number of
    // servers.
    if (v6->bind_to_port("::1", port)) im.servers.push_back(std::move(v6));
  }
  for (size_t i = 0; i < im.servers.size(); ++i) {
    // The task keeps a bare pointer; it stays valid because the server is owned by the vector,
    // which no longer changes.
    httplib::Server* s = im.servers[i].get();
    if (!im.tasks.spawn(i == 0 ? "loopback-v4" : "loopback-v6", [s] { s->listen_after_bind(); }))
      return fail("cannot start the loopback server");
  }
  // A stop() that comes before the loop runs would be lost.
  for (auto& s : im.servers)
    while (!s->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return out;
}

LoopbackServer::~LoopbackServer() { close(); }

bool LoopbackServer::v6() const { return impl_ && impl_->servers.size() > 1; }

void LoopbackServer::close() {
  if (!impl_) return;
  // Held through the join, so a second close returns only once all is shut.
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  // Every server is told to stop before the join, since each task ends only when its listen loop
  // returns.
  for (auto& s : impl_->servers) s->stop();
  impl_->tasks.stopAndJoin();
}

}  // namespace qm::http
