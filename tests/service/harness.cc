/*
 * Brings up the service a test talks to and walks devices through sign-in, join and the signed
 * session handshake. The pg pointer chosen in SetUp decides the backend for the rest: null means
 * SQLite, otherwise the cluster shared by the process. startService must run before the sign-in
 * helpers, since it sets ep for the requests and svc, from which the e-mailed code is read.
 */
#include "tests/service/harness.h"

#include <atomic>

#include "core/config/tags.h"
#include "service/storage.h"

namespace qm::test::svc {

PgCluster* sharedPg(std::string* skip) {
  static std::unique_ptr<Sandbox> box;
  static std::unique_ptr<PgCluster> pg;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so a cluster that failed to start is not tried again: later calls
    // return null with the same reason.
    tried = true;
    box = std::make_unique<Sandbox>();
    pg = std::make_unique<PgCluster>(box->sub("pg"));
    if (!pg->start()) {
      reason = pg->skipReason().empty() ? "" : pg->skipReason();
      if (reason.empty()) ADD_FAILURE() << "PostgreSQL did not start: " << pg->failure();
      pg.reset();
    }
    // Stopped at exit, with the sandbox after it.
    std::atexit([] {
      // pg goes first because its directory lies inside box. The handler is registered after both
      // statics exist, so it runs before their destructors, which then find null pointers.
      pg.reset();
      box.reset();
    });
  }
  if (skip) *skip = reason;
  return pg.get();
}

std::string freshEmail() {
  static std::atomic<int> n{0};
  return "user" + std::to_string(++n) + "-" + crypto::hexEncode(crypto::randomBytes(4)) + "@example.test";
}

void ServiceTest::SetUp() {
  if (GetParam() == Backend::Postgres) {
    std::string skip;
    pg = sharedPg(&skip);
    if (!pg) {
      // A skip reason skips the test; a null cluster without one is a real failure.
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL() << "no PostgreSQL cluster";
    }
  }
}

std::vector<std::string> ServiceTest::backendArgs() const {
  if (!pg) return {};
  return {"--database=" + pg->url()};
}

void ServiceTest::startService(std::vector<std::string> args) {
  // The old process is stopped first because the new one gets the same directory.
  if (svc) svc->stop();
  auto all = backendArgs();
  all.insert(all.end(), args.begin(), args.end());
  svc = std::make_unique<ServiceProcess>(box.sub("svc"), all);
  ASSERT_TRUE(svc->start()) << svc->errors();
  ep = svc->endpoint();
}

std::string ServiceTest::signIn(const Device& d, const std::string& email, std::string* account,
                                const std::string& name) {
  auto a = post(ep, "/v1/app/email/code", {{"email", email}});
  EXPECT_EQ(a.status, 200) << a.raw;
  std::string code;
  // The code is polled for, as it may show up only after the request was answered; empty means not
  // yet.
  waitFor([&] { return !(code = svc->lastCode(email)).empty(); }, 5s);
  EXPECT_EQ(code.size(), 6u) << svc->output();
  auto s = post(ep, "/v1/app/email/signin",
                {{"app", "quillmere"}, {"pub", d.pub}, {"email", email}, {"name", name}, {"platform", "linux"},
                 {"code", code}});
  EXPECT_EQ(s.status, 200) << s.raw;
  if (account) *account = s.body.value("account", "");
  return s.body.is_object() ? s.body.value("token", "") : "";
}

Json ServiceTest::enrol(const Device& d, const std::string& email, std::string* token) {
  std::string t = signIn(d, email);
  if (token) *token = t;
  auto j = post(ep, "/v1/join", {{"token", t}, {"pub", d.pub}, {"name", "laptop"}, {"platform", "linux"}});
  EXPECT_EQ(j.status, 200) << j.raw;
  return j.body;
}

std::unique_ptr<WsClient> ServiceTest::session(const Device& d, const std::string& account, Json* ready) {
  int status = 0;
  auto ws = WsClient::connect(ep, "/v1/connect?account=" + account + "&device=" + d.id, &status);
  EXPECT_TRUE(ws) << "status " << status;
  if (!ws) return nullptr;
  auto ch = ws->nextOfType("challenge");
  EXPECT_TRUE(ch.is_object());
  if (!ch.is_object()) return nullptr;
  // The signature covers the tag, the nonce, the account and the device id, so it fits this one
  // challenge and session.
  std::string text = std::string(kSessionAuthTag) + ch.value("nonce", "") + "\n" + account + "\n" + d.id;
  ws->sendJson({{"t", "auth"}, {"sig", d.sign(text)}});
  auto r = ws->nextOfType("ready");
  EXPECT_TRUE(r.is_object());
  if (ready) *ready = r;
  return ws;
}

std::string ServiceTest::sql(const std::string& statements) {
  // The SQLite path must match the directory that startService gives the service.
  auto open = pg ? ::qm::svc::postgresOpener(pg->url()) : ::qm::svc::sqliteOpener(box.sub("svc") + "/data/service.db");
  auto c = open();
  if (!c) return c.error().message();
  auto r = (*c)->script(statements);
  return r ? std::string() : r.error().message();
}

}  // namespace qm::test::svc
