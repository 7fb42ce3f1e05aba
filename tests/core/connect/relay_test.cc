// Relayed byte streams: bufConn, splice, the room URL, and joining rooms
// that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/connect/relay.h"
#include "platform/http/ws.h"
#include "tests/support/fixtures.h"
#include "tests/support/ws_fake.h"

namespace qm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string readN(Conn& c, size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(readFull(c, out.data(), n));
  return out;
}

TEST(Relay, BufConnReadsBufferedBytesBeforeTheStream) {
  auto [near, far] = pipePair();
  std::shared_ptr<Conn> s(std::move(near));
  bufConn b(s, "hello ");
  ASSERT_TRUE(far->write("world", 5));
  EXPECT_EQ(readN(b, 11), "hello world");
  ASSERT_TRUE(b.write("back", 4));
  EXPECT_EQ(readN(*far, 4), "back");
  b.close();
  char c;
  EXPECT_FALSE(far->read(&c, 1));
}

// Two pipes joined by splice: bytes cross both ways unchanged, and one end
// closing closes the other pipe's end too.
TEST(Relay, SpliceCopiesBothWaysThenClosesBoth) {
  auto [a, aRelay] = pipePair(64 << 10);
  auto [bRelay, b] = pipePair(64 << 10);
  std::thread relay([&, x = aRelay.get(), y = bRelay.get()] { splice(*x, *y); });

  const std::string up = pattern(3 << 20, 1), down = pattern(1 << 20, 2);
  std::thread writer([&] {
    EXPECT_TRUE(a->write(up.data(), up.size()));
  });
  std::thread backWriter([&] { EXPECT_TRUE(b->write(down.data(), down.size())); });
  EXPECT_TRUE(readN(*b, up.size()) == up);
  EXPECT_TRUE(readN(*a, down.size()) == down);
  writer.join();
  backWriter.join();

  a->close();
  relay.join();
  char c;
  auto r = b->read(&c, 1);
  EXPECT_FALSE(r);
}

TEST(Relay, RoomURL) {
  struct Case {
    std::string base, room, token, want;
  } cases[] = {
      {"http://127.0.0.1:8080", "r1", "tok", "ws://127.0.0.1:8080/v1/relay?room=r1&t=tok"},
      {"https://mesh.example.org//", "r1", "tok", "wss://mesh.example.org/v1/relay?room=r1&t=tok"},
      {"wss://mesh.example.org/base/path", "r", "t", "wss://mesh.example.org/v1/relay?room=r&t=t"},
      {"ws://h:1", "a&t=evil#x", "p+q/=", "ws://h:1/v1/relay?room=a%26t%3Devil%23x&t=p%2Bq%2F%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayURL(c.base, c.room, c.token), c.want) << c.base;
}

// A room server that plays one script per connection and records what the
// client sent and how it closed.
struct Room {
  std::function<void(test::WsPeer&)> play;
  std::atomic<int> closeCode{-1};
  std::atomic<size_t> largest{0};
  std::atomic<size_t> received{0};
  test::WsFake fake{[this](test::WsPeer& p) {
    play(p);
    while (auto m = p.read()) {
      largest = std::max(largest.load(), m->data.size());
      received += m->data.size();
      if (m->binary) p.send(m->data, true);  // echo
    }
    closeCode = p.clientCloseCode();
  }};
  std::string base() const { return fake.httpBase(); }
};

const std::string kToken = "s3cret-Token";

TEST(Relay, HostileRoomsFailWithoutLeakingTheToken) {
  struct Case {
    const char* name;
    std::function<void(test::WsPeer&)> play;
    std::string wantErr;  // substring
    int wantClose;        // the client's close code; 0: none checked
  } cases[] = {
      {"binary ready", [](test::WsPeer& p) { p.send("ready", true); }, "the relay didn't pair the devices", 1008},
      {"other text", [](test::WsPeer& p) { p.text("welcome"); }, "the relay didn't pair the devices", 1008},
      {"junk", [](test::WsPeer& p) { p.send(std::string("\x00\xff\x13", 3), true); },
       "the relay didn't pair the devices", 1008},
      {"oversize", [](test::WsPeer& p) { p.send(std::string((2u << 20) + 1, 'x'), true); }, "too big", 1009},
      {"early close", [](test::WsPeer& p) { p.close(1000); }, "closed by peer", 0},
      {"silence", [](test::WsPeer&) {}, "timeout", 1008},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    room.play = c.play;
    auto s = dialRoom(Context::background(), room.base(), "room-1", kToken, 1500ms);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.wantErr));
    EXPECT_THAT(s.error().message(), Not(HasSubstr(kToken)));
    if (c.wantClose) EXPECT_TRUE(test::waitFor([&] { return room.closeCode == c.wantClose; }, 3s)) << room.closeCode;
  }

  // Refused upgrades and unreachable services name neither URL nor token.
  test::WsFake refusing([](test::WsPeer&) {}, [](const std::string&) { return 404; });
  auto s = dialRoom(Context::background(), refusing.httpBase(), "room-1", kToken, 2s);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("404"));
  for (std::string base : {refusing.httpBase(), std::string("http://127.0.0.1:1"), std::string("http://[::1")}) {
    auto e = dialRoom(Context::background(), base, "room-1", kToken, 2s);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().message(), Not(HasSubstr(kToken))) << base;
    EXPECT_THAT(e.error().message(), Not(HasSubstr("t=s3"))) << base;
  }
}

// A paired room is a byte stream: large writes go out as messages far below
// the room's 2 MiB limit and come back in order.
TEST(Relay, PairedRoomCarriesBytesInSmallMessages) {
  Room room;
  std::string target;
  room.play = [&](test::WsPeer& p) {
    target = p.target();
    p.text("ready");
  };
  auto s = dialRoom(Context::background(), room.base() + "/", "room 7", kToken);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(target, "/v1/relay?room=room+7&t=" + kToken);
  const std::string data = pattern(5 << 20, 3);
  std::thread w([&] { EXPECT_TRUE((*s)->write(data.data(), data.size())); });
  EXPECT_TRUE(readN(**s, data.size()) == data);
  w.join();
  EXPECT_GT(room.largest.load(), 0u);
  EXPECT_LE(room.largest.load(), 1u << 20);
  (*s)->close();
  EXPECT_TRUE(test::waitFor([&] { return room.closeCode == 1000; }, 3s));
}

// Ending the caller's context ends a wait for "ready" at once.
TEST(Relay, CancelEndsTheWaitForReady) {
  Room room;
  room.play = [](test::WsPeer&) {};
  auto ctx = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto began = Clock::now();
  auto s = dialRoom(ctx, room.base(), "r", kToken);
  t.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errCanceled)) << s.error().message();
  EXPECT_LT(Clock::now() - began, 5s);
}

Identity identity(uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return NewIdentity(crypto::ed25519FromSeed(seed)).value();
}

// The accepting side may have read part of the client's hello already (it
// came in one read with the message before): handed over as buffered
// bytes, the handshake still completes, and both ends get the relay path.
TEST(Relay, HandshakeTakesBytesItsStreamHadBuffered) {
  Identity a = identity(1), b = identity(2);
  TrustFunc trust = [](const std::string&, const crypto::Ed25519Pub&) { return true; };
  auto [ca, cb] = pipePair();
  std::shared_ptr<Conn> sa(std::move(ca)), sb(std::move(cb));
  Result<std::shared_ptr<muxLink>> la = fail("not run");
  std::thread dialer([&] {
    la = relayHandshake(a, trust, sa, {}, true, b.ID, "r-device", Context::background());
  });
  std::string early(10, '\0');
  ASSERT_TRUE(readFull(*sb, early.data(), early.size()));
  auto lb = relayHandshake(b, trust, sb, early, false, a.ID, "r-device", Context::background());
  dialer.join();
  ASSERT_TRUE(la) << la.error().message();
  ASSERT_TRUE(lb) << lb.error().message();
  EXPECT_EQ((*la)->Path(), (Path{"relay", "r-device", "", "relay"}));
  EXPECT_EQ((*lb)->Path(), (*la)->Path());
  EXPECT_EQ((*lb)->Peer(), a.ID);
  EXPECT_EQ((*la)->ID(), (*lb)->ID());
  (*la)->Close();
  (*lb)->Close();
}

// A relay that says nothing after "ok": the handshake ends at its limit, or
// at once when the caller's context ends.
TEST(Relay, SilentRelayEndsTheHandshake) {
  Identity a = identity(1), b = identity(2);
  TrustFunc trust = [](const std::string&, const crypto::Ed25519Pub&) { return true; };
  {
    auto [ca, cb] = pipePair();
    auto began = Clock::now();
    auto l = relayHandshake(a, trust, std::shared_ptr<Conn>(std::move(ca)), {}, true, b.ID, "r", Context::background(),
                            300ms);
    ASSERT_FALSE(l);
    EXPECT_LT(Clock::now() - began, 5s);
  }
  {
    auto [ca, cb] = pipePair();
    auto ctx = Context::background().withCancel();
    std::thread t([&] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    auto began = Clock::now();
    auto l = relayHandshake(a, trust, std::shared_ptr<Conn>(std::move(ca)), {}, true, b.ID, "r", ctx);
    t.join();
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().is(errCanceled)) << l.error().message();
    EXPECT_LT(Clock::now() - began, 5s);
  }
}

}  // namespace
}  // namespace qm
