#include "platform/mux/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/io/tcp.h"
#include "tests/support/fixtures.h"

namespace qm::mux {
namespace {

Config testConfig() {
  Config c;
  c.enableKeepAlive = false;
  c.connectionWriteTimeout = 5s;
  c.streamOpenTimeout = 5s;
  c.maxStreamWindowSize = 8 << 20;
  return c;
}

// Deterministic bytes that differ per stream and offset, so misrouted or
// reordered data shows.
std::vector<char> pattern(size_t n, uint32_t seed) {
  std::vector<char> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return v;
}

std::vector<char> readAll(Conn& c) {
  std::vector<char> out;
  char buf[32 * 1024];
  for (;;) {
    auto r = c.read(buf, sizeof buf);
    if (!r) {
      EXPECT_TRUE(r.error().is(errEOF)) << r.error().message();
      return out;
    }
    out.insert(out.end(), buf, buf + *r);
  }
}

struct Pair {
  SessionPtr client, server;
};

Pair pipeSessions(const Config& cfg = testConfig()) {
  auto [a, b] = pipePair(1 << 20);
  return {Session::client(std::move(a), cfg), Session::server(std::move(b), cfg)};
}

Pair tcpSessions(const Config& cfg = testConfig()) {
  auto l = TcpListener::listen("127.0.0.1", 0);
  EXPECT_TRUE(l.has_value());
  ConnPtr accepted;
  std::thread t([&] {
    auto c = (*l)->accept();
    if (c) accepted = std::move(*c);
  });
  auto d = dialTCP("127.0.0.1:" + std::to_string((*l)->port()), 5s);
  t.join();
  EXPECT_TRUE(d.has_value() && accepted);
  return {Session::client(std::move(*d), cfg), Session::server(std::move(accepted), cfg)};
}

// A hand-driven peer speaking raw frames, to pin the wire format and to
// misbehave on purpose.
struct RawPeer {
  ConnPtr conn;

  void send(Type t, uint16_t flags, uint32_t id, uint32_t len, std::string_view payload = {}) {
    uint8_t h[kHeaderSize];
    encodeHeader(Header{kVersion, t, flags, id, len}, h);
    std::string buf(reinterpret_cast<char*>(h), kHeaderSize);
    buf += payload;
    ASSERT_TRUE(conn->write(buf.data(), buf.size()));
  }
  void sendBytes(std::string_view raw) { ASSERT_TRUE(conn->write(raw.data(), raw.size())); }

  // The next frame and its payload (Data only); nullopt at end or after 3 s.
  std::optional<std::pair<Header, std::string>> next() {
    conn->setReadDeadline(Clock::now() + 3s);
    uint8_t h[kHeaderSize];
    if (!readFull(*conn, h, kHeaderSize)) return std::nullopt;
    Header hd = decodeHeader(h);
    std::string payload;
    if (hd.type == Type::Data) {
      payload.resize(hd.length);
      if (!readFull(*conn, payload.data(), hd.length)) return std::nullopt;
    }
    return std::make_pair(hd, payload);
  }
};

std::pair<SessionPtr, RawPeer> withRawPeer(bool client, const Config& cfg = testConfig()) {
  auto [a, b] = pipePair(1 << 20);
  auto s = client ? Session::client(std::move(a), cfg) : Session::server(std::move(a), cfg);
  return {s, RawPeer{std::move(b)}};
}

std::string rawHeader(uint8_t ver, uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  uint8_t h[kHeaderSize];
  encodeHeader(Header{ver, static_cast<Type>(type), flags, id, len}, h);
  return std::string(reinterpret_cast<char*>(h), kHeaderSize);
}

bool sameHeader(const Header& h, Type t, uint16_t flags, uint32_t id, uint32_t len) {
  return h.version == 0 && h.type == t && h.flags == flags && h.streamID == id && h.length == len;
}

TEST(MuxFrame, HeaderIsBigEndianTwelveBytes) {
  uint8_t b[kHeaderSize];
  encodeHeader(Header{0, Type::WindowUpdate, kFlagSYN | kFlagACK, 0x01020304, 0xA0B0C0D0}, b);
  const uint8_t want[] = {0, 1, 0, 3, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(0, std::memcmp(b, want, kHeaderSize));
  Header h = decodeHeader(want);
  EXPECT_TRUE(sameHeader(h, Type::WindowUpdate, 3, 0x01020304, 0xA0B0C0D0));
}

// Many streams opened from both ends, written concurrently, each echoed
// back whole: stream IDs, demultiplexing and ordering, over pipes and TCP.
TEST(MuxSession, StreamsBothWaysInterleave) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pipe");
    Pair p = tcp ? tcpSessions() : pipeSessions();
    constexpr int kPerSide = 6;
    constexpr size_t kSize = 700 * 1024 + 13;  // several windows, odd length

    // Each side echoes whatever streams it accepts.
    auto echoer = [](SessionPtr s) {
      std::vector<std::thread> ts;
      for (int i = 0; i < kPerSide; i++) {
        auto c = s->accept();
        ASSERT_TRUE(c) << c.error().message();
        ts.emplace_back([c = std::move(*c)]() mutable {
          auto data = readAll(*c);
          ASSERT_TRUE(c->write(data.data(), data.size()));
          ASSERT_TRUE(c->closeWrite());
        });
      }
      for (auto& t : ts) t.join();
    };
    std::thread ec(echoer, p.client), es(echoer, p.server);

    std::vector<std::thread> users;
    std::atomic<int> good{0};
    for (int i = 0; i < 2 * kPerSide; i++) {
      SessionPtr s = i % 2 ? p.server : p.client;
      users.emplace_back([s, i, &good] {
        auto c = s->open();
        ASSERT_TRUE(c) << c.error().message();
        auto id = static_cast<Stream&>(**c).id();
        EXPECT_EQ(i % 2 ? 0u : 1u, id % 2);  // client odd, server even
        auto data = pattern(kSize, i);
        std::thread w([&] {
          EXPECT_TRUE((*c)->write(data.data(), data.size()));
          EXPECT_TRUE((*c)->closeWrite());
        });
        auto back = readAll(**c);
        w.join();
        if (back == data) good++;
      });
    }
    for (auto& t : users) t.join();
    ec.join();
    es.join();
    EXPECT_EQ(2 * kPerSide, good.load());
    EXPECT_TRUE(test::waitFor([&] { return p.client->numStreams() == 0 && p.server->numStreams() == 0; },
                              2000ms));
  }
}

TEST(MuxSession, HalfCloseAndReset) {
  Pair p = pipeSessions();
  auto a = p.client->open();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->write("ping", 4));
  ASSERT_TRUE((*a)->closeWrite());
  EXPECT_FALSE((*a)->write("x", 1));  // nothing after our FIN
  auto b = p.server->accept();
  ASSERT_TRUE(b);
  auto got = readAll(**b);
  EXPECT_EQ("ping", std::string(got.begin(), got.end()));
  // The other half still works after the FIN.
  ASSERT_TRUE((*b)->write("pong", 4));
  char buf[4];
  ASSERT_TRUE(readFull(**a, buf, 4));
  EXPECT_EQ("pong", std::string(buf, 4));

  // Reset aborts both directions at both ends, buffered data included.
  auto c = p.client->open();
  ASSERT_TRUE(c);
  auto d = p.server->accept();
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->write("unread", 6));
  static_cast<Stream&>(**c).reset();
  auto r = (*c)->read(buf, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errStreamReset));
  (*d)->setReadDeadline(Clock::now() + 3s);
  r = (*d)->read(buf, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errStreamReset)) << r.error().message();
  EXPECT_TRUE((*d)->write("x", 1).error().is(errStreamReset));
}

// A stream whose reader stops holds at most its window; its writer stalls
// while another stream keeps moving, and nothing is lost when reading resumes.
TEST(MuxSession, StalledReaderStallsOnlyItsStream) {
  Pair p = pipeSessions();
  auto slowW = p.client->open();
  ASSERT_TRUE(slowW);
  auto slowR = p.server->accept();
  ASSERT_TRUE(slowR);

  auto data = pattern(3 << 20, 7);
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 16 * 1024) {
      ASSERT_TRUE((*slowW)->write(data.data() + off, 16 * 1024));
      sent += 16 * 1024;
    }
    ASSERT_TRUE((*slowW)->closeWrite());
  });

  // The writer gets exactly one initial window out, then waits.
  ASSERT_TRUE(test::waitFor([&] { return sent.load() >= kInitialStreamWindow; }, 3000ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(kInitialStreamWindow, sent.load());

  // Meanwhile a second stream moves far more than that.
  auto fastW = p.client->open();
  ASSERT_TRUE(fastW);
  auto fastR = p.server->accept();
  ASSERT_TRUE(fastR);
  auto other = pattern(4 << 20, 8);
  std::thread fw([&] {
    ASSERT_TRUE((*fastW)->write(other.data(), other.size()));
    ASSERT_TRUE((*fastW)->closeWrite());
  });
  EXPECT_EQ(other, readAll(**fastR));
  fw.join();
  EXPECT_EQ(kInitialStreamWindow, sent.load());

  EXPECT_EQ(data, readAll(**slowR));
  writer.join();
}

TEST(MuxSession, DeadlinesOnStreams) {
  Pair p = pipeSessions();
  auto a = p.client->open();
  ASSERT_TRUE(a);
  char b;
  (*a)->setReadDeadline(Clock::now() + 50ms);
  auto r = (*a)->read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
  // Moving the deadline revives the stream.
  (*a)->setReadDeadline(std::nullopt);
  auto s = p.server->accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->write("k", 1));
  r = (*a)->read(&b, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ('k', b);

  // A writer out of window gives up at its deadline.
  auto big = pattern(kInitialStreamWindow + 1, 1);
  (*a)->setWriteDeadline(Clock::now() + 100ms);
  auto w = (*a)->write(big.data(), big.size());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(errTimeout));
}

// A blocked reader may be the one reading the connection for every stream:
// a close or a deadline from another thread still wakes it at once, and the
// other streams keep moving while it waits and after it left.
TEST(MuxSession, BlockedReaderWakesAndOthersKeepMoving) {
  Pair p = pipeSessions();
  auto busyW = p.client->open();
  ASSERT_TRUE(busyW);
  auto busyR = p.server->accept();
  ASSERT_TRUE(busyR);
  auto moveBusy = [&](uint8_t seed) {
    auto data = pattern(1 << 20, seed);
    std::thread w([&] { ASSERT_TRUE((*busyW)->write(data.data(), data.size())); });
    std::vector<char> got(data.size());
    EXPECT_TRUE(readFull(**busyR, got.data(), got.size()));
    w.join();
    EXPECT_TRUE(got == data);
  };
  for (bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "close" : "deadline");
    auto w = p.client->open();
    ASSERT_TRUE(w);
    auto r = p.server->accept();
    ASSERT_TRUE(r);
    Result<size_t> last = size_t{0};
    std::atomic<bool> finished{false};
    std::thread reader([&] {
      char c;
      // The first byte is handed to this reader; the next read finds the
      // connection free and waits on it itself.
      last = (*r)->read(&c, 1);
      if (last) last = (*r)->read(&c, 1);
      finished = true;
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE((*w)->write("x", 1));
    std::this_thread::sleep_for(50ms);
    moveBusy(1);
    if (byClose)
      (*r)->close();
    else
      (*r)->setReadDeadline(Clock::now());
    EXPECT_TRUE(test::waitFor([&] { return finished.load(); }, 2000ms)) << "the reader was not woken";
    if (!finished) p.server->close();  // frees it, so the test ends
    reader.join();
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().is(byClose ? errClosed : errTimeout)) << last.error().message();
    moveBusy(2);
  }
}

TEST(MuxSession, CloseEndsEverythingAtBothEnds) {
  Pair p = pipeSessions();
  auto a = p.client->open();
  ASSERT_TRUE(a);
  auto b = p.server->accept();
  ASSERT_TRUE(b);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.client->close();
  });
  char c;
  auto r = (*a)->read(&c, 1);  // blocked until the close
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errSessionShutdown));
  EXPECT_TRUE(p.client->done()->fired());
  EXPECT_FALSE(p.client->open());
  // The peer sees its connection end, not a clean EOF on the stream.
  EXPECT_TRUE(p.server->done()->waitFor(3s));
  r = (*b)->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errEOF)) << r.error().message();
  EXPECT_TRUE(r.error().is(errSessionShutdown));
  EXPECT_FALSE(p.server->accept());
}

// A Conn whose reads, once broken by close(), take a while to return, as a
// TLS connection may; and that can run a hook on the session's reader thread.
class SlowToLetGo : public Conn {
public:
  explicit SlowToLetGo(ConnPtr inner) : inner_(std::move(inner)) {}
  std::atomic<bool> readerLeft{false};
  std::function<void()> onRead;  // set before the session starts

  Result<size_t> read(void* buf, size_t n) override {
    if (onRead) onRead();
    auto r = inner_->read(buf, n);
    if (!r) {
      std::this_thread::sleep_for(150ms);
      readerLeft = true;
    }
    return r;
  }
  Status write(const void* buf, size_t n) override { return inner_->write(buf, n); }
  void close() override { inner_->close(); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

private:
  ConnPtr inner_;
};

TEST(MuxSession, CloseJoinsTheSessionThreads) {
  {
    auto [a, b] = pipePair(1 << 20);
    auto* slow = new SlowToLetGo(std::move(a));
    auto s = Session::client(ConnPtr(slow), testConfig());
    auto peer = Session::server(std::move(b), testConfig());
    auto st = s->open();
    ASSERT_TRUE(st);
    ASSERT_TRUE(peer->accept());
    s->close();
    // The reader thread was still inside the connection's read: close waited for it.
    EXPECT_TRUE(slow->readerLeft.load());
  }
  {
    // A close from the session's own reader thread ends the session without
    // joining that thread (which would deadlock or abort).
    auto [a, b] = pipePair(1 << 20);
    auto* slow = new SlowToLetGo(std::move(a));
    std::atomic<Session*> self{nullptr};
    std::atomic<bool> closeAsked{false}, closedInside{false};
    slow->onRead = [&] {
      if (closeAsked.exchange(false)) {
        self.load()->close();
        closedInside = true;
      }
    };
    auto s = Session::client(ConnPtr(slow), testConfig());
    self = s.get();
    auto peer = Session::server(std::move(b), testConfig());
    closeAsked = true;
    ASSERT_TRUE(peer->open());  // a frame for the reader, then its next read closes
    ASSERT_TRUE(s->done()->waitFor(3s));
    EXPECT_TRUE(test::waitFor([&] { return closedInside.load(); }, 3000ms));
    EXPECT_TRUE(s->closeError()->is(errSessionShutdown));
    s->close();  // and the owner's close joins what is left
    EXPECT_TRUE(slow->readerLeft.load());
  }
}

// Wake-ups of this process's session reader threads so far.
long muxReaderSwitches() {
  long total = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "mux-read") continue;
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// While a stream's reader waits on the connection itself, the session's
// reader thread sleeps instead of checking on it every few milliseconds.
TEST(MuxSession, IdleSessionReaderDoesNotPoll) {
  Pair p = pipeSessions();
  auto w = p.client->open();
  ASSERT_TRUE(w);
  auto r = p.server->accept();
  ASSERT_TRUE(r);
  std::atomic<bool> first{false};
  Result<size_t> last = size_t{0};
  std::thread reader([&] {
    char c;
    // The first byte is handed over; the second read waits on the connection itself.
    last = (*r)->read(&c, 1);
    first = true;
    (*r)->setReadDeadline(Clock::now() + 800ms);
    if (last) last = (*r)->read(&c, 1);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*w)->write("x", 1));
  ASSERT_TRUE(test::waitFor([&] { return first.load(); }, 2000ms));
  std::this_thread::sleep_for(100ms);
  long before = muxReaderSwitches();
  std::this_thread::sleep_for(500ms);
  long wakeups = muxReaderSwitches() - before;
  reader.join();
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().is(errTimeout)) << last.error().message();
  // Polling every 2 ms would be about 250 here.
  EXPECT_LT(wakeups, 20);
}

TEST(MuxSession, AcceptHonoursContext) {
  Pair p = pipeSessions();
  auto ctx = Context::background().withTimeout(50ms);
  auto r = p.server->accept(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadlineExceeded));
}

TEST(MuxSession, KeepAliveDetectsDeadPeer) {
  Config cfg = testConfig();
  cfg.enableKeepAlive = true;
  cfg.keepAliveInterval = 30ms;
  cfg.connectionWriteTimeout = 1s;  // generous: a loaded machine must not look dead

  // A live peer answers the pings and the session stays up.
  Pair live = pipeSessions(cfg);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(live.client->isClosed());
  auto rtt = live.client->ping();
  ASSERT_TRUE(rtt) << rtt.error().message();

  // A peer that never answers is given up on.
  auto [s, peer] = withRawPeer(true, cfg);
  ASSERT_TRUE(s->done()->waitFor(10s));
  ASSERT_TRUE(s->closeError());
  EXPECT_TRUE(s->closeError()->is(errKeepAliveTimeout));
  auto f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(Type::Ping, f->first.type);
  EXPECT_EQ(kFlagSYN, f->first.flags);
}

// What goes on the wire for opens, accepts, pings and window updates, as a
// raw yamux peer sees it.
TEST(MuxWire, FramesMatchTheFraming) {
  auto [s, peer] = withRawPeer(true);
  auto a = s->open();
  ASSERT_TRUE(a);
  auto f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(sameHeader(f->first, Type::WindowUpdate, kFlagSYN, 1, 0));
  ASSERT_TRUE((*a)->write("hey", 3));
  f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(sameHeader(f->first, Type::Data, 0, 1, 3));
  EXPECT_EQ("hey", f->second);

  // The peer opens stream 2 with data on its SYN; accepting answers ACK.
  peer.send(Type::Data, kFlagSYN, 2, 5, "hello");
  auto b = s->accept();
  ASSERT_TRUE(b);
  f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(sameHeader(f->first, Type::WindowUpdate, kFlagACK, 2, 0));
  char buf[5];
  ASSERT_TRUE(readFull(**b, buf, 5));
  EXPECT_EQ("hello", std::string(buf, 5));

  // Ping value comes back with ACK.
  peer.send(Type::Ping, kFlagSYN, 0, 0xDEADBEEF);
  f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(sameHeader(f->first, Type::Ping, kFlagACK, 0, 0xDEADBEEF));

  // A full window from the peer, read by the application, earns a window
  // update that lets the peer keep going.
  peer.send(Type::Data, 0, 2, kInitialStreamWindow - 5, std::string(kInitialStreamWindow - 5, 'z'));
  std::vector<char> sink(kInitialStreamWindow - 5);
  ASSERT_TRUE(readFull(**b, sink.data(), sink.size()));
  f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(Type::WindowUpdate, f->first.type);
  EXPECT_EQ(2u, f->first.streamID);
  EXPECT_GE(f->first.length, kInitialStreamWindow);

  // FIN is a window update with the FIN flag; a Go Away refuses later opens.
  (*a)->close();
  f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(sameHeader(f->first, Type::WindowUpdate, kFlagFIN, 1, 0));
  peer.send(Type::GoAway, 0, 0, 0);
  EXPECT_TRUE(test::waitFor([&] {
    auto o = s->open();
    return !o && o.error().is(errRemoteGoAway);
  }, 2000ms));
  EXPECT_FALSE(s->isClosed());
}

// The window a reader grants doubles from 256 KiB each time it is used up,
// and stops at the configured maximum.
TEST(MuxWire, WindowGrowsToMaximum) {
  auto [s, peer] = withRawPeer(false);
  peer.send(Type::WindowUpdate, kFlagSYN, 1, 0);
  auto a = s->accept();
  ASSERT_TRUE(a);
  auto f = peer.next();  // the ACK
  ASSERT_TRUE(f);
  uint32_t credit = kInitialStreamWindow;
  std::vector<uint32_t> windows;
  std::vector<char> sink(8 << 20);
  for (int round = 0; round < 7; round++) {
    peer.send(Type::Data, 0, 1, credit, std::string(credit, 'w'));
    ASSERT_TRUE(readFull(**a, sink.data(), credit));
    f = peer.next();
    ASSERT_TRUE(f);
    ASSERT_EQ(Type::WindowUpdate, f->first.type);
    credit = f->first.length;  // everything was read, so the delta is the whole window
    windows.push_back(credit);
  }
  const std::vector<uint32_t> want = {512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 8 << 20, 8 << 20};
  EXPECT_EQ(want, windows);
}

// Data goes out in frames as large as both the frame limit and the peer's
// window allow, and waits for more window once that is spent.
TEST(MuxWire, DataFramesFillWindowUpToLimit) {
  struct Case {
    uint32_t limit;
    std::vector<uint32_t> first, afterUpdate;  // frame sizes seen
  };
  const Case cases[] = {
      {100 << 10, {100 << 10, 100 << 10, 56 << 10}, {100 << 10, 100 << 10, 100 << 10, 44 << 10}},
      {256 << 10, {256 << 10}, {256 << 10, 88 << 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Config cfg = testConfig();
    cfg.maxFramePayload = c.limit;
    auto [s, peer] = withRawPeer(true, cfg);
    auto a = s->open();
    ASSERT_TRUE(a);
    auto data = pattern(600 << 10, c.limit);
    std::thread w([&] { EXPECT_TRUE((*a)->write(data.data(), data.size())); });
    auto f = peer.next();  // the SYN
    ASSERT_TRUE(f);
    std::string got;
    auto frames = [&](size_t n) {
      std::vector<uint32_t> sizes;
      while (sizes.size() < n) {
        auto d = peer.next();
        if (!d) break;
        EXPECT_EQ(Type::Data, d->first.type);
        sizes.push_back(d->first.length);
        got += d->second;
      }
      return sizes;
    };
    EXPECT_EQ(c.first, frames(c.first.size()));
    std::this_thread::sleep_for(100ms);  // nothing more without window
    EXPECT_EQ(kInitialStreamWindow, got.size());
    peer.send(Type::WindowUpdate, 0, 1, 1 << 20);
    EXPECT_EQ(c.afterUpdate, frames(c.afterUpdate.size()));
    w.join();
    EXPECT_TRUE(got == std::string(data.begin(), data.end()));
  }
}

// Writers queue for the connection. One whose deadline passes while it waits
// behind a blocked write fails, and its frame never goes out; later writes on
// its stream still do, and the blocked write completes intact.
TEST(MuxWire, QueuedWriterTimesOutCleanly) {
  auto [s, peer] = withRawPeer(true);
  auto a = s->open();
  auto b = s->open();
  ASSERT_TRUE(a && b);
  for (uint32_t id : {1u, 3u}) peer.send(Type::WindowUpdate, kFlagACK, id, 8 << 20);
  auto big = pattern(4 << 20, 9);  // more than the pipe holds: blocks until the peer reads
  std::thread bigWriter([&] { EXPECT_TRUE((*a)->write(big.data(), big.size())); });
  std::this_thread::sleep_for(200ms);
  (*b)->setWriteDeadline(Clock::now() + 100ms);
  auto w = (*b)->write("lost", 4);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(errTimeout)) << w.error().message();
  (*b)->setWriteDeadline(std::nullopt);
  std::thread small([&] { EXPECT_TRUE((*b)->write("sent", 4)); });

  std::string on1, on3;
  while (on1.size() < big.size() || on3.size() < 4) {
    auto f = peer.next();
    ASSERT_TRUE(f);
    if (f->first.type != Type::Data) continue;
    (f->first.streamID == 1 ? on1 : on3) += f->second;
  }
  bigWriter.join();
  small.join();
  EXPECT_TRUE(on1 == std::string(big.begin(), big.end()));
  EXPECT_EQ("sent", on3);
}

// A waiting reader's buffer is filled straight from the connection. However
// the frame is cut across reads, deadlines and closes, every byte arrives once
// and in order, and a read never returns while its buffer is being written
// (ASan sees a write into a freed buffer).
TEST(MuxWire, WaitingReaderGetsFrameInOrder) {
  enum class Cut { SmallReads, DeadlineMidFrame, CloseMidFrame };
  for (Cut cut : {Cut::SmallReads, Cut::DeadlineMidFrame, Cut::CloseMidFrame}) {
    SCOPED_TRACE(static_cast<int>(cut));
    auto [s, peer] = withRawPeer(false);
    peer.send(Type::WindowUpdate, kFlagSYN, 1, 0);
    auto a = s->accept();
    ASSERT_TRUE(a);
    auto data = pattern(200 << 10, 3);
    const std::string payload(data.begin(), data.end());
    constexpr size_t kHead = 50 << 10;

    std::vector<char> got;
    std::optional<Error> firstErr;
    std::thread reader([&] {
      size_t bufSize = cut == Cut::SmallReads ? 777 : 300 << 10;
      if (cut == Cut::DeadlineMidFrame) (*a)->setReadDeadline(Clock::now() + 300ms);
      auto buf = std::make_unique<std::vector<char>>(bufSize);
      auto r = (*a)->read(buf->data(), buf->size());
      if (!r) {
        firstErr = r.error();
        return;
      }
      got.insert(got.end(), buf->data(), buf->data() + *r);
      buf.reset();
      (*a)->setReadDeadline(std::nullopt);
      auto rest = readAll(**a);
      got.insert(got.end(), rest.begin(), rest.end());
    });
    std::this_thread::sleep_for(100ms);  // the reader waits first
    peer.sendBytes(rawHeader(0, 0, 0, 1, static_cast<uint32_t>(payload.size())) + payload.substr(0, kHead));
    std::this_thread::sleep_for(400ms);
    if (cut == Cut::CloseMidFrame) (*a)->close();
    peer.sendBytes(payload.substr(kHead));
    peer.send(Type::WindowUpdate, kFlagFIN, 1, 0);
    reader.join();
    if (cut == Cut::CloseMidFrame) {
      ASSERT_TRUE(firstErr);
      EXPECT_TRUE(firstErr->is(errClosed)) << firstErr->message();
      // The session goes on: a new stream still carries data.
      peer.send(Type::Data, kFlagSYN, 3, 2, "ok");
      auto b = s->accept();
      ASSERT_TRUE(b);
      char two[2];
      ASSERT_TRUE(readFull(**b, two, 2));
      EXPECT_EQ("ok", std::string(two, 2));
    } else {
      ASSERT_FALSE(firstErr) << firstErr->message();
      EXPECT_TRUE(got == data);
    }
    EXPECT_FALSE(s->isClosed());
  }
}

// Payloads buffered for a reader that is not reading come out whole and in
// order, however the peer cut them: tiny frames (packed together in memory)
// between larger ones.
TEST(MuxWire, BufferedFramesOfMixedSizesKeepOrder) {
  auto [s, peer] = withRawPeer(false);
  peer.send(Type::WindowUpdate, kFlagSYN, 1, 0);
  auto a = s->accept();
  ASSERT_TRUE(a);
  auto data = pattern(kInitialStreamWindow, 11);
  std::string wire;
  for (size_t off = 0, i = 0; off < data.size(); i++) {
    size_t n = std::min(data.size() - off, i % 50 == 0 ? 9000 : i % 7 + 1);
    wire += rawHeader(0, 0, 0, 1, static_cast<uint32_t>(n));
    wire.append(data.data() + off, n);
    off += n;
  }
  peer.sendBytes(wire);
  peer.send(Type::WindowUpdate, kFlagFIN, 1, 0);
  std::this_thread::sleep_for(200ms);  // all of it buffered before the first read
  EXPECT_TRUE(readAll(**a) == data);
}

TEST(MuxWire, BacklogOverflowIsReset) {
  Config cfg = testConfig();
  cfg.acceptBacklog = 2;
  auto [s, peer] = withRawPeer(false, cfg);
  for (uint32_t id : {1u, 3u, 5u}) peer.send(Type::WindowUpdate, kFlagSYN, id, 0);
  auto f = peer.next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(sameHeader(f->first, Type::WindowUpdate, kFlagRST, 5, 0));
  EXPECT_EQ(2u, s->numStreams());
  EXPECT_FALSE(s->isClosed());
}

TEST(MuxWire, OpenWithoutAnswerEndsSession) {
  Config cfg = testConfig();
  cfg.streamOpenTimeout = 300ms;
  auto [s, peer] = withRawPeer(true, cfg);
  auto a = s->open();
  ASSERT_TRUE(a);
  ASSERT_TRUE(s->done()->waitFor(3s));
  EXPECT_TRUE(s->closeError()->is(errOpenTimeout));
  char c;
  EXPECT_TRUE((*a)->read(&c, 1).error().is(errOpenTimeout));

  // An answered open is not timed out.
  auto [s2, peer2] = withRawPeer(true, cfg);
  auto b = s2->open();
  ASSERT_TRUE(b);
  peer2.send(Type::WindowUpdate, kFlagACK, 1, 0);
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(s2->isClosed());
}

TEST(MuxWire, CloseTimeoutResetsStream) {
  Config cfg = testConfig();
  cfg.streamCloseTimeout = 100ms;
  auto [s, peer] = withRawPeer(false, cfg);
  peer.send(Type::WindowUpdate, kFlagSYN, 1, 0);
  auto a = s->accept();
  ASSERT_TRUE(a);
  (*a)->close();
  std::vector<Header> seen;
  for (int i = 0; i < 3; i++) {
    auto f = peer.next();
    ASSERT_TRUE(f);
    seen.push_back(f->first);
  }
  EXPECT_TRUE(sameHeader(seen[0], Type::WindowUpdate, kFlagACK, 1, 0));
  EXPECT_TRUE(sameHeader(seen[1], Type::WindowUpdate, kFlagFIN, 1, 0));
  EXPECT_TRUE(sameHeader(seen[2], Type::WindowUpdate, kFlagRST, 1, 0));
  EXPECT_EQ(0u, s->numStreams());
}

// Any malformed frame ends the session with a protocol error, and the peer
// is told so with Go Away code 1 before the connection closes.
TEST(MuxWire, MalformedFramesEndSession) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string open1 = rawHeader(0, 1, kFlagSYN, 1, 0);
  const Case cases[] = {
      {"version 1", rawHeader(1, 2, kFlagSYN, 0, 0)},
      {"unknown type", rawHeader(0, 9, 0, 0, 0)},
      {"unknown go away code", rawHeader(0, 3, 0, 0, 7)},
      {"stream ID of our side", rawHeader(0, 1, kFlagSYN, 2, 0)},
      {"stream ID zero", rawHeader(0, 0, kFlagSYN, 0, 0)},
      {"duplicate SYN", open1 + open1},
      {"data beyond the window", open1 + rawHeader(0, 0, 0, 1, kInitialStreamWindow + 1)},
      {"data after FIN", open1 + rawHeader(0, 1, kFlagFIN, 1, 0) + rawHeader(0, 0, 0, 1, 1) + "x"},
      {"oversized frame for unknown stream", rawHeader(0, 0, 0, 9, 0xFFFFFFFF)},
      {"window overflow", open1 + rawHeader(0, 1, 0, 1, 0xFFFFFFFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, peer] = withRawPeer(false);
    peer.sendBytes(c.bytes);
    ASSERT_TRUE(s->done()->waitFor(3s));
    ASSERT_TRUE(s->closeError());
    EXPECT_TRUE(s->closeError()->is(errProtocol)) << s->closeError()->message();
    // Skip the ACK/RST of a stream the bytes opened; then the Go Away.
    std::optional<std::pair<Header, std::string>> f;
    do f = peer.next();
    while (f && f->first.type != Type::GoAway);
    ASSERT_TRUE(f);
    EXPECT_TRUE(sameHeader(f->first, Type::GoAway, 0, 0, 1));
    EXPECT_FALSE(peer.next());  // then the connection ends
  }
}

}  // namespace
}  // namespace qm::mux
