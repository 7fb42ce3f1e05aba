// Two quillmere-service instances on one PostgreSQL: what one device sends
// through one instance reaches a device connected to the other.
#include <gtest/gtest.h>

#include "tests/service/harness.h"

namespace qm::test::svc {
namespace {

// An id that is not in the list gives a null Json, so a caller can tell "absent" from "present but
// offline".
Json deviceIn(const Json& list, const std::string& id) {
  for (const auto& d : list)
    if (d.value("id", "") == id) return d;
  return nullptr;
}

// Waits for a "devices" push in which pred holds for the device id.
bool seesDevice(WsClient& ws, const std::string& id, const std::function<bool(const Json&)>& pred,
                std::chrono::milliseconds timeout = 10s) {
  // One deadline covers the whole wait: each pass hands nextOfType just the time that is left, so
  // a run of pushes that don't match can't stretch it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = ws.nextOfType("devices", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()));
    if (m.is_object() && pred(deviceIn(m["devices"], id))) return true;
  }
  return false;
}

class ClusterTest : public ServiceTest {
protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // GTEST_SKIP and FAIL in the base SetUp return from that function alone, so the outcome is
    // checked again here. Going on without a cluster would dereference the null pg below.
    if (IsSkipped() || HasFatalFailure()) return;
    startService({"--instance_id=one"});
    one = ep;
    // The second instance has the same database URL but its own directory and instance_id. It is
    // held apart from svc, which startService replaces.
    two = std::make_unique<ServiceProcess>(box.sub("two"), std::vector<std::string>{"--database=" + pg->url(),
                                                                                   "--instance_id=two"});
    ASSERT_TRUE(two->start()) << two->errors();
  }
  // A session of d on the instance at e.
  std::unique_ptr<WsClient> sessionOn(const Endpoint& e, const Device& d, const std::string& account) {
    // session() connects to whatever ep names, so ep is switched for that one call and put back,
    // leaving later enrol() calls on instance one.
    Endpoint keep = ep;
    ep = e;
    auto ws = session(d, account);
    ep = keep;
    return ws;
  }
  Endpoint one;
  std::unique_ptr<ServiceProcess> two;
};

TEST_P(ClusterTest, SignalsRenamesRemovalsAndRoomsCross) {
  Device a = Device::make(), b = Device::make();
  std::string email = freshEmail();
  std::string account = enrol(a, email)["account"];
  // Signing in with the same address puts b in a's account; b's session below is opened with the
  // account id that a got.
  enrol(b, email);
  auto wa = sessionOn(one, a, account);
  auto wb = sessionOn(two->endpoint(), b, account);
  ASSERT_TRUE(wa && wb);
  EXPECT_TRUE(seesDevice(*wa, b.id, [](const Json& d) { return d.value("online", false); }));

  // Signals, one small and one too big for a notification.
  for (size_t n : {10u, 20000u}) {
    // PostgreSQL's default limit for a NOTIFY payload is just under 8000 bytes: 10 characters fit,
    // 20000 do not, and both must arrive unchanged.
    Json data{{"fill", std::string(n, 'z')}};
    wa->sendJson({{"t", "signal"}, {"to", b.id}, {"data", data}});
    auto sig = wb->nextOfType("signal", 10s);
    ASSERT_TRUE(sig.is_object()) << n;
    EXPECT_EQ(sig["from"], a.id);
    EXPECT_EQ(sig["data"], data);
  }

  wb->sendJson({{"t", "rename"}, {"rid", "1"}, {"name", "Attic"}});
  EXPECT_EQ(wb->nextOfType("reply").value("ok", false), true);
  EXPECT_TRUE(seesDevice(*wa, b.id, [](const Json& d) { return d.value("name", "") == "Attic"; }));

  // A room made on one, joined through two.
  wa->sendJson({{"t", "relay"}, {"rid", "2"}, {"to", b.id}});
  auto made = wa->nextOfType("reply");
  ASSERT_EQ(made.value("ok", false), true) << made;
  auto invite = wb->nextOfType("relay", 10s);
  ASSERT_TRUE(invite.is_object());
  std::string room = made["id"];
  auto ra = WsClient::connect(one, "/v1/relay?room=" + room + "&t=" + made["token"].get<std::string>());
  auto rb = WsClient::connect(two->endpoint(), "/v1/relay?room=" + room + "&t=" + invite["token"].get<std::string>());
  ASSERT_TRUE(ra && rb);
  for (auto* r : {ra.get(), rb.get()}) {
    auto m = r->next(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "ready");
  }
  std::string x = crypto::randomBytes(300000), y = crypto::randomBytes(7);
  ASSERT_TRUE(ra->send(x, true));
  ASSERT_TRUE(rb->send(y, true));
  auto atB = rb->next(10s), atA = ra->next(10s);
  ASSERT_TRUE(atB && atA);
  EXPECT_TRUE(atB->binary && atB->data == x);
  EXPECT_TRUE(atA->binary && atA->data == y);
  int status = 0;
  // b's token has already let b in, so using it again is refused with 403 and connect gives null.
  EXPECT_FALSE(WsClient::connect(two->endpoint(),
                                 "/v1/relay?room=" + room + "&t=" + invite["token"].get<std::string>(), &status));
  EXPECT_EQ(status, 403);

  // Removing b through one ends its session on two.
  wa->sendJson({{"t", "remove"}, {"rid", "3"}, {"id", b.id}});
  EXPECT_EQ(wa->nextOfType("reply").value("ok", false), true);
  EXPECT_TRUE(wb->nextOfType("removed", 10s).is_object());
  EXPECT_TRUE(wb->waitClosed(10s));
  EXPECT_FALSE(WsClient::connect(two->endpoint(), "/v1/connect?account=" + account + "&device=" + b.id, &status));
  EXPECT_EQ(status, 403);
}

TEST_P(ClusterTest, AKilledInstancesDevicesGoOffline) {
  Device a = Device::make(), c = Device::make();
  std::string email = freshEmail();
  std::string account = enrol(a, email)["account"];
  enrol(c, email);
  auto wa = sessionOn(one, a, account);
  auto wc = sessionOn(two->endpoint(), c, account);
  ASSERT_TRUE(wa && wc);
  // Seeing c online first makes the offline push below a real change and not the state before c
  // connected.
  ASSERT_TRUE(seesDevice(*wa, c.id, [](const Json& d) { return d.value("online", false); }));
  two->kill();
  // The is_object test keeps a list that lacks c from counting as offline: c must still be listed,
  // with online false.
  EXPECT_TRUE(seesDevice(*wa, c.id, [](const Json& d) { return d.is_object() && !d.value("online", false); }, 20s));
}

// SQLite is left out because SetUp needs pg->url() to give both instances one database, and pg is
// null there.
INSTANTIATE_TEST_SUITE_P(Storage, ClusterTest, ::testing::Values(Backend::Postgres), backendName);

}  // namespace
}  // namespace qm::test::svc
