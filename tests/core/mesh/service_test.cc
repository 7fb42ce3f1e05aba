// The mesh session against a scriptable fake service: the handshake, message
// handling, requests, removal, and a hostile service's tricks.
#include <gtest/gtest.h>

#include <random>

#include "core/mesh/service.h"
#include "platform/crypto/crypto.h"
#include "tests/core/mesh/mesh_fixture.h"
#include "tests/support/ws_fake.h"

namespace qm::mesh {
namespace {

using test::WsFake;
using test::WsPeer;

// The query check, the signed payload and the device's own setting all use this one value, so the
// signature check in handshake() holds only while they agree.
constexpr const char* kAccount = "acct1";

// Limits short enough for timeouts and retries to happen within a test. In the "silence" case
// below, two handshakes of 300 ms must run out before the third attempt, so it needs about 600 ms
// plus the back-off, well within its 10 s wait. Tests that need another unit or stable time change
// a copy.
ServiceTimings fast() {
  ServiceTimings t;
  t.backoffUnit = 5ms;
  t.stable = 2s;
  t.dial = 2s;
  t.handshake = 300ms;
  t.keepAlive = 50ms;
  t.write = 1s;
  t.idle = 400ms;
  return t;
}

// What the session's callbacks report. They run while the test body is running, so both sides take
// mu before touching the lists.
struct Sink {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> signals;
  std::vector<svcMsg> relays;
  std::vector<Duration> waits;
};

struct ServiceFixture : ::testing::Test {
  test::Sandbox sb;
  std::unique_ptr<test::MeshDevice> dev;
  Sink sink;
  std::shared_ptr<Service> svc;

  void SetUp() override {
    dev = std::make_unique<test::MeshDevice>(sb.sub("a"));
    dev->setAccount(kAccount);
  }
  // The callbacks hold a pointer to this fixture, so the loop has to be over before the sink goes
  // away. svc is null when a test has already reset it. Some tests close the session themselves,
  // so Close and wait must also work a second time.
  void TearDown() override {
    if (svc) {
      svc->Close();
      EXPECT_TRUE(svc->wait(5s));
    }
  }
  // Starts the session with its callbacks recording into the sink. Setting onSignal also keeps
  // signals away from the engine, so a test of the engine's own signal handling has to build its
  // options itself.
  void start(const std::string& base, ServiceTimings t = fast()) {
    ServiceOptions o;
    o.timings = t;
    o.onSignal = [this](const std::string& from, const std::string& data) {
      std::lock_guard lk(sink.mu);
      sink.signals.emplace_back(from, data);
    };
    o.onRelay = [this](const svcMsg& m) {
      std::lock_guard lk(sink.mu);
      sink.relays.push_back(m);
    };
    o.onBackoff = [this](Duration d) {
      std::lock_guard lk(sink.mu);
      sink.waits.push_back(d);
    };
    svc = Service::start(dev->eng, base, std::move(o));
  }
  // The fake's side of a proper handshake; false when the signature is wrong.
  bool handshake(WsPeer& p, const std::vector<Device>& devices) {
    // The nonce sent here must be the one given to authPayload below. The signature covers nonce,
    // account and device ID, so a client that signs a different account or ID fails here just like
    // one with the wrong key.
    p.text(R"({"t":"challenge","nonce":"n0nce"})");
    auto a = p.read();
    if (!a) return false;
    auto m = svcMsg::parse(a->data);
    if (!m || m->t != "auth") return false;
    auto sig = crypto::base64Decode(m->sig, crypto::Base64::RawUrl);
    if (!sig || !crypto::ed25519Verify(crypto::bytesView(dev->id->Pub),
                                       authPayload("n0nce", kAccount, dev->id->ID), *sig))
      return false;
    // "ready" is sent only after the signature has been verified, and it brings the device list
    // that the engine then reports.
    svcMsg r;
    r.t = "ready";
    r.devices = devices;
    return p.text(r.encode());
  }
};

TEST(SvcMsg, EncodeParseAndURLs) {
  svcMsg m;
  m.t = "signal";
  m.to = "dev2";
  m.data = R"({"k":[1,2,{"x":"y"}]})";
  m.rid = "7";
  std::string text = m.encode();
  // Fixes the key order and shows that unset fields such as "from" and "nonce" are left out. The
  // data field holds JSON text and goes in as a value, not as a quoted string.
  EXPECT_EQ(text, R"({"t":"signal","to":"dev2","data":{"k":[1,2,{"x":"y"}]},"rid":"7"})");
  auto back = svcMsg::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, R"({"k":[1,2,{"x":"y"}]})");
  // Mistyped keys read as empty; unknown keys are ignored.
  auto odd = svcMsg::parse(R"({"t":5,"nonce":["x"],"ok":"yes","devices":{},"zzz":1})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->t, "");
  EXPECT_EQ(odd->nonce, "");
  // Only a JSON true counts as ok, so "yes" reads as false. An object in place of the device list
  // counts as no list at all, which hasDevices reports.
  EXPECT_FALSE(odd->ok);
  EXPECT_FALSE(odd->hasDevices);
  EXPECT_FALSE(svcMsg::parse("[1]"));
  // Balanced brackets, so the text is well formed and only its depth of 5000 can get it refused.
  EXPECT_FALSE(svcMsg::parse(std::string(5000, '[') + std::string(5000, ']')));
  // Brackets inside a string are not nesting and must not count towards the depth limit.
  EXPECT_TRUE(svcMsg::parse(R"({"t":"x","name":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));

  // An https base gives wss and the other schemes here give ws. The base's own path and trailing
  // slashes are dropped. The account "a+b" must come out as a%2Bb, because a bare plus in a query
  // is commonly read as a space.
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://mesh.example.org", "wss://mesh.example.org/v1/connect?account=a%2Bb&device=d1"},
      {"https://mesh.example.org///", "wss://mesh.example.org/v1/connect?account=a%2Bb&device=d1"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/connect?account=a%2Bb&device=d1"},
      {"ftp://h/some/path", "ws://h/v1/connect?account=a%2Bb&device=d1"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectURL(c.base, "a+b", "d1"), c.want) << c.base;

  auto p = authPayload("N", "A", "D");
  // A 12-byte prefix that ends in a newline, then N, A and D joined by two newlines, which makes 5
  // more bytes.
  EXPECT_EQ(p.size(), 12u + 5u);
  EXPECT_EQ(p.substr(12), "N\nA\nD");
  EXPECT_EQ(p[11], '\n');
}

// Mutated messages never crash the decoder, and whatever it accepts reads
// back the same after encoding.
TEST(SvcMsg, DecoderSurvivesMutations) {
  const std::vector<std::string> seeds = {
      R"({"t":"ready","devices":[{"id":"x","name":"n","pub":"p","online":true}]})",
      R"({"t":"signal","from":"a","data":{"c":[1,2.5,"s",null,true]}})",
      R"({"t":"reply","rid":"12","ok":false,"err":"no \"way\""})",
  };
  // A fixed seed gives the same 5000 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 5000; i++) {
    std::string s = seeds[i % seeds.size()];
    int edits = 1 + rng() % 4;
    // One to four edits per input. Erasing can empty the string, and the check then ends the loop
    // before the position is taken modulo zero.
    for (int k = 0; k < edits && !s.empty(); k++) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = static_cast<char>(rng() % 256); break;
        case 1: s.erase(at, 1); break;
        // Inserts one of the eight characters that carry JSON structure, which reaches deeper into
        // the parser than random bytes would.
        default: s.insert(at, 1, "{}[]\",:\\"[rng() % 8]);
      }
    }
    auto m = svcMsg::parse(s);
    // Refusing a mutated message is a fine outcome. Only accepted ones have to survive a second
    // trip through encode and parse.
    if (!m) continue;
    auto again = svcMsg::parse(m->encode());
    ASSERT_TRUE(again) << s;
    EXPECT_EQ(again->t, m->t);
    EXPECT_EQ(again->data, m->data);
    EXPECT_EQ(again->rid, m->rid);
    EXPECT_EQ(again->ok, m->ok);
    EXPECT_EQ(again->devices.size(), m->devices.size());
  }
}

// Runs one session from handshake to removal. The script below is the service's side and the test
// body is the client's, so the order of steps in one depends on the other: a message left out on
// either side leaves the other waiting.
TEST_F(ServiceFixture, ReadySessionCarriesEverything) {
  test::MeshDevice other(sb.sub("b"));
  Device b = other.self("other");
  b.Online = true;
  std::atomic<bool> gotSignal{false};
  std::string signalText;
  std::mutex mu;
  WsFake fake([&](WsPeer& p) {
    EXPECT_EQ(p.query("account"), kAccount);
    EXPECT_EQ(p.query("device"), dev->id->ID);
    if (!handshake(p, {dev->self(), b})) return;
    // Noise that must be skipped, then a signal, a relay and stray replies.
    p.send("\x01\x02", true);
    p.text("not json");
    p.text(R"({"t":"whatever","x":1})");
    // No request has this rid, so the reply must be dropped without disturbing the session.
    p.text(R"({"t":"reply","rid":"999","ok":true})");
    p.text("pong");
    p.text(R"({"t":"signal","from":")" + b.ID + R"(","data":{"cand":["1.2.3.4:5"]}})");
    // A signal without data. The sink must still hold exactly one signal once the relay that
    // follows has arrived, which shows that this one was not passed on.
    p.text(R"({"t":"signal","from":")" + b.ID + R"("})");
    p.text(R"({"t":"relay","from":")" + b.ID + R"(","id":"room1","token":"tk"})");
    // Two requests answered in reverse order; a signal; then removal.
    std::vector<svcMsg> reqs;
    // Holds back both replies until the rename, the remove and the signal have all arrived, in
    // whatever order. The signal is counted too, although it gets no reply.
    while (reqs.size() < 3) {
      auto m = p.read();
      if (!m) return;
      // Keep-alives come as plain text every 50 ms and would otherwise be mixed up with the
      // requests.
      if (m->data == "ping") continue;
      auto s = svcMsg::parse(m->data);
      if (!s) continue;
      if (s->t == "signal") {
        std::lock_guard lk(mu);
        signalText = m->data;
        gotSignal = true;
      }
      reqs.push_back(*s);
    }
    // With the replies sent back to front, each caller gets its own answer only if the client
    // matches them by rid and not by order.
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      if (it->t == "signal") continue;
      svcMsg r;
      r.t = "reply";
      r.rid = it->rid;
      // The rename succeeds and the remove is refused without an err text, so the client has to
      // supply its own message.
      r.ok = it->t == "rename";
      r.name = it->name;
      p.text(r.encode());
    }
    // Waits for "bye" but never answers it, so that request is still open when "removed" arrives.
    for (;;) {
      auto m = p.read();
      if (!m) return;
      auto s = svcMsg::parse(m->data);
      if (s && s->t == "bye") break;
    }
    p.text(R"({"t":"removed"})");
    while (p.read()) {
    }
  });
  start(fake.httpBase());
  // "ready" marks the session connected a moment before it becomes the hub.
  ASSERT_TRUE(test::waitFor([&] { return svc->Connected().first && dev->eng->getHub() == svc; },
                            std::chrono::seconds(5)));
  // The generation counts sessions that reached "ready", so the first one makes it 1.
  EXPECT_EQ(svc->generation(), 1u);
  auto devs = dev->eng->Devices();
  ASSERT_EQ(devs.size(), 2u);
  // The fake sends the signal, then the relay invitation: wait for both.
  ASSERT_TRUE(test::waitFor(
      [&] {
        std::lock_guard lk(sink.mu);
        return sink.signals.size() == 1 && sink.relays.size() == 1;
      },
      std::chrono::seconds(5)));
  {
    std::lock_guard lk(sink.mu);
    EXPECT_EQ(sink.signals[0].first, b.ID);
    EXPECT_EQ(sink.signals[0].second, R"({"cand":["1.2.3.4:5"]})");
    ASSERT_EQ(sink.relays.size(), 1u);
    EXPECT_EQ(sink.relays[0].id, "room1");
    EXPECT_EQ(sink.relays[0].token, "tk");
  }
  // Two requests in flight from two threads, answered in reverse order.
  Result<svcMsg> r1 = fail("unset"), r2 = fail("unset");
  // Each thread writes only its own result, which is read after the join. Both results start out
  // as errors, so a request that never ran cannot pass for a success.
  std::thread t1([&] {
    svcMsg m;
    m.t = "rename";
    m.name = "new name";
    r1 = svc->Request(Context::background().withTimeout(5s), m);
  });
  ASSERT_TRUE(test::waitFor([&] { return svc->Connected().first; }, std::chrono::seconds(1)));
  // The fake leaves pings unanswered, so the 400 ms idle limit keeps running during these pauses.
  // Two sleeps of 50 ms fit within it, while much longer ones would end the session.
  std::this_thread::sleep_for(50ms);
  std::thread t2([&] {
    svcMsg m;
    m.t = "remove";
    m.id = "x";
    r2 = svc->Request(Context::background().withTimeout(5s), m);
  });
  std::this_thread::sleep_for(50ms);
  // This is the third message the fake is waiting for. Joining the threads before sending it would
  // leave both requests unanswered until their 5 s deadline.
  ASSERT_TRUE(svc->Send(b.ID, R"({"k": [1, 2]})"));
  // Text that is not JSON is refused on the client's side and reported to the caller.
  EXPECT_FALSE(svc->Send(b.ID, "{not json"));
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->name, "new name");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "the service refused the request");
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(gotSignal);
    auto s = svcMsg::parse(signalText);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->to, b.ID);
    // The data was sent with spaces and arrives without them: it is written out again in compact
    // form, so a receiver cannot count on the sender's exact bytes.
    EXPECT_EQ(s->data, R"({"k":[1,2]})");
  }
  // Removal while ready, with a request in flight: the request fails at
  // once, the device is marked removed and the loop ends for good.
  svcMsg bye;
  bye.t = "bye";
  auto began = Clock::now();
  // The deadline is 10 s and the check below allows only 3 s, so it must be the removal that ends
  // the request and not the timeout.
  auto rb = svc->Request(Context::background().withTimeout(10s), bye);
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().is(errNotConnected)) << rb.error().message();
  EXPECT_LT(Clock::now() - began, 3s);
  ASSERT_TRUE(svc->wait(5s));
  EXPECT_TRUE(dev->eng->isRemoved());
  auto [up, err] = svc->Connected();
  EXPECT_FALSE(up);
  EXPECT_EQ(err, "this device was removed from the account");
  EXPECT_EQ(dev->eng->getHub(), nullptr);
  // A single attempt shows that removal is final: the loop did not dial again.
  EXPECT_EQ(fake.attempts(), 1);
  for (const auto& d : dev->eng->Devices()) EXPECT_FALSE(d.Online) << d.ID;
}

// A hostile or broken service: each trick fails the session with the right
// error, nothing crashes, and the run loop keeps backing off and retrying.
TEST_F(ServiceFixture, HostileHandshakes) {
  struct Case {
    const char* what;
    std::function<void(WsPeer&)> script;
    std::string wantErr;  // a part of the session's error
  };
  std::vector<Case> cases = {
      {"no challenge", [](WsPeer& p) { p.text(R"({"t":"ready"})"); while (p.read()) {} }, "unexpected \"ready\""},
      {"challenge without nonce", [](WsPeer& p) { p.text(R"({"t":"challenge","nonce":7})"); while (p.read()) {} },
       "unexpected \"challenge\""},
      {"auth refused",
       [](WsPeer& p) {
         p.text(R"({"t":"challenge","nonce":"n"})");
         p.read();
         p.text(R"({"t":"error","err":"bad signature"})");
         while (p.read()) {}
       },
       "sign-in to the service failed: bad signature"},
      {"2 MiB frame", [](WsPeer& p) { p.text(std::string(2 << 20, 'x')); while (p.read()) {} }, "too big"},
      {"binary first", [](WsPeer& p) { p.send("{}", true); while (p.read()) {} }, "binary"},
      {"deep nesting", [](WsPeer& p) { p.text(std::string(100000, '[')); while (p.read()) {} }, "nested too deep"},
      {"array", [](WsPeer& p) { p.text("[]"); while (p.read()) {} }, "not a JSON object"},
      {"silence", [](WsPeer& p) { while (p.read()) {} }, "timeout"},
  };
  // The cases share the fixture, so each one closes its session, waits for the loop to end and
  // clears the recorded waits before the next one starts.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsFake fake(c.script);
    start(fake.httpBase());
    // A third attempt comes only after two back-offs, so at least two waits have been recorded by
    // then.
    ASSERT_TRUE(test::waitFor([&] { return fake.attempts() >= 3; }, std::chrono::seconds(10)));
    // The error of the last failed session stays readable while the next attempt is under way.
    auto [up, err] = svc->Connected();
    EXPECT_FALSE(up);
    EXPECT_NE(err.find(c.wantErr), std::string::npos) << err;
    EXPECT_FALSE(dev->eng->isRemoved());
    EXPECT_EQ(svc->generation(), 0u);
    EXPECT_FALSE(svc->Send("x", "{}"));
    auto began = Clock::now();
    svc->Close();
    // Close only asks the loop to stop and must return quickly, even with a handshake pending.
    // Waiting for the end is left to wait().
    EXPECT_LT(Clock::now() - began, 100ms);
    EXPECT_TRUE(svc->wait(3s));
    svc.reset();
    std::lock_guard lk(sink.mu);
    ASSERT_GE(sink.waits.size(), 2u);
    // No session got as far as "ready", so the wait doubles from its unit: 5 ms, then 10 ms.
    EXPECT_EQ(sink.waits[0], 5ms);
    EXPECT_EQ(sink.waits[1], 10ms);
    sink.waits.clear();
  }
}

TEST_F(ServiceFixture, RefusedWith403IsRemovalAndFinal) {
  // The second function picks the HTTP status for the connection request. With a refusal there is
  // no session, so the script has nothing to do.
  WsFake fake([](WsPeer&) {}, [](const std::string&) { return 403; });
  start(fake.httpBase());
  ASSERT_TRUE(svc->wait(5s));
  EXPECT_TRUE(dev->eng->isRemoved());
  EXPECT_EQ(svc->Connected().second, "this device was removed from the account");
  EXPECT_EQ(fake.attempts(), 1);
  // Read without the lock, because wait() has returned and the loop no longer reports anything.
  EXPECT_TRUE(sink.waits.empty());
}

TEST_F(ServiceFixture, BackoffDoublesToItsCap) {
  WsFake fake([](WsPeer&) {}, [](const std::string&) { return 503; });
  ServiceTimings t = fast();
  // With a 1 ms unit the ten waits add up to 511 ms. The 5 ms of fast() would make that over 2.5
  // s.
  t.backoffUnit = 1ms;
  start(fake.httpBase(), t);
  ASSERT_TRUE(test::waitFor(
      [&] {
        std::lock_guard lk(sink.mu);
        return sink.waits.size() >= 10;
      },
      std::chrono::seconds(10)));
  svc->Close();
  ASSERT_TRUE(svc->wait(3s));
  std::lock_guard lk(sink.mu);
  // The wait doubles seven times and then stays at 128 units. More waits may be recorded before
  // Close takes effect, so only the first ten are compared.
  std::vector<Duration> want{1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 128ms, 128ms};
  EXPECT_EQ(std::vector<Duration>(sink.waits.begin(), sink.waits.begin() + 10), want);
  EXPECT_NE(svc->Connected().second.find("503"), std::string::npos) << svc->Connected().second;
  EXPECT_FALSE(dev->eng->isRemoved());
}

// A service that goes silent after "ready" is left after the idle limit; the
// next session raises the generation. Close during a silent handshake
// returns at once.
TEST_F(ServiceFixture, SilenceEndsTheSessionAndCloseNeverBlocks) {
  std::atomic<int> n{0};
  // The first two connections become ready and then go quiet. Later ones do not even get a
  // challenge, so the client hangs in its handshake.
  WsFake fake([&](WsPeer& p) {
    int k = ++n;
    if (k <= 2) {
      if (!handshake(p, {dev->self()})) return;
      // Pings are read and never answered.
      while (p.read()) {
      }
      return;
    }
    while (p.read()) {
    }
  });
  ServiceTimings t = fast();
  t.stable = 100ms;  // each ready session outlasts it: the back-off starts afresh
  start(fake.httpBase(), t);
  ASSERT_TRUE(test::waitFor([&] { return svc->generation() == 2; }, std::chrono::seconds(10)));
  // Waits for the third connection, so that Close below meets a handshake that is getting no
  // answer.
  ASSERT_TRUE(test::waitFor([&] { return n.load() >= 3; }, std::chrono::seconds(10)));
  EXPECT_NE(svc->Connected().second.find("timeout"), std::string::npos) << svc->Connected().second;
  {
    std::lock_guard lk(sink.mu);
    ASSERT_GE(sink.waits.size(), 2u);
    EXPECT_EQ(sink.waits[0], 5ms);
    // Still 5 ms and not 10: the first session lasted until the 400 ms idle limit, which is longer
    // than the 100 ms stable time, so the doubling started over.
    EXPECT_EQ(sink.waits[1], 5ms);
  }
  auto began = Clock::now();
  svc->Close();
  EXPECT_LT(Clock::now() - began, 100ms);
  EXPECT_TRUE(svc->wait(2s));
}

// Without a seam of its own, a signal goes to the engine, which passes on
// only those from devices on its list.
TEST_F(ServiceFixture, EngineTakesSignalsFromKnownDevicesOnly) {
  test::MeshDevice other(sb.sub("b"));
  Device b = other.self("other");
  std::mutex mu;
  std::vector<std::string> from;
  dev->eng->setSignalHandler([&](const std::string& f, const std::string&) {
    std::lock_guard lk(mu);
    from.push_back(f);
  });
  WsFake fake([&](WsPeer& p) {
    if (!handshake(p, {dev->self(), b})) return;
    p.text(R"({"t":"signal","from":"stranger","data":{"x":1}})");
    p.text(R"({"t":"signal","from":")" + b.ID + R"(","data":{"x":2}})");
    while (p.read()) {
    }
  });
  // Built by hand instead of through start(), which would set onSignal and keep the signals from
  // the engine.
  ServiceOptions o;
  o.timings = fast();
  svc = Service::start(dev->eng, fake.httpBase(), std::move(o));
  ASSERT_TRUE(test::waitFor(
      [&] {
        std::lock_guard lk(mu);
        return !from.empty();
      },
      std::chrono::seconds(5)));
  // Signals are handled in order: the stranger's came first and was dropped.
  std::lock_guard lk(mu);
  EXPECT_EQ(from, std::vector<std::string>{b.ID});
}

// Without a base URL there is nothing to dial, and the session says why.
TEST_F(ServiceFixture, NoServiceSetUp) {
  start("");
  // The loop ends up with an error text and not a connection, so the test polls for the text.
  ASSERT_TRUE(test::waitFor([&] { return !svc->Connected().second.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(svc->Connected().second, "No Quillmere service is set up. Start Quillmere with --service.");
}

}  // namespace
}  // namespace qm::mesh
