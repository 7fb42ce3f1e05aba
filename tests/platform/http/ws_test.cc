#include "platform/http/ws.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/base/sync.h"
#include "tests/platform/io/conn_contract.h"
#include "tests/support/fixtures.h"
#include "tests/support/ws_fake.h"

namespace qm::http {
namespace {

using test::WsFake;
using test::WsPeer;

Result<std::unique_ptr<WebSocket>> dialTo(const WsFake& srv, WsOptions opt = {}, int* status = nullptr) {
  return WebSocket::dial(Context::background(), srv.url("/ws"), opt, status);
}

// Every length encoding of a frame header, and a ping between messages: the
// server's parser fails on any malformed frame of ours, pong included.
TEST(WebSocket, ExchangesTextAndBinaryMessages) {
  WsFake srv([](WsPeer& p) {
    while (auto m = p.read()) {
      p.ping();
      p.send(m->binary ? "bin:" + m->data : "txt:" + m->data, m->binary);
    }
  });
  auto ws = dialTo(srv);
  ASSERT_TRUE(ws) << ws.error().message();
  std::string big(900 << 10, 0);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31);
  struct {
    MsgType t;
    std::string data;
  } cases[] = {{MsgType::Text, "hello"}, {MsgType::Binary, std::string("\0\1\2", 3)},
               {MsgType::Text, ""}, {MsgType::Binary, big},
               {MsgType::Binary, std::string(125, 'a')}, {MsgType::Binary, std::string(126, 'b')},
               {MsgType::Text, std::string(65535, 'c')}, {MsgType::Binary, big.substr(0, 65536)}};
  for (const auto& c : cases) {
    ASSERT_TRUE((*ws)->writeMessage(c.t, c.data));
    auto m = (*ws)->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, c.t);
    EXPECT_TRUE(m->data == (c.t == MsgType::Binary ? "bin:" : "txt:") + c.data);
  }
  EXPECT_EQ((*ws)->remoteAddr(), "127.0.0.1:" + std::to_string(srv.port()));
}

// Writers on several threads: every message arrives whole, none interleaved
// with another, while the server talks back at the same time.
TEST(WebSocket, ConcurrentWritersSendWholeMessages) {
  std::atomic<int> good{0}, bad{0};
  WsFake srv([&](WsPeer& p) {
    std::thread chatter([&] {
      for (int i = 0; i < 200; i++) p.send(std::string(1000, 'c'), false, 100);
    });
    while (auto m = p.read()) {
      // "<writer>:<n>:" then the writer's letter repeated.
      auto c2 = m->data.find(':', m->data.find(':') + 1);
      char letter = m->data[0];
      bool ok = c2 != std::string::npos &&
                m->data.find_first_not_of(letter, c2 + 1) == std::string::npos && m->data.size() > c2 + 1000;
      (ok ? good : bad)++;
    }
    chatter.join();
  });
  auto ws = dialTo(srv);
  ASSERT_TRUE(ws) << ws.error().message();
  std::atomic<int> got{0};
  std::thread reader([&] {
    while (auto m = (*ws)->readMessage()) got++;
  });
  std::vector<std::thread> writers;
  for (char letter : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([&, letter] {
      for (int i = 0; i < 100; i++) {
        std::string msg = std::string(1, letter) + ":" + std::to_string(i) + ":" +
                          std::string(1000 + (i * 977) % 70000, letter);
        ASSERT_TRUE((*ws)->writeMessage(MsgType::Binary, msg));
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(test::waitFor([&] { return good + bad == 400; }, std::chrono::seconds(5)));
  // Closing ends reads at once, queued messages or not: all 200 first.
  EXPECT_TRUE(test::waitFor([&] { return got == 200; }, std::chrono::seconds(5)));
  (*ws)->close();
  reader.join();
  EXPECT_EQ(got, 200);
  EXPECT_EQ(good, 400);
  EXPECT_EQ(bad, 0);
}

TEST(WebSocket, MessageLimitHoldsWhileFramesArrive) {
  struct {
    const char* name;
    size_t size, fragment;
    bool tooBig;
  } cases[] = {
      {"one 2 MiB frame", 2 << 20, 0, true},
      {"2 MiB in 64 KiB fragments", 2 << 20, 64 << 10, true},
      {"1 MiB + 1 in 4 KiB fragments", (1 << 20) + 1, 4 << 10, true},
      {"exactly 1 MiB", 1 << 20, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> code{-1};
    WsFake srv([&](WsPeer& p) {
      p.send(std::string(c.size, 'z'), false, c.fragment);
      p.send("after");
      while (p.read()) {
      }
      code = p.clientCloseCode();
    });
    auto ws = dialTo(srv, WsOptions{.maxMessage = 1 << 20});
    ASSERT_TRUE(ws) << ws.error().message();
    auto m = (*ws)->readMessage();
    if (!c.tooBig) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->data.size(), c.size);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(errMessageTooBig)) << m.error().message();
    // The message after it is never delivered: the connection is over.
    m = (*ws)->readMessage();
    EXPECT_FALSE(m);
    EXPECT_TRUE(test::waitFor([&] { return code != -1; }, std::chrono::seconds(5)));
    EXPECT_EQ(code, kCloseTooBig);
  }
}

TEST(WebSocket, DialFailures) {
  // A refused upgrade gives its status.
  WsFake refusing([](WsPeer&) {}, [](const std::string&) { return 403; });
  int status = -1;
  auto ws = dialTo(refusing, {}, &status);
  ASSERT_FALSE(ws);
  EXPECT_EQ(status, 403);
  EXPECT_NE(ws.error().message().find("403 Forbidden"), std::string::npos) << ws.error().message();

  // Nobody listening.
  int port;
  {
    WsFake gone(nullptr);
    port = gone.port();
  }
  ws = WebSocket::dial(Context::background(), "ws://127.0.0.1:" + std::to_string(port) + "/", {}, &status);
  ASSERT_FALSE(ws);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ws.error().kind(), ErrorKind::Conn) << ws.error().message();

  // A server that never answers the upgrade: the dial limit ends it.
  Done release;
  WsFake silent([](WsPeer&) {}, [&](const std::string&) {
    release.waitFor(10s);
    return 101;
  });
  auto start = Clock::now();
  ws = dialTo(silent, WsOptions{.dialLimit = 300ms});
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().isKind(ErrorKind::Timeout)) << ws.error().message();
  EXPECT_LT(Clock::now() - start, 3s);
  release.fire();
}

TEST(WebSocket, CloseCodesBothWays) {
  std::atomic<int> seen{-1};
  Done serverClose;
  WsFake srv([&](WsPeer& p) {
    auto m = p.read();
    if (m && m->data == "close please") {
      p.send("last");
      p.close(kCloseGoingAway);
      return;
    }
    while (p.read()) {
    }
    seen = p.clientCloseCode();
  });

  // The client's code reaches the server.
  auto a = dialTo(srv);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE((*a)->writeMessage(MsgType::Text, "hi"));
  (*a)->closeWith(kClosePolicy);
  EXPECT_TRUE(test::waitFor([&] { return seen != -1; }, std::chrono::seconds(5)));
  EXPECT_EQ(seen, kClosePolicy);
  EXPECT_FALSE((*a)->writeMessage(MsgType::Text, "late"));

  // The server's code reaches the client after the messages before it.
  auto b = dialTo(srv);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE((*b)->writeMessage(MsgType::Text, "close please"));
  auto m = (*b)->readMessage();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "last");
  m = (*b)->readMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errEOF)) << m.error().message();
  EXPECT_EQ((*b)->peerCloseCode(), kCloseGoingAway);
  EXPECT_TRUE(test::waitFor([&] { return !(*b)->writeMessage(MsgType::Text, "x"); }, std::chrono::seconds(2)));
}

// A peer that neither reads nor writes: a blocked writer and reader both
// wake at once on close, and close itself returns at once.
TEST(WebSocket, CloseNeverWaitsForTheNetwork) {
  Done release;
  WsFake srv([&](WsPeer&) { release.waitFor(10s); });
  auto ws = dialTo(srv);
  ASSERT_TRUE(ws) << ws.error().message();
  auto& w = **ws;
  std::thread reader([&] {
    auto m = w.readMessage();
    EXPECT_FALSE(m);
  });
  std::thread writer([&] {
    std::string chunk(1 << 20, 'w');
    Status s = ok();
    while (s) s = w.writeMessage(MsgType::Binary, chunk);
    EXPECT_TRUE(s.error().is(errClosed)) << s.error().message();
  });
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  w.close();
  EXPECT_LT(Clock::now() - start, 50ms);
  reader.join();
  writer.join();
  EXPECT_LT(Clock::now() - start, 500ms);
  release.fire();
}

// Stream writes return once queued: a close right after them still sends
// every byte, in order, before its close frame; a peer that goes away makes
// a later write fail rather than hang.
TEST(WebSocketConn, QueuedWritesGoOutBeforeTheClose) {
  std::string sent;
  for (int i = 0; sent.size() < (5u << 20) + 12345; ++i) sent += std::to_string(i) + ",";
  std::atomic<int> code{-1};
  std::string got;
  WsFake srv([&](WsPeer& p) {
    if (p.target() == "/gone") {
      p.read();
      p.drop();
      return;
    }
    // Late to read, so that the client still holds queued frames at close.
    std::this_thread::sleep_for(300ms);
    std::string all;
    while (auto m = p.read()) all += m->data;
    got = std::move(all);
    code = p.clientCloseCode();
  });
  auto ws = dialTo(srv);
  ASSERT_TRUE(ws) << ws.error().message();
  size_t half = sent.size() / 2;
  ASSERT_TRUE((*ws)->write(sent.data(), half));
  ASSERT_TRUE((*ws)->write(sent.data() + half, sent.size() - half));
  (*ws)->close();
  ASSERT_TRUE(test::waitFor([&] { return code != -1; }, std::chrono::seconds(10)));
  EXPECT_EQ(code, kCloseNormal);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  auto gone = WebSocket::dial(Context::background(), srv.url("/gone"));
  ASSERT_TRUE(gone) << gone.error().message();
  std::string chunk(256 << 10, 'g');
  Status s = ok();
  auto start = Clock::now();
  while (s && Clock::now() - start < 10s) s = (*gone)->write(chunk.data(), chunk.size());
  EXPECT_FALSE(s);
}

// Relay rooms: two clients with the same room are paired, told "ready", and
// their binary messages copied across; when one side ends the other's
// connection is dropped.
class Relay {
public:
  Relay()
      : srv_([this](WsPeer& p) { serve(p); }) {}
  std::string url(const std::string& room) const { return srv_.url("/v1/relay?room=" + room); }

private:
  struct Room {
    WsPeer* a = nullptr;
    WsPeer* b = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    int left = 2;
  };
  void serve(WsPeer& p) {
    std::shared_ptr<Room> room;
    {
      std::lock_guard lk(mu_);
      auto& r = rooms_[p.query("room")];
      if (!r) r = std::make_shared<Room>();
      room = r;
    }
    WsPeer* other;
    {
      std::unique_lock lk(room->mu);
      (room->a ? room->b : room->a) = &p;
      room->cv.notify_all();
      if (!room->cv.wait_for(lk, 5s, [&] { return room->a && room->b; })) return;
      other = room->a == &p ? room->b : room->a;
    }
    p.text("ready");
    while (auto m = p.read()) {
      if (!m->binary) break;
      if (!other->send(m->data, true)) break;
    }
    other->drop();
    // Both peers stay alive until both loops are done with them.
    std::unique_lock lk(room->mu);
    room->left--;
    room->cv.notify_all();
    room->cv.wait(lk, [&] { return room->left == 0; });
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  WsFake srv_;
};

test::ConnPair relayPair() {
  auto relay = std::make_shared<Relay>();
  static std::atomic<int> n{0};
  std::string room = "r" + std::to_string(n++);
  auto dial = [&]() -> std::unique_ptr<WebSocket> {
    auto ws = WebSocket::dial(Context::background().withTimeout(5s), relay->url(room),
                              WsOptions{.maxMessage = 2 << 20});
    if (!ws) return nullptr;
    return std::move(*ws);
  };
  auto fa = std::async(std::launch::async, dial);
  auto b = dial();
  auto a = fa.get();
  for (auto* ws : {a.get(), b.get()}) {
    if (!ws) return {};
    auto m = ws->readMessage();
    if (!m || m->data != "ready") return {};
  }
  WebSocket* ap = a.get();
  test::ConnPair p;
  // The relay is destroyed after both Conns (it joins the threads that
  // serve them).
  p.keep = relay;
  p.cut = [ap] { ap->abort(); };
  p.a = std::move(a);
  p.b = std::move(b);
  return p;
}

using test::ConnContract;
INSTANTIATE_TEST_SUITE_P(WebSocketRelay, ConnContract,
                         ::testing::Values(test::ConnCase{"WebSocketRelay", relayPair}), test::connCaseName);

// Two Conns through a room carry a byte stream that a text message in the
// middle breaks: a stream has no place for it.
TEST(WebSocketConn, TextMessageIsNotPartOfTheStream) {
  WsFake srv([](WsPeer& p) {
    p.send("abc", true);
    p.text("oops");
    while (p.read()) {
    }
  });
  auto ws = dialTo(srv);
  ASSERT_TRUE(ws) << ws.error().message();
  char buf[8];
  auto r = (*ws)->read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "abc");
  r = (*ws)->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << r.error().message();
}

// A server that writes frames byte for byte: the first message comes with
// the upgrade's answer (libcurl reads both at once), the second stops part way
// for a while (the client takes over reading frames itself there), and the
// rest tries the reader's own framing: a split header, a ping inside a
// fragmented message, 16- and 64-bit lengths, the close code; or a frame with
// a reserved bit, which must end the connection.
TEST(WebSocket, ReadsFramesAfterTakingOverFromLibcurl) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto frame = [](uint8_t b0, const std::string& payload) {
    std::string f(1, static_cast<char>(b0));
    size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(n);
    } else if (n <= 0xffff) {
      f += {static_cast<char>(126), static_cast<char>(n >> 8), static_cast<char>(n)};
    } else {
      f += static_cast<char>(127);
      for (int i = 7; i >= 0; i--) f += static_cast<char>(uint64_t(n) >> (8 * i));
    }
    return f + payload;
  };
  std::string big(200000, 0), huge(70000, 0);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < huge.size(); i++) huge[i] = static_cast<char>(i * 13);
  for (bool hostile : {false, true}) {
    SCOPED_TRACE(hostile ? "reserved bit" : "well-formed");
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string pong;  // the payload of the client's pong
    int closeCode = -1;
    std::thread srv([&] {
      tcp::socket sock(io);
      acc.accept(sock);
      boost::beast::websocket::stream<tcp::socket&> ws(sock);
      ws.accept();
      auto put = [&](const std::string& bytes) { asio::write(sock, asio::buffer(bytes)); };
      auto pause = [] { std::this_thread::sleep_for(100ms); };
      put(frame(0x81, "ready"));
      std::string second = frame(0x82, big);
      put(second.substr(0, 1000));
      pause();
      put(second.substr(1000));
      if (hostile) {
        put(frame(0xc2, "rsv1"));
      } else {
        std::string split = frame(0x82, huge);
        put(split.substr(0, 1));
        pause();
        put(split.substr(1, 2));
        pause();
        put(split.substr(3));
        put(frame(0x02, "ab") + frame(0x89, "p1") + frame(0x80, "cd"));
        put(frame(0x88, std::string("\x03\xe9", 2)));
      }
      // The client's frames: its pong, then its close.
      boost::system::error_code ec;
      for (;;) {
        uint8_t h[2];
        if (asio::read(sock, asio::buffer(h), ec) != 2) break;
        uint64_t n = h[1] & 0x7f;
        size_t ext = n == 126 ? 2 : n == 127 ? 8 : 0;
        uint8_t e[8], key[4];
        asio::read(sock, asio::buffer(e, ext), ec);
        for (size_t i = 0; i < ext; i++) n = (i == 0 ? 0 : n << 8) | e[i];
        asio::read(sock, asio::buffer(key), ec);
        std::string body(n, 0);
        if (asio::read(sock, asio::buffer(body), ec) != n) break;
        for (size_t i = 0; i < n; i++) body[i] = static_cast<char>(body[i] ^ key[i & 3]);
        if ((h[0] & 0x0f) == 0xa) pong = body;
        if ((h[0] & 0x0f) == 0x8) {
          closeCode = body.size() >= 2 ? (uint8_t(body[0]) << 8) | uint8_t(body[1]) : 1005;
          break;
        }
      }
    });
    auto ws = WebSocket::dial(Context::background(),
                              "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/");
    ASSERT_TRUE(ws) << ws.error().message();
    auto m = (*ws)->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, "ready");
    m = (*ws)->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->data == big);
    if (hostile) {
      m = (*ws)->readMessage();
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind(), ErrorKind::Conn) << m.error().message();
      (*ws)->abort();
      ws->reset();
      srv.join();
      continue;
    }
    std::vector<std::string> want = {huge, "abcd"};
    for (const auto& w : want) {
      m = (*ws)->readMessage();
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->type, MsgType::Binary);
      EXPECT_TRUE(m->data == w) << m->data.size();
    }
    m = (*ws)->readMessage();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(errEOF)) << m.error().message();
    EXPECT_EQ((*ws)->peerCloseCode(), kCloseGoingAway);
    ws->reset();
    srv.join();
    EXPECT_EQ(pong, "p1");
    EXPECT_EQ(closeCode, kCloseGoingAway);
  }
}

}  // namespace
}  // namespace qm::http
