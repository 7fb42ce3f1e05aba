/*
 * Runs the HTTP client against a local fake server and checks both directions: what the server
 * received and what the caller gets back. Any status counts as a successful call, while timeouts,
 * cancellation and refused connections come back as errors of distinct kinds. Handlers and test
 * bodies share captured variables, guarded by a mutex where both touch them.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/base/sync.h"
#include "tests/support/ws_fake.h"

namespace qm::http {
namespace {

using test::HttpReply;
using test::HttpReq;
using test::WsFake;

TEST(HttpStatus, TextIsCodeAndStandardPhrase) {
  // A code without a standard phrase, such as 599, gives the bare number with no trailing space.
  struct {
    int code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {401, "401 Unauthorized"},
               {403, "403 Forbidden"},
               {413, "413 Request Entity Too Large"},
               {503, "503 Service Unavailable"},
               {599, "599"}};
  for (const auto& c : cases) EXPECT_EQ(statusText(c.code), c.text);
}

TEST(HttpCall, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  std::mutex mu;
  HttpReq seen;
  WsFake srv(nullptr, nullptr, [&](const HttpReq& r) {
    std::lock_guard lk(mu);
    seen = r;
    if (r.target == "/v1/app/me") return HttpReply{401, "", ""};
    return HttpReply{200, R"({"token":"t"})"};
  });
  Request r;
  r.method = "POST";
  r.url = srv.httpBase() + "/v1/app/token";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
  r.body = R"({"dev":"x"})";
  r.hasBody = true;
  auto resp = call(Context::background().withTimeout(5s), r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->statusText, "200 OK");
  EXPECT_EQ(resp->body, R"({"token":"t"})");
  {
    // The lock must end with this block: the handler takes the same mutex, so holding it through
    // the next call would stall the answer until the timeout.
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/app/token");
    EXPECT_EQ(seen.body, R"({"dev":"x"})");
    EXPECT_EQ(seen.headers["content-type"], "application/json");
    EXPECT_EQ(seen.headers["authorization"], "Bearer abc");
  }

  // Any status is an answer; an empty 401 still says what it was.
  Request del{.method = "DELETE", .url = srv.httpBase() + "/v1/app/me"};
  resp = call(Context::background().withTimeout(5s), del);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->statusText, "401 Unauthorized");
  EXPECT_EQ(resp->body, "");
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "DELETE");
}

TEST(HttpCall, BodyIsCutAtTheCap) {
  std::string big(3 << 20, 'b');
  WsFake srv(nullptr, nullptr, [&](const HttpReq&) { return HttpReply{200, big}; });
  // One cap cuts the 3 MiB body to 1 MiB and sets truncated; the other equals the body size, where
  // nothing is lost and the flag stays false. A cut body is still a success.
  for (size_t cap : {size_t(1) << 20, big.size()}) {
    Request r{.url = srv.httpBase() + "/big", .maxBody = cap};
    auto resp = call(Context::background().withTimeout(5s), r);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body.size(), std::min(cap, big.size()));
    EXPECT_EQ(resp->truncated, cap < big.size());
  }
}

TEST(HttpCall, DeadlineCancelAndUnreachable) {
  // Holds the handler back for up to 10 seconds. Declared before the server, so it outlives the
  // handler that refers to it.
  Done release;
  WsFake srv(nullptr, nullptr, [&](const HttpReq&) {
    release.waitFor(10s);
    return HttpReply{200, "{}"};
  });
  Request r{.url = srv.httpBase() + "/slow"};

  auto start = Clock::now();
  auto resp = call(Context::background().withTimeout(300ms), r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().isKind(ErrorKind::Timeout)) << resp.error().message();
  // Well under the handler's 10 seconds, so the deadline ended the call and not a late answer.
  EXPECT_LT(Clock::now() - start, 3s);

  // This context has no timeout, so only the cancel can end the call early.
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  start = Clock::now();
  resp = call(ctx, r);
  // Joined before the assertion, which may return from the test: destroying a thread that is still
  // joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(errCanceled)) << resp.error().message();
  EXPECT_LT(Clock::now() - start, 1s);
  release.fire();

  // A port nobody listens on.
  int port;
  {
    // Exists only to obtain a port number; it is gone at the end of the block, before the call.
    WsFake gone(nullptr);
    port = gone.port();
  }
  Request r2{.url = "http://127.0.0.1:" + std::to_string(port) + "/"};
  resp = call(Context::background().withTimeout(5s), r2);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), ErrorKind::Conn) << resp.error().message();
}

// Proxies come from the environment: a request for another host goes to the
// proxy named by http_proxy, in absolute form.
TEST(HttpCall, UsesTheEnvironmentProxy) {
  std::mutex mu;
  std::string target;
  WsFake proxy(nullptr, nullptr, [&](const HttpReq& r) {
    std::lock_guard lk(mu);
    target = r.target;
    return HttpReply{200, "via proxy"};
  });
  // Sets a variable for the whole process and puts the earlier state back on scope exit, even when
  // an assertion returns early. An absent old value means the variable was unset, so it is removed
  // again.
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const std::string& v) : name(std::move(n)) {
      // Copied into a string at once, because the setenv below may invalidate the pointer.
      if (const char* o = getenv(name.c_str())) old = o;
      setenv(name.c_str(), v.c_str(), 1);
    }
    ~Env() {
      if (old)
        setenv(name.c_str(), old->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  };
  Env p("http_proxy", proxy.httpBase());
  // Both spellings are overridden so that an exclusion list from the surrounding environment
  // cannot bypass the proxy.
  Env n1("no_proxy", ""), n2("NO_PROXY", "");
  // The .test domain is reserved and does not resolve publicly, so an answer has to come through
  // the proxy.
  Request r{.url = "http://service.example.test/v1/join"};
  auto resp = call(Context::background().withTimeout(5s), r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "via proxy");
  std::lock_guard lk(mu);
  EXPECT_EQ(target, "http://service.example.test/v1/join");
}

}  // namespace
}  // namespace qm::http
