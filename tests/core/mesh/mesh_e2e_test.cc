// Devices signing in to one account against the real quillmere-service on
// loopback: registration, sessions, device lists, signals, requests,
// removal, sign-out elsewhere, a service restart and the account token.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "core/mesh/account.h"
#include "platform/http/ws.h"
#include "platform/tls/tls.h"
#include "tests/core/mesh/mesh_fixture.h"

namespace qm::mesh {
namespace {

using namespace std::chrono_literals;
using test::Node;
using test::waitFor;

struct MeshE2E : ::testing::Test {
  test::Sandbox sb;
  std::unique_ptr<test::ServiceChild> service;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(test::ServiceChild::binary()))
        << test::ServiceChild::binary() << " is missing: build the target quillmere-service";
    service = std::make_unique<test::ServiceChild>(sb.sub("svc"));
    ASSERT_TRUE(service->start(0)) << service->errors();
  }
  std::unique_ptr<Node> node(const std::string& name, Duration tokenMaxAge = 10min) {
    return std::make_unique<Node>(sb.sub(name), service->base(), name, tokenMaxAge);
  }
  // E-mail code sign-in of n, then registration with the mesh.
  void signIn(Node& n, const std::string& email) {
    auto st = test::signInByEmail(n, email, [&] { return service->lastCode(email); });
    ASSERT_TRUE(st) << st.error().message();
  }
  // Two devices of one account, both connected and seeing each other online.
  void pair(Node& a, Node& b) {
    ASSERT_NO_FATAL_FAILURE(signIn(a, "pair@example.org"));
    ASSERT_NO_FATAL_FAILURE(signIn(b, "pair@example.org"));
    ASSERT_TRUE(waitFor([&] { return a.connected() && b.connected(); }, 10s)) << service->errors();
    ASSERT_TRUE(waitFor(
        [&] {
          auto x = a.seen(b.dev.id->ID), y = b.seen(a.dev.id->ID);
          return x && x->Online && y && y->Online;
        },
        10s));
  }
};

TEST_F(MeshE2E, TwoDevicesMeetRenameSignalAndRequest) {
  auto a = node("alpha"), b = node("beta");
  ASSERT_NO_FATAL_FAILURE(pair(*a, *b));
  auto cfg = a->dev.eng->withConfig([](Config& c) { return c; });
  ASSERT_TRUE(cfg.Account);
  EXPECT_TRUE(cfg.Account->Ulvara);
  EXPECT_EQ(cfg.Service, service->base());
  EXPECT_FALSE(cfg.Removed);
  EXPECT_TRUE(a->acct->tokenLoopRunning());

  // Rename: 65 letters refused, 64 taken after trimming; it reaches the other.
  EXPECT_EQ(a->acct->RenameDevice(std::string(65, 'a')).error().message(), "Use a name of 1 to 64 characters.");
  EXPECT_EQ(a->acct->RenameDevice("   ").error().message(), "Use a name of 1 to 64 characters.");
  std::string n64(64, 'n');
  ASSERT_TRUE(a->acct->RenameDevice("  " + n64 + "\t"));
  EXPECT_EQ(a->dev.eng->withConfig([](Config& c) { return c.Name; }), n64);
  ASSERT_TRUE(waitFor([&] { auto d = b->seen(a->dev.id->ID); return d && d->Name == n64; }, 10s));

  // A signal reaches the other's seam with the sender set by the service.
  ASSERT_TRUE(a->currentService()->Send(b->dev.id->ID, R"({"hello":[1,2,3]})"));
  ASSERT_TRUE(waitFor([&] { std::lock_guard lk(b->mu); return !b->signals.empty(); }, 10s));
  {
    std::lock_guard lk(b->mu);
    EXPECT_EQ(b->signals[0].first, a->dev.id->ID);
    EXPECT_EQ(b->signals[0].second, R"({"hello":[1,2,3]})");
  }

  // A relay request: the answer carries the room, the other device is asked to join it.
  svcMsg rel;
  rel.t = "relay";
  rel.to = b->dev.id->ID;
  auto room = a->currentService()->Request(Context::background().withTimeout(5s), rel);
  ASSERT_TRUE(room) << room.error().message();
  EXPECT_FALSE(room->id.empty());
  EXPECT_FALSE(room->token.empty());
  ASSERT_TRUE(waitFor([&] { std::lock_guard lk(b->mu); return !b->relays.empty(); }, 10s));
  {
    std::lock_guard lk(b->mu);
    EXPECT_EQ(b->relays[0].from, a->dev.id->ID);
    EXPECT_EQ(b->relays[0].id, room->id);
  }

  // Concurrent requests from several threads each get their own reply.
  std::vector<std::thread> ts;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] {
      svcMsg m;
      m.t = "rename";
      m.name = "name " + std::to_string(i);
      auto r = a->currentService()->Request(Context::background().withTimeout(10s), m);
      got[i] = r ? "ok" : r.error().message();
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], "ok") << i;
  svcMsg bad;
  bad.t = "remove";
  bad.id = "no-such-device";
  EXPECT_FALSE(a->currentService()->Request(Context::background().withTimeout(5s), bad));
}

TEST_F(MeshE2E, RemovedDeviceStopsAndMeets403) {
  auto a = node("alpha"), b = node("beta");
  ASSERT_NO_FATAL_FAILURE(pair(*a, *b));
  ASSERT_TRUE(a->acct->RemoveDevice(b->dev.id->ID));
  ASSERT_TRUE(waitFor([&] { return b->dev.eng->isRemoved(); }, 10s));
  auto bs = b->currentService();
  ASSERT_TRUE(bs->wait(5s));
  EXPECT_FALSE(bs->Connected().first);
  EXPECT_EQ(b->dev.eng->getHub(), nullptr);
  ASSERT_TRUE(waitFor([&] { return !a->seen(b->dev.id->ID); }, 10s));

  // Restarted, it meets 403 once and does not try again.
  b->takeService();
  b->dev.eng->withConfig([](Config& c) {
    c.Removed = false;
    return c.save();
  });
  b->startService();
  auto again = b->currentService();
  ASSERT_TRUE(again->wait(5s));
  EXPECT_TRUE(b->dev.eng->isRemoved());
  EXPECT_EQ(again->Connected().second, "this device was removed from the account");
  EXPECT_EQ(again->generation(), 0u);
}

TEST_F(MeshE2E, SignOutHereAndSignedOutElsewhere) {
  // a's token task hands over a fresh token every round.
  auto a = node("alpha", 200ms), b = node("beta");
  ASSERT_NO_FATAL_FAILURE(pair(*a, *b));
  // b removes itself, which is signing out: its account is gone, not removed,
  // and a sees it leave.
  ASSERT_TRUE(b->acct->RemoveDevice(b->dev.id->ID));
  auto cfg = b->dev.eng->withConfig([](Config& c) { return c; });
  EXPECT_FALSE(cfg.Account);
  EXPECT_FALSE(cfg.Removed);
  EXPECT_EQ(b->currentService(), nullptr);
  EXPECT_TRUE(b->dev.eng->Devices().empty());
  ASSERT_TRUE(waitFor([&] { return !a->seen(b->dev.id->ID); }, 10s));

  // a signed out at the account service behind its back: the token task
  // learns "signed out", saves Removed and ends.
  auto tok = a->acct->accountToken(Context::background().withTimeout(10s));
  ASSERT_TRUE(tok);
  auto del = a->acct->accountCall(Context::background().withTimeout(10s), "DELETE", "/v1/app/device",
                                  std::nullopt, *tok);
  ASSERT_TRUE(del) << del.error().message();
  a->acct->setAccountToken("", TimePoint{});
  ASSERT_TRUE(waitFor([&] { return !a->acct->tokenLoopRunning(); }, 10s));
  EXPECT_TRUE(a->dev.eng->withConfig([](Config& c) { return c.Removed; }));
  auto reread = LoadConfig(a->dev.dir, a->dev.id->ID);
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->Removed);
}

TEST_F(MeshE2E, ServiceRestartMidSession) {
  auto a = node("alpha"), b = node("beta");
  ASSERT_NO_FATAL_FAILURE(pair(*a, *b));
  auto s = a->currentService();
  uint64_t gen = s->generation();
  ASSERT_TRUE(waitFor([&] { return a->acct->tokenHandedGen() == gen; }, 5s));
  auto devicesBefore = a->dev.eng->Devices().size();

  // A request in flight when the service dies fails instead of hanging.
  service->stop();
  svcMsg m;
  m.t = "rename";
  m.name = "x";
  auto r = s->Request(Context::background().withTimeout(5s), m);
  EXPECT_FALSE(r);
  ASSERT_TRUE(waitFor([&] { return !s->Connected().first; }, 5s));
  // The run loop clears the marks just after the session ends.
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& d : a->dev.eng->Devices())
          if (d.Online) return false;
        return true;
      },
      5s));

  ASSERT_TRUE(service->start()) << service->errors();
  ASSERT_TRUE(waitFor([&] { return s->Connected().first; }, 10s)) << s->Connected().second;
  EXPECT_GT(s->generation(), gen);
  // The new session gets the token at once, not ten minutes later.
  EXPECT_TRUE(waitFor([&] { return a->acct->tokenHandedGen() == s->generation(); }, 5s));
  EXPECT_EQ(a->currentService(), s);
  EXPECT_EQ(a->dev.eng->Devices().size(), devicesBefore);
  EXPECT_TRUE(a->dev.eng->withConfig([](Config& c) { return c.signedIn(); }));
  // The session works again: a signal gets through to b once b is back too.
  ASSERT_TRUE(waitFor([&] { return b->connected(); }, 10s));
  ASSERT_TRUE(waitFor([&] { auto d = a->seen(b->dev.id->ID); return d && d->Online; }, 10s));
  ASSERT_TRUE(s->Send(b->dev.id->ID, R"({"again":true})"));
  ASSERT_TRUE(waitFor([&] { std::lock_guard lk(b->mu); return !b->signals.empty(); }, 10s));
}

TEST_F(MeshE2E, TokenReuseRenewAndRefusals) {
  auto a = node("alpha");
  ASSERT_NO_FATAL_FAILURE(signIn(*a, "token@example.org"));
  a->acct->stop();  // keep the token task's calls out of the count
  auto ctx = Context::background().withTimeout(10s);
  auto t1 = a->acct->accountToken(ctx);
  ASSERT_TRUE(t1);
  int calls = a->acct->callsMade();
  auto t2 = a->acct->accountToken(ctx);
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t2, *t1);
  EXPECT_EQ(a->acct->callsMade(), calls);
  // An eleven-minute-old token is renewed by challenge and signature.
  a->acct->setAccountToken(*t1, Clock::now() - 11min);
  auto t3 = a->acct->accountToken(ctx);
  ASSERT_TRUE(t3) << t3.error().message();
  EXPECT_EQ(a->acct->callsMade(), calls + 2);
  auto again = a->acct->accountToken(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t3);

  // The e-mail preference round trip.
  auto on = a->acct->SetAccountEmails(true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(on->first, "token@example.org");
  EXPECT_EQ(on->second, "major");
  auto off = a->acct->SetAccountEmails(false);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->second, "");
  auto read = a->acct->emailsCall("GET");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second, "");

  // A refusal carries the service's text; an unknown bearer token is refused.
  auto bad = a->acct->accountCall(ctx, "GET", "/v1/app/emails", std::nullopt, "not-a-token");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(errServiceRefusal));
  EXPECT_FALSE(bad.error().message().empty());
}

TEST_F(MeshE2E, DeleteAccountTakesEveryDeviceOff) {
  auto a = node("alpha"), b = node("beta");
  ASSERT_NO_FATAL_FAILURE(pair(*a, *b));
  ASSERT_TRUE(a->acct->DeleteAccount());
  auto cfg = a->dev.eng->withConfig([](Config& c) { return c; });
  EXPECT_FALSE(cfg.Account);
  EXPECT_FALSE(cfg.Removed);
  EXPECT_EQ(a->currentService(), nullptr);
  ASSERT_TRUE(waitFor([&] { return b->dev.eng->isRemoved(); }, 10s));
  // With no session the account operations say so.
  EXPECT_EQ(a->acct->DeleteAccount().error().message(), "Not signed in.");
  EXPECT_EQ(a->acct->RemoveDevice(b->dev.id->ID).error().message(), "Not signed in.");
  EXPECT_EQ(a->acct->emailsCall("GET").error().message(), "Sign in to your Ulvara account first.");
}

// The service's relay room as a path between two devices: each side's
// WebSocket is a Conn, the device TLS handshake runs over them, and bulk
// data crosses both ways unchanged.
TEST_F(MeshE2E, RelayRoomCarriesDeviceTlsAndBulkBothWays) {
  auto a = node("alpha"), b = node("beta");
  ASSERT_NO_FATAL_FAILURE(pair(*a, *b));
  svcMsg rel;
  rel.t = "relay";
  rel.to = b->dev.id->ID;
  auto room = a->currentService()->Request(Context::background().withTimeout(5s), rel);
  ASSERT_TRUE(room) << room.error().message();
  svcMsg invite;
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard lk(b->mu);
        if (b->relays.empty()) return false;
        invite = b->relays[0];
        return true;
      },
      10s));

  // Each side waits in the room until the other is in: join both at once.
  std::string base = "ws" + service->base().substr(4) + "/v1/relay?room=";
  auto join = [&](const std::string& id, const std::string& token) -> Result<ConnPtr> {
    http::WsOptions o;
    o.maxMessage = 2 << 20;
    auto ws = http::WebSocket::dial(Context::background().withTimeout(10s), base + id + "&t=" + token, o);
    if (!ws) return fail(ws.error());
    auto ready = (*ws)->readMessage();
    if (!ready) return fail(ready.error());
    if (ready->type != http::MsgType::Text || ready->data != "ready") return fail(Error("no \"ready\" from the room"));
    return ConnPtr(std::move(*ws));
  };
  auto ja = std::async(std::launch::async, [&] { return join(room->id, room->token); });
  auto jb = join(invite.id, invite.token);
  auto ca = ja.get();
  ASSERT_TRUE(ca) << ca.error().message();
  ASSERT_TRUE(jb) << jb.error().message();

  auto trustOnly = [](const std::string& want) {
    return [want](const std::string& id, const crypto::Ed25519Pub&) { return id == want; };
  };
  tls::Config server = b->dev.id->TLSConfig(a->dev.id->ID, trustOnly(a->dev.id->ID));
  server.requireClientCert = true;
  tls::Config client = a->dev.id->TLSConfig(b->dev.id->ID, trustOnly(b->dev.id->ID));
  auto acc = std::async(std::launch::async, [&] {
    return tls::server(std::move(*jb), server, Context::background().withTimeout(20s));
  });
  auto ta = tls::client(std::move(*ca), client, Context::background().withTimeout(20s));
  auto tb = acc.get();
  ASSERT_TRUE(ta) << ta.error().message();
  ASSERT_TRUE(tb) << tb.error().message();
  EXPECT_TRUE((*ta)->state().cipherSuite.rfind("TLS_AES_", 0) == 0 ||
              (*ta)->state().cipherSuite.rfind("TLS_CHACHA20_", 0) == 0)
      << (*ta)->state().cipherSuite;  // a TLS 1.3 suite

  // 64 MiB each way at once; each side half-closes after its data.
  constexpr size_t kBytes = 64u << 20;
  auto payload = [](uint64_t seed) {
    std::string d(kBytes, '\0');
    std::mt19937_64 g(seed);
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      uint64_t v = g();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  };
  const std::string toB = payload(1), toA = payload(2);
  auto pump = [](Conn& c, const std::string& out, std::string& in) {
    std::thread writer([&] {
      for (size_t off = 0; off < out.size(); off += 256 << 10)
        if (!c.write(out.data() + off, std::min<size_t>(256 << 10, out.size() - off))) return;
      (void)c.closeWrite();
    });
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = c.read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      in.append(buf.data(), *n);
    }
    writer.join();
  };
  std::string gotA, gotB;
  std::thread side([&] { pump(**tb, toA, gotB); });
  pump(**ta, toB, gotA);
  side.join();
  EXPECT_EQ(gotB.size(), kBytes);
  EXPECT_EQ(gotA.size(), kBytes);
  EXPECT_TRUE(gotB == toB);
  EXPECT_TRUE(gotA == toA);
  (*ta)->close();
  (*tb)->close();
}

}  // namespace
}  // namespace qm::mesh
