/*
 * Accepts sockets and drives each one as a coroutine on its own strand, from the optional TLS
 * handshake through a loop of HTTP requests to a possible WebSocket upgrade. Plain requests go to
 * route() and the loop continues while keep-alive holds. An upgrade is first put to admit(), and
 * then the connection leaves HTTP for good: it becomes a session, one side of a local relay room,
 * or one end of a pair of pumps to the instance that holds the room. Refusals are sent as ordinary
 * HTTP answers, so they must be settled before the upgrade is accepted.
 */
#include "service/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <span>
#include <stdexcept>

#include "platform/base/log.h"
#include "service/http.h"

namespace qm::svc {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// Restarted before each request is read, so it limits both the wait on a kept-alive connection and
// a request that trickles in.
constexpr auto kHttpIdle = std::chrono::seconds(30);
constexpr auto kTlsHandshake = std::chrono::seconds(20);

template <class S>
constexpr bool kIsTls = !std::is_same_v<S, beast::tcp_stream>;

// A DynamicBuffer over a caller's string that grows it without zero-filling:
// the socket writes the new bytes next, and a relay room's messages are big.
class StringSink {
public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;
  // clear() drops the old message but keeps the capacity, which is what makes reusing one string
  // worthwhile.
  explicit StringSink(std::string& s) : s_(s) { s_.clear(); }
  // The string's length includes prepared bytes that are not committed yet; they do not count as
  // content.
  size_t size() const { return s_.size() - prepared_; }
  size_t max_size() const { return s_.max_size(); }
  size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size()}; }
  // Grows to at least double the capacity, so a message arriving in many pieces is not copied for
  // each one. With 10 bytes held and a capacity of 40, prepare(100) reserves max(110, 80) = 110.
  // Growth moves the string, so earlier data() views are void. A second prepare() without a
  // commit() replaces the first.
  mutable_buffers_type prepare(size_t n) {
    size_t have = size();
    if (n > max_size() - have) throw std::length_error("StringSink::prepare");
    if (have + n > s_.capacity()) s_.reserve(std::max(have + n, 2 * s_.capacity()));
    s_.resize_and_overwrite(have + n, [](char*, size_t len) { return len; });
    prepared_ = n;
    return {s_.data() + have, n};
  }
  // Keeps n of the prepared bytes and cuts the rest off: with 10 held and 100 prepared, commit(30)
  // leaves 110 - 100 + 30 = 40.
  void commit(size_t n) {
    n = std::min(n, prepared_);
    s_.resize(s_.size() - prepared_ + n);
    prepared_ = 0;
  }
  void consume(size_t n) {
    s_.erase(0, std::min(n, size()));
  }

private:
  std::string& s_;
  size_t prepared_ = 0;
};

// What every accepted WebSocket gets: a handshake limit, idle pings after
// idle / 2 unless idle is none, no compression, the server's name.
template <class WS>
void serverOptions(WS& ws, std::chrono::steady_clock::duration idle) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(20);
  t.idle_timeout = idle;
  // Pings are tied to the idle limit; with none, Beast sends nothing by itself.
  t.keep_alive_pings = idle != websocket::stream_base::none();
  ws.set_option(t);
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  pmd.client_enable = false;
  ws.set_option(pmd);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.set(http::field::server, "quillmere-service"); }));
}

template <class S>
class WsImpl final : public WsIo {
public:
  // A client of another instance (relay rooms proxied there).
  struct Client {};
  WsImpl(S&& s, Client) : ws_(std::move(s)) {
    // Beast's client settings limit the handshake but set no idle timeout and send no pings.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    ws_.set_option(pmd);
    ws_.read_message_max(kRoomMessageBytes);
  }

  // 101 means the socket is now open. When the other instance refuses, Beast reports an error but
  // fills in res, so its HTTP status can be handed on to the device.
  Task<int> handshake(const std::string& host, const std::string& target) {
    error_code ec;
    websocket::response_type res;
    co_await ws_.async_handshake(res, host, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return res.result_int() ? res.result_int() : 502;
    co_return 101;
  }

  explicit WsImpl(S&& s) : ws_(std::move(s)) {
    // Half of the idle time and the service pings; a peer that does not
    // answer within the other half is dropped.
    serverOptions(ws_, std::chrono::seconds(90));
    // A message goes out in one frame: fragmenting at the 4 KiB write buffer
    // costs a write per fragment.
    ws_.auto_fragment(false);
  }

  // The request was already read by serveHttp(), so it is passed in and Beast only has to answer
  // it.
  Task<bool> accept(http::request<http::string_body> req) {
    error_code ec;
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // False covers a close by the peer, a timeout and a failure alike; the caller can only stop. The
  // type of the message is known only once it has been read, so binary is set afterwards.
  Task<bool> read(std::string& out, bool& binary) override {
    error_code ec;
    if (bulk_) {
      // Straight into the caller's string, whose capacity comes back from the
      // partner's writer: no copy out of a buffer, no fresh pages or zero-fill
      // per message.
      StringSink db(out);
      co_await ws_.async_read(db, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      binary = ws_.got_binary();
      co_return true;
    }
    buf_.clear();
    co_await ws_.async_read(buf_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    binary = ws_.got_binary();
    out = beast::buffers_to_string(buf_.data());
    buf_.clear();
    buf_.shrink_to_fit();  // an idle session keeps no message-sized buffer
    co_return true;
  }

  // data is not copied: it must stay unchanged until the write completes. Beast allows one write
  // at a time on a stream, so callers await each before starting the next.
  Task<bool> write(const std::string& data, bool binary) override {
    if (closed_) co_return false;
    error_code ec;
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  Task<void> close(uint16_t code) override {
    if (closed_) co_return;
    // Set before the first suspension, so that a second close() or a new write() arriving during
    // the closing handshake returns at once.
    closed_ = true;
    error_code ec;
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code(code), asio::redirect_error(asio::use_awaitable, ec));
    // Runs whether or not the closing handshake succeeded, so the socket does not linger.
    beast::get_lowest_layer(ws_).close();
  }

  // Sends no close frame. Closing the socket makes a pending read or write fail, which is how a
  // coroutine waiting on it gets to end.
  void abort() override {
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }
  void setReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }
  // Affects the reads that start after it, so it is called before the first one.
  void carryBulk() override { bulk_ = true; }
  asio::any_io_executor executor() override { return ws_.get_executor(); }

private:
  websocket::stream<S> ws_;
  beast::flat_buffer buf_;
  bool closed_ = false;
  bool bulk_ = false;
};

// A relay room's connection: Beast answers the upgrade, then the room reads
// and writes the frames itself. On a plain socket it tries the system call
// first and waits for the socket only when it would block, which keeps a busy
// room off the scheduler's queue.
template <class S>
class RoomPipeImpl final : public RoomPipe {
public:
  explicit RoomPipeImpl(S&& s) : ws_(std::move(s)) {
    // No idle timer: Beast must not write on its own once the room has the
    // socket; the room pings for itself.
    serverOptions(ws_, websocket::stream_base::none());
  }

  Task<bool> accept(http::request<http::string_body> req) {
    error_code ec;
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // readSome() and writeAll() make direct system calls on a plain socket; in blocking mode they
    // would hold up the thread and everything else scheduled on it.
    if constexpr (!kIsTls<S>) ws_.next_layer().socket().non_blocking(true, ec);
    co_return !ec;
  }

  Task<size_t> readSome(asio::mutable_buffer b, error_code& ec) override {
    if constexpr (kIsTls<S>) {
      // next_layer() is the TLS stream beneath the WebSocket: the bytes are decrypted, but their
      // frames are still intact for the room to parse.
      size_t n = co_await ws_.next_layer().async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
      co_return n;
    } else {
      auto& sock = ws_.next_layer().socket();
      for (;;) {
        size_t n = sock.read_some(b, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
        // Readiness is only a hint, so after the wait the loop tries the read again instead of
        // assuming that bytes are there.
        co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return 0;
      }
    }
  }

  // On a plain socket bufs is used up as the write advances, so the caller must not expect its old
  // contents afterwards.
  Task<void> writeAll(std::vector<asio::const_buffer>& bufs, error_code& ec) override {
    if constexpr (kIsTls<S>) {
      co_await asio::async_write(ws_.next_layer(), bufs, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto& sock = ws_.next_layer().socket();
      size_t at = 0;
      while (at < bufs.size() && bufs[at].size() == 0) ++at;
      while (at < bufs.size()) {
        // Offers all remaining buffers in one gathering call; the kernel may take only part of
        // them.
        size_t n = sock.write_some(std::span<const asio::const_buffer>(bufs.data() + at, bufs.size() - at), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          continue;
        }
        if (ec) co_return;
        while (at < bufs.size() && n >= bufs[at].size()) n -= bufs[at++].size();
        // A partial write resumes inside a buffer. With buffers of 4 and 10 bytes and n = 9, the
        // first is passed over, n drops to 5, and the second continues from its sixth byte.
        if (at < bufs.size()) bufs[at] += n;
        while (at < bufs.size() && bufs[at].size() == 0) ++at;
      }
    }
  }

  void close() override {
    error_code ec;
    // The error is discarded, so closing a socket that is already closed does no harm.
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

private:
  websocket::stream<S> ws_;
};

// Copies messages one way, text and binary as they come, until either ends.
Task<void> pump(std::shared_ptr<WsIo> from, std::shared_ptr<WsIo> to) {
  // Declared outside the loop so that its capacity carries over from message to message.
  std::string m;
  bool binary = false;
  while (co_await from->read(m, binary))
    if (!co_await to->write(m, binary)) break;
  // Both ends are aborted whichever one failed. The pump running the other way is waiting on one
  // of the same two sockets, so it fails too and lets go of its references.
  from->abort();
  to->abort();
}

// Opens the room on the instance that holds it; the HTTP status on refusal.
Task<std::shared_ptr<WsIo>> dialOwner(asio::any_io_executor ex, const std::string& address, const std::string& target,
                                      int& status) {
  // Stands for every failure up to the handshake; only an answer from the other instance replaces
  // it.
  status = 502;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]", and the brackets come off to leave "::1".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return nullptr;
  error_code ec;
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Takes literal addresses only; no name is looked up, so a host name ends here with 502.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return nullptr;
  int port = std::atoi(address.c_str() + colon + 1);
  beast::tcp_stream stream(ex);
  stream.expires_after(std::chrono::seconds(10));
  co_await stream.async_connect(tcp::endpoint(addr, static_cast<uint16_t>(port)),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  // The connect deadline must go, or it would cut off the WebSocket ten seconds after dialling;
  // the WebSocket stream keeps its own timers.
  stream.expires_never();
  auto ws = std::make_shared<WsImpl<beast::tcp_stream>>(std::move(stream), WsImpl<beast::tcp_stream>::Client{});
  ws->carryBulk();
  // The device's own target is passed on unchanged, with address as the Host header.
  status = co_await ws->handshake(address, target);
  if (status != 101) co_return nullptr;
  co_return ws;
}

template <class S>
Task<void> writeAnswer(S& stream, const HttpAnswer& a, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  res.set(http::field::server, "quillmere-service");
  res.set(http::field::content_type, a.contentType);
  res.set(http::field::cache_control, "no-store");
  if (!a.location.empty()) res.set(http::field::location, a.location);
  res.body() = a.body;
  res.keep_alive(keepAlive);
  // Works out Content-Length from the body, so it comes after the body is set.
  res.prepare_payload();
  error_code ec;
  // A failed write is not reported; a caller that keeps the connection finds out at its next read.
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

template <class S>
Task<void> serveHttp(Service& s, S stream, std::string peerIp) {
  // Lives across requests, because a read may take in the start of the next one. The parser, by
  // contrast, serves a single message and is made anew each time.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kBodyBytes);
    beast::get_lowest_layer(stream).expires_after(kHttpIdle);
    error_code ec;
    co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      HttpAnswer refusal = ec == http::error::body_limit ? errorAnswer(413, "The request is too large.")
                                                         : errorAnswer(431, "The request headers are too large.");
      // The request was not fully parsed, so the answer uses HTTP/1.1 instead of its version. The
      // connection ends because the unread rest would otherwise be taken for a new request.
      co_await writeAnswer(stream, refusal, 11, false);
      break;
    }
    // End of stream, timeout and malformed input all end the connection without an answer.
    if (ec) break;
    auto& req = parser.get();
    // Worked out for each request, as one proxy connection may carry requests of different
    // clients.
    std::string ip = clientIp(s.cfg.trustedProxies, peerIp, req["X-Forwarded-For"]);

    if (websocket::is_upgrade(req)) {
      // Arguments of awaited calls are named locals: g++ 12 mishandles temporaries
      // that must outlive a suspension.
      const std::string target(req.target());
      auto adm = co_await admit(s, target);
      if (adm.refusal.status != 0) {
        co_await writeAnswer(stream, adm.refusal, req.version(), false);
        break;
      }
      std::shared_ptr<WsIo> upstream;
      if (adm.kind == Admission::Proxy) {
        int status = 0;
        auto ex = co_await asio::this_coro::executor;
        // Dialled before the device's upgrade is accepted: once 101 is sent, a full or unknown
        // room could no longer be reported as an HTTP status.
        upstream = co_await dialOwner(ex, adm.proxyAddress, target, status);
        if (!upstream) {
          HttpAnswer refusal = status == 502 ? errorAnswer(502, "The relay room cannot be reached.")
                                             : errorAnswer(status, status == 403 ? "That relay room is full."
                                                                                 : "That relay room does not exist.");
          co_await writeAnswer(stream, refusal, req.version(), false);
          break;
        }
      }
      // The HTTP deadline is still set on the stream and would cut the WebSocket off; from here on
      // the WebSocket options govern timeouts.
      beast::get_lowest_layer(stream).expires_never();
      if (adm.kind == Admission::Relay) {
        // The stream is moved away here, so this path must return and not reach the loop or the
        // shutdown code below.
        auto pipe = std::make_unique<RoomPipeImpl<S>>(std::move(stream));
        if (!co_await pipe->accept(parser.release())) {
          // admit() reserved a side that will now stay empty; leaving ends the room instead of
          // having the partner wait for the pairing window to pass.
          s.rooms.leave(adm.room, adm.side);
          co_return;
        }
        co_await runRelay(s.rooms, adm.room, adm.side, std::move(pipe));
        co_return;
      }
      auto ws = std::make_shared<WsImpl<S>>(std::move(stream));
      if (!co_await ws->accept(parser.release())) {
        // No pump has started yet, so nothing else would close the connection to the other
        // instance.
        if (upstream) upstream->abort();
        co_return;
      }
      if (adm.kind == Admission::Session) {
        co_await runSession(s, ws, std::move(adm.dev), ip);
      } else {
        ws->setReadLimit(kRoomMessageBytes);
        ws->carryBulk();
        // One pump for each direction. Both run on this connection's strand, which upstream was
        // also dialled on, so the two streams need no lock. Each pump holds shared pointers, so
        // the streams last until the slower one finishes.
        asio::co_spawn(ws->executor(), pump(upstream, ws), asio::detached);
        co_await pump(ws, upstream);
      }
      co_return;
    }

    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.contentType = std::string(req[http::field::content_type]);
    r.authorization = std::string(req[http::field::authorization]);
    // Moved, not copied; req is not used for its body afterwards.
    r.body = std::move(req.body());
    bool keepAlive = req.keep_alive();
    unsigned version = req.version();
    HttpAnswer a = co_await route(s, std::move(r), ip);
    co_await writeAnswer(stream, a, version, keepAlive);
    if (!keepAlive) break;
  }
  error_code ec;
  if constexpr (kIsTls<S>) {
    // The peer has to answer the TLS shutdown, so the wait for it is limited.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // Closes only the sending direction, so that the peer sees the end after the last answer.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

Task<void> serveTls(Service& s, tcp::socket sock, asio::ssl::context& ctx, std::string ip) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), ctx);
  // Limits a peer that connects and does not complete the handshake; serveHttp() sets its own
  // deadline afterwards.
  beast::get_lowest_layer(stream).expires_after(kTlsHandshake);
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serveHttp(s, std::move(stream), std::move(ip));
}

// Completion handler of the connection coroutines: e is null when one ended normally. An exception
// ends that connection alone and is logged here.
void logFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::warn("connection: {}", x.what());
  }
}

// "a.b.c.d/n" or an exact address.
bool inBlock(const std::string& block, const asio::ip::address& a) {
  error_code ec;
  auto slash = block.find('/');
  if (slash == std::string::npos) {
    auto b = asio::ip::make_address(block, ec);
    return !ec && b == a;
  }
  auto net = asio::ip::make_address(block.substr(0, slash), ec);
  if (ec) return false;
  int bits = std::atoi(block.c_str() + slash + 1);
  if (net.is_v4() && a.is_v4()) {
    if (bits <= 0) return true;
    uint32_t mask = bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
    return (net.to_v4().to_uint() & mask) == (a.to_v4().to_uint() & mask);
  }
  if (net.is_v6() && a.is_v6()) {
    auto x = net.to_v6().to_bytes(), y = a.to_v6().to_bytes();
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      // Compares byte by byte until the prefix is used up: /20 checks two whole bytes, then the
      // third under 0xff << 4, cut to 0xf0.
      uint8_t m = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
      if ((x[i] & m) != (y[i] & m)) return false;
    }
    return true;
  }
  // An IPv4 block does not match an IPv6 address, nor the reverse.
  return false;
}

}  // namespace

std::string clientIp(const std::vector<std::string>& trusted, const std::string& peer, std::string_view forwarded) {
  if (forwarded.empty() || trusted.empty()) return peer;
  error_code ec;
  auto a = asio::ip::make_address(peer, ec);
  if (ec) return peer;
  bool trust = false;
  for (const auto& b : trusted) trust = trust || inBlock(b, a);
  // Anyone can send the header, so it counts only when the socket's peer is in a configured block.
  if (!trust) return peer;
  auto comma = forwarded.rfind(',');
  std::string last(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
  while (!last.empty() && last.front() == ' ') last.erase(0, 1);
  while (!last.empty() && last.back() == ' ') last.pop_back();
  asio::ip::make_address(last, ec);
  // An entry that is not a plain address, such as one with a port, falls back to the peer.
  return ec ? peer : last;
}

Task<void> acceptLoop(Service& s, tcp::acceptor& acceptor, asio::ssl::context* tls) {
  for (;;) {
    error_code ec;
    // The socket is accepted onto the strand on which its coroutine is then spawned, so the
    // connection's handlers do not run at the same time even with several threads.
    auto strand = asio::make_strand(acceptor.get_executor());
    tcp::socket sock = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      log::warn("accept: {}", ec.message());
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Small messages go out at once instead of waiting to be combined; a failure here is ignored.
    sock.set_option(tcp::no_delay(true), ec);
    auto ep = sock.remote_endpoint(ec);
    // A peer may be gone before it is asked for its address; the connection then carries an empty
    // one.
    std::string ip = ec ? std::string() : ep.address().to_string();
    if (tls)
      asio::co_spawn(strand, serveTls(s, std::move(sock), *tls, std::move(ip)), logFailure);
    else
      asio::co_spawn(strand, serveHttp(s, beast::tcp_stream(std::move(sock)), std::move(ip)), logFailure);
  }
}

}  // namespace qm::svc
