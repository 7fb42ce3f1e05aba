// Shared pieces of the mesh tests: a device (identity, configuration and
// engine in a sandbox) and a quillmere-service child process on loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/connect/identity.h"
#include "core/mesh/account.h"
#include "core/mesh/service.h"
#include "core/sync/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/service_child.h"

namespace qm::test {

// Builds the two halves of a mesh test client: a device whose identity, configuration and engine
// live in one directory, and a node that adds an account client and a replaceable service session
// to it. The account client reaches the session through the node's overrides, while signals and
// relay invitations from the session are collected in lists for tests to inspect. One mutex guards
// the session pointer and both lists. Sign-in fetches a mailed code, trades it for an account
// token and hands that token to the mesh registration.
inline std::string slurp(const std::string& path) { return readAll(path); }

// One device: its engine runs no LAN or UDP layer.
struct MeshDevice {
  std::string dir;
  std::shared_ptr<const Identity> id;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<Engine> eng;

  explicit MeshDevice(std::string d, const std::string& name = "") : dir(std::move(d)) { open(name); }
  ~MeshDevice() {
    if (eng) eng->Stop();
  }
  void open(const std::string& name) {
    auto i = LoadIdentity(dir);
    EXPECT_TRUE(i);
    id = std::make_shared<const Identity>(std::move(*i));
    auto c = LoadConfig(dir, id->ID);
    EXPECT_TRUE(c);
    cfg = std::make_shared<Config>(std::move(*c));
    // An empty name keeps the one loaded from the configuration, which reopen() relies on.
    if (!name.empty()) cfg->Name = name;
    EngineOptions o;
    o.DataDir = dir;
    o.Identity = id;
    o.Config = cfg;
    o.LANPort = -1;
    o.UDPPort = -1;
    eng = Engine::NewEngine(std::move(o));
  }
  // Stops the engine and opens the device again from its files.
  void reopen() {
    // The old engine is stopped and released before a second one opens the same directory. Engine,
    // identity and configuration pointers taken earlier still refer to the old objects.
    eng->Stop();
    eng.reset();
    open("");
  }
  void setAccount(const std::string& account) {
    eng->withConfig([&](Config& c) {
      c.Account = Account{account, "email", "me@example.org", true};
      return c.save();
    });
  }
  std::string pub() const { return PubString(id->Pub); }
  Device self(const std::string& name = "me") const {
    Device d;
    d.ID = id->ID;
    d.Name = name;
    d.Pub = pub();
    return d;
  }
};

// Short waits let a lost session be noticed and retried within a test's own limits. The idle limit
// spans ten keep-alive periods (2 s over 200 ms).
inline mesh::ServiceTimings quickTimings() {
  mesh::ServiceTimings t;
  t.backoffUnit = 20ms;
  t.stable = 5s;
  t.dial = 3s;
  t.handshake = 3s;
  t.keepAlive = 200ms;
  t.idle = 2s;
  return t;
}

// A device with the parts of the application object the account client uses.
struct Node : mesh::AccountHost {
  test::MeshDevice dev;
  std::string meshURL;
  std::unique_ptr<mesh::AccountClient> acct;
  std::mutex mu;
  std::shared_ptr<mesh::Service> svc;  // guarded by mu
  std::vector<std::pair<std::string, std::string>> signals;  // guarded by mu
  std::vector<mesh::svcMsg> relays;                                  // guarded by mu
  std::atomic<int> notified{0};

  Node(const std::string& dir, std::string meshBase, const std::string& name, Duration tokenMaxAge = 10min)
      : dev(dir, name), meshURL(std::move(meshBase)) {
    mesh::AccountOptions o;
    o.tokenPeriod = 100ms;
    o.tokenMaxAge = tokenMaxAge;
    acct = std::make_unique<mesh::AccountClient>(*this, o);
  }
  // The account client stops first, since it works through this object. The session must end
  // before the members go, because its callbacks capture this and lock mu.
  ~Node() override {
    acct->stop();
    if (auto s = takeService()) {
      s->Close();
      s->wait(5s);
    }
  }
  std::shared_ptr<Engine> engine() override { return dev.eng; }
  std::string meshBase() override { return meshURL; }
  void startService() override {
    mesh::ServiceOptions o;
    o.timings = quickTimings();
    o.onSignal = [this](const std::string& from, const std::string& data) {
      std::lock_guard lk(mu);
      signals.emplace_back(from, data);
    };
    o.onRelay = [this](const mesh::svcMsg& m) {
      std::lock_guard lk(mu);
      relays.push_back(m);
    };
    // The new session is swapped in before the old one is closed, so currentService() never
    // returns null during a replacement. Close() runs with mu free because the callbacks above
    // lock it.
    auto next = mesh::Service::start(dev.eng, meshURL, std::move(o));
    std::shared_ptr<mesh::Service> old;
    {
      std::lock_guard lk(mu);
      old = std::exchange(svc, next);
    }
    if (old) old->Close();
  }
  std::shared_ptr<mesh::Service> currentService() override {
    // The returned shared pointer keeps the session alive even if another call swaps it out
    // meanwhile.
    std::lock_guard lk(mu);
    return svc;
  }
  std::shared_ptr<mesh::Service> takeService() override {
    std::lock_guard lk(mu);
    return std::exchange(svc, nullptr);
  }
  void notify() override { notified++; }

  bool connected() {
    auto s = currentService();
    return s && s->Connected().first;
  }
  // An empty result means the device is not listed; a listed device that is offline is still
  // returned, with Online false.
  std::optional<Device> seen(const std::string& id) {
    for (const auto& d : dev.eng->Devices())
      if (d.ID == id) return d;
    return std::nullopt;
  }
};

// E-mail code sign-in of n and its registration with the mesh, as the
// program does; newestCode() reads the code the service mailed to email.
inline Status signInByEmail(Node& n, const std::string& email, const std::function<std::string()>& newestCode) {
  // One deadline covers all three calls, and waiting for the mail uses it up too: if the code
  // takes 9 s, about 11 s remain for sign-in and registration.
  auto ctx = Context::background().withTimeout(20s);
  auto c = n.acct->accountCall(ctx, "POST", "/v1/app/email/code", Json{{"email", email}});
  if (!c) return fail(c.error());
  std::string code;
  // An empty string means no code yet; the poll that succeeds leaves its value in code.
  if (!waitFor([&] { return !(code = newestCode()).empty(); }, 10s)) return fail("no sign-in code was mailed");
  std::string name = n.dev.eng->withConfig([](Config& cfg) { return cfg.Name; });
  auto s = n.acct->accountCall(ctx, "POST", "/v1/app/email/signin",
                               Json{{"app", "quillmere"}, {"pub", n.dev.pub()}, {"email", email},
                                    {"name", name}, {"platform", "linux-test"}, {"code", code}});
  if (!s) return fail(s.error());
  return n.acct->joinMesh(ctx, s->Token, "email", email);
}

}  // namespace qm::test
