// A scriptable WebSocket server on 127.0.0.1 for tests (Boost.Beast,
// blocking, one thread per connection).
//
// Each upgrade request first meets `gate` (a status other than 101 refuses
// it with that status), then the script runs on the connection's thread with
// a WsPeer: it can play a well-behaved service or a hostile one (odd frames,
// huge messages, silence). Destroying the server shuts every socket down,
// which ends blocked reads in the scripts, and joins their threads.
//
// Header-only so a test that needs it includes it and links nothing more.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qm::test {

namespace ws_fake_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace ws_fake_detail

// The server's side of one connection.
class WsPeer {
public:
  using Stream = ws_fake_detail::websocket::stream<ws_fake_detail::tcp::socket>;

  WsPeer(Stream& ws, std::string target) : ws_(ws), target_(std::move(target)) {}

  // The request target, "/v1/connect?account=...".
  const std::string& target() const { return target_; }
  // The value of a query key, "" when absent (no decoding: tests use plain values).
  std::string query(const std::string& key) const {
    auto q = target_.find('?');
    if (q == std::string::npos) return "";
    std::string rest = target_.substr(q + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t amp = rest.find('&', pos);
      std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      auto eq = kv.find('=');
      if (kv.substr(0, eq) == key) return eq == std::string::npos ? "" : kv.substr(eq + 1);
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    return "";
  }

  struct Msg {
    bool binary = false;
    std::string data;
  };
  // The next message; nullopt once the connection ends (close frame, reset,
  // server shut down).
  std::optional<Msg> read() {
    ws_fake_detail::beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return Msg{ws_.got_binary(), ws_fake_detail::beast::buffers_to_string(buf.data())};
  }

  // Sends one message; as one frame unless fragment > 0 (then frames of
  // that many bytes). False once the connection is gone.
  bool send(const std::string& data, bool binary = false, size_t fragment = 0) {
    std::lock_guard lk(wmu_);
    boost::system::error_code ec;
    ws_.binary(binary);
    if (fragment == 0) {
      ws_.auto_fragment(false);
      ws_.write(ws_fake_detail::asio::buffer(data), ec);
      return !ec;
    }
    for (size_t off = 0; off < data.size() || off == 0; off += fragment) {
      size_t n = std::min(fragment, data.size() - off);
      bool fin = off + n >= data.size();
      ws_.write_some(fin, ws_fake_detail::asio::buffer(data.data() + off, n), ec);
      if (ec) return false;
      if (fin) break;
    }
    return true;
  }
  bool text(const std::string& s) { return send(s, false); }
  bool ping() {
    std::lock_guard lk(wmu_);
    boost::system::error_code ec;
    ws_.ping({}, ec);
    return !ec;
  }
  // The close handshake with code, then the end.
  void close(uint16_t code = 1000) {
    std::lock_guard lk(wmu_);
    boost::system::error_code ec;
    ws_.close(ws_fake_detail::websocket::close_reason(code), ec);
  }
  // Ends the TCP connection without a close frame.
  void drop() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(ws_fake_detail::tcp::socket::shutdown_both, ec);
  }
  // The close code the client sent, once read() has returned nullopt for it.
  int clientCloseCode() const { return ws_.reason().code; }

private:
  Stream& ws_;
  std::string target_;
  std::mutex wmu_;
};

// A plain HTTP request the server got (one per connection).
struct HttpReq {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};
struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class WsFake {
public:
  using Script = std::function<void(WsPeer&)>;
  // target -> 101 to accept, else the status that refuses the upgrade.
  using Gate = std::function<int(const std::string& target)>;
  // Answers requests that are not upgrades; without one they get 404.
  using Handler = std::function<HttpReply(const HttpReq&)>;

  explicit WsFake(Script script, Gate gate = {}, Handler handler = {})
      : script_(std::move(script)), gate_(std::move(gate)), handler_(std::move(handler)), acc_(io_) {
    using namespace ws_fake_detail;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.set_option(asio::socket_base::reuse_address(true));
    acc_.bind(ep);
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~WsFake() { stop(); }

  // Stops accepting, ends every connection and joins the scripts.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto* s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    std::list<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Upgrade requests seen, accepted or not.
  int attempts() const { return attempts_.load(); }

private:
  void acceptLoop() {
    using namespace ws_fake_detail;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      if (ec) return;
      std::lock_guard lk(mu_);
      if (stopped_) return;
      auto sp = std::make_shared<tcp::socket>(std::move(s));
      threads_.emplace_back([this, sp] { serve(sp); });
    }
  }

  void serve(std::shared_ptr<ws_fake_detail::tcp::socket> sock) {
    using namespace ws_fake_detail;
    WsPeer::Stream ws(std::move(*sock));
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      socks_.push_back(&ws.next_layer());
    }
    run(ws);
    std::lock_guard lk(mu_);
    socks_.remove(&ws.next_layer());
  }

  void run(WsPeer::Stream& ws) {
    using namespace ws_fake_detail;
    namespace http = beast::http;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    std::string target(req.target());
    if (!websocket::is_upgrade(req)) {
      HttpReq hr{std::string(req.method_string()), target, req.body(), {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        hr.headers[name] = std::string(f.value());
      }
      HttpReply rep = handler_ ? handler_(hr) : HttpReply{404, R"({"error":"not found"})"};
      http::response<http::string_body> res{static_cast<http::status>(rep.status), req.version()};
      if (!rep.contentType.empty()) res.set(http::field::content_type, rep.contentType);
      res.keep_alive(false);
      res.body() = rep.body;
      res.prepare_payload();
      http::write(ws.next_layer(), res, ec);
      return;
    }
    attempts_++;
    int status = gate_ ? gate_(target) : 101;
    if (status != 101) {
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"error":"refused"})";
      res.prepare_payload();
      http::write(ws.next_layer(), res, ec);
      return;
    }
    ws.read_message_max(64 << 20);
    ws.accept(req, ec);
    if (ec) return;
    WsPeer peer(ws, target);
    script_(peer);
    boost::system::error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  Script script_;
  Gate gate_;
  Handler handler_;
  ws_fake_detail::asio::io_context io_;
  ws_fake_detail::tcp::acceptor acc_;
  int port_ = 0;
  std::atomic<int> attempts_{0};
  std::thread accepter_;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<ws_fake_detail::tcp::socket*> socks_;
  std::list<std::thread> threads_;
};

}  // namespace qm::test
