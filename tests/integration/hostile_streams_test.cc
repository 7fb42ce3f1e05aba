// A peer that sends garbage on its streams: the engine closes each such
// stream and goes on serving the link.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "core/sync/proto.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

// The prefix is the JSON's byte count in network byte order, not counting itself: frame("nul") is
// 00 00 00 03 followed by nul. The length is right even when the JSON is broken, so such a case
// fails on its content and not on its size.
std::string frame(const std::string& json) {
  uint32_t n = htonl(static_cast<uint32_t>(json.size()));
  std::string out(reinterpret_cast<const char*>(&n), 4);
  return out + json;
}

// A header without its body, for announcing a size that the bytes after it need not match.
std::string lengthOnly(uint32_t len) {
  uint32_t n = htonl(len);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// Returns the encoded message without a length prefix, so callers pass it through frame(). The
// name "flood" is what the control stream test later looks for.
std::string hugeState(size_t folders) {
  PeerState st;
  st.Name = "flood";
  for (size_t i = 0; i < folders; i++)
    st.Folders.push_back({"f" + std::to_string(i), "Folder " + std::to_string(i), "", 1, 0});
  Msg m;
  m.T = "state";
  m.State = st;
  return encodeMsg(m);
}

// sb is declared before the nodes because their data directories lie in it: members are built in
// this order and destroyed in reverse.
struct Hostile : ::testing::Test {
  test::Sandbox sb;
  Node srv = test::makeNode(sb, "server");
  Node peer = test::makeNode(sb, "peer");
  LinkPtr mine;  // the peer's end
  LinkPtr theirs;
  std::thread acceptor;
  std::vector<ConnPtr> accepted;  // owned by the acceptor thread until it ends

  void SetUp() override {
    test::shareAccount({&srv, &peer});
    ASSERT_TRUE(srv.eng->Start());
    ASSERT_TRUE(srv.eng->AddFolder("docs", "Docs", sb.sub("docs"), "", false));
    // Only the server runs an engine; the test is the peer. It accepts the
    // server's streams (so the link's opens are acknowledged) and leaves them
    // unread.
    auto [p, s] = test::makeLinkPair(peer, srv);
    ASSERT_TRUE(p && s);
    mine = p;
    theirs = s;
    // The thread holds its own copy of the link pointer and waits in Accept without a deadline. It
    // ends only when Accept fails, which TearDown brings about by closing the link.
    acceptor = std::thread([link = p, this] {
      for (;;) {
        auto st = link->Accept(Context::background());
        if (!st) return;
        accepted.push_back(std::move(*st));
      }
    });
    srv.eng->addLink(s);
    ASSERT_TRUE(srv.eng->link(peer.id->ID));
  }
  // Closing comes before the join, since the acceptor would otherwise sit in Accept and the join
  // would hang. Both checks matter when an assertion ended SetUp early and left no link or thread.
  void TearDown() override {
    if (mine) mine->Close();
    if (acceptor.joinable()) acceptor.join();
    srv.eng->Stop();
    peer.eng->Stop();
  }

  // The five seconds bound the opening alone, not later reads or writes. A failure is recorded
  // without ending the test and gives nullptr, so callers check the result.
  ConnPtr open() {
    auto ctx = Context::background().withTimeout(5s);
    auto st = mine->Open(ctx);
    ctx.cancel();
    EXPECT_TRUE(st);
    return st ? std::move(*st) : nullptr;
  }

  // The server ends the stream: our read sees its end (nothing else).
  void expectClosedByServer(Conn& c, const std::string& what) {
    // Set once before the loop, so ten seconds cover all the reads together. Bytes that arrive are
    // dropped, and any error but a timeout counts as the end.
    c.setReadDeadline(Clock::now() + 10s);
    char buf[256];
    for (;;) {
      auto k = c.read(buf, sizeof buf);
      if (!k) {
        EXPECT_FALSE(k.error().is(errTimeout)) << what << ": the server kept the stream open";
        return;
      }
    }
  }

  // Besides answering a ping, the server must still hold the very same link object: a replacement
  // link would fail the comparison with theirs.
  void expectLinkServes(const std::string& what) {
    auto p = Engine::pingLink(*mine, 3s);
    EXPECT_TRUE(p) << what << ": " << (p ? "" : p.error().message());
    auto cur = srv.eng->link(peer.id->ID);
    ASSERT_TRUE(cur) << what;
    EXPECT_EQ(cur->link, theirs) << what;
    EXPECT_FALSE(theirs->Done()->fired()) << what;
  }
};

TEST_F(Hostile, MalformedStreamsAreClosedAndTheLinkStays) {
  const std::string openSync = frame(R"({"t":"open","kind":"sync"})");
  const std::string openCtl = frame(R"({"t":"open","kind":"ctl"})");
  struct Case {
    const char* what;
    std::string bytes;
    bool finish;  // end our writing side after the bytes
  };
  // Cases with finish false must be refused on the bytes alone, so an oversized length is turned
  // down without any body. The truncated ones need finish, as more bytes could still come:
  // "truncated body" announces 100 bytes and sends 11.
  const Case cases[] = {
      {"bad JSON first", frame("{\"t\":\"open\",\"kind\":"), false},
      {"not an object", frame("[\"open\"]"), false},
      {"NUL after a valid open", frame(std::string(R"({"t":"open","kind":"sync"})") + '\0' + "junk"), false},
      {"empty frame", lengthOnly(0), false},
      {"first message not open", frame(R"({"t":"index","f":"docs"})"), false},
      {"unknown kind", frame(R"({"t":"open","kind":"shell"})"), false},
      {"relay kind without relays", frame(R"({"t":"open","kind":"relay","to":"x"})"), false},
      {"state that is not an object", frame(R"({"t":"open","kind":"ctl","state":7})"), false},
      {"64 MiB + 1 length", lengthOnly(kMaxMsg + 1), false},
      {"max length", lengthOnly(0xffffffffu), false},
      {"truncated length", std::string("\0\0", 2), true},
      {"truncated body", lengthOnly(100) + R"({"t":"open")", true},
      {"sync then bad JSON", openSync + frame("{]"), false},
      {"sync then index with files a list", openSync + frame(R"({"t":"index","f":"docs","files":[1]})"), false},
      {"sync then oversized length", openSync + lengthOnly(kMaxMsg + 1), false},
      {"sync then truncated get", openSync + lengthOnly(50) + R"({"t":"get")", true},
      {"ctl then bad JSON", openCtl + frame("nul"), false},
      {"ctl then entry not an object",
       openCtl + frame(R"({"t":"state","files":{"a":"b"}})"), false},
  };
  // All cases share one link, so harm done by an earlier stream shows in the later ones.
  for (const Case& c : cases) {
    auto s = open();
    ASSERT_TRUE(s);
    s->setWriteDeadline(Clock::now() + 5s);
    ASSERT_TRUE(s->write(c.bytes.data(), c.bytes.size())) << c.what;
    if (c.finish) {
      // Only the writing side ends here; the reading side stays open to see the server's answer.
      ASSERT_TRUE(s->closeWrite()) << c.what;
    }
    // Must come before our own close(), after which a failing read would say nothing about the
    // server.
    expectClosedByServer(*s, c.what);
    s->close();
    expectLinkServes(c.what);
  }
}

TEST_F(Hostile, StalledStreamBlocksNothing) {
  // Half a frame, then silence: the stream waits for its first message while
  // the rest of the link is served.
  auto stalled = open();
  ASSERT_TRUE(stalled);
  // Announces 1000 bytes and sends 5 of them.
  std::string half = lengthOnly(1000) + "{\"t\":";
  ASSERT_TRUE(stalled->write(half.data(), half.size()));
  auto sync = open();
  ASSERT_TRUE(sync);
  // This one stalls a step later: its open message is whole, and the wait is for the body of the
  // second.
  std::string start = frame(R"({"t":"open","kind":"sync"})") + lengthOnly(1000);
  ASSERT_TRUE(sync->write(start.data(), start.size()));
  expectLinkServes("with two stalled streams");
  // Both stalled streams are still open while this third one asks for a real index.
  auto s = newSession(open(), srv.id->ID);
  Msg m;
  m.T = "open";
  m.Kind = "sync";
  ASSERT_TRUE(s->write(m));
  auto idx = s->getIndex("docs");
  EXPECT_TRUE(idx) << idx.error().message();
}

TEST_F(Hostile, OversizedStateIsIgnoredOnALiveControlStream) {
  auto s = newSession(open(), srv.id->ID);
  Msg m;
  m.T = "open";
  m.Kind = "ctl";
  ASSERT_TRUE(s->write(m));
  // The state the server holds for the peer now, or nullopt when it has no view of the peer or no
  // state yet.
  auto announced = [&]() -> std::optional<PeerState> {
    auto p = srv.eng->peerView(peer.id->ID);
    return p ? p->state : std::nullopt;
  };
  // One folder above the 500 accepted below. The message is already encoded, so it is framed by
  // hand and written to the session's underlying stream.
  std::string big = frame(hugeState(501));
  s->stream().setWriteDeadline(Clock::now() + 10s);
  ASSERT_TRUE(s->stream().write(big.data(), big.size()));
  // The stream stays open: a later state on it is taken, the flood never was.
  Msg next;
  next.T = "state";
  next.State = PeerState{"after", {{"elsewhere", "Elsewhere", "", 5, 0}}, {}, true};
  ASSERT_TRUE(s->write(next));
  ASSERT_TRUE(test::waitFor([&] {
    auto st = announced();
    return st && st->Name == "after";
  }, 10s));
  EXPECT_EQ(announced()->Folders.size(), 1u);
  // 500 folders is still a state.
  std::string edge = frame(hugeState(500));
  ASSERT_TRUE(s->stream().write(edge.data(), edge.size()));
  // The held state was "after", so the name turning to "flood" shows that this message was taken.
  ASSERT_TRUE(test::waitFor([&] {
    auto st = announced();
    return st && st->Name == "flood";
  }, 10s));
  EXPECT_EQ(announced()->Folders.size(), 500u);
  expectLinkServes("after the states");
}

}  // namespace
}  // namespace qm
