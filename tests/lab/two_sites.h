// Two devices across the lab's internet, for the connector's lab test and
// bench: A behind an easy NAT (router "r-a" on WAN 1, host "h-a" at
// 10.0.1.2), B on a public address (203.0.113.2, namespace "pub") with a
// fixed UDP port. Both sign in to one account through quillmere-service in
// the server segment (198.51.100.2:8080), which tells each that the other is
// online, and run as qmnode processes syncing folder "f".
//
// Needs root, coturn, nftables and the service binary (needs() says what is
// missing). Everything lives in the lab's namespaces and goes with the
// TwoSites.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/connect/identity.h"
#include "platform/base/file.h"
#include "platform/base/json.h"
#include "tests/core/mesh/mesh_fixture.h"
#include "tests/lab/netlab.h"
#include "tests/support/fixtures.h"
#include "tests/support/service_child.h"

namespace qm::lab {

using namespace std::chrono_literals;

// quillmere-service with the log mailer in the server segment at
// 198.51.100.2:8080 (TwoSites::kBase), its files and its output (the mailed
// codes) in dir; returns once it listens.
inline Status startLabService(Net& net, const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto pid = net.spawn("srv",
                       {test::ServiceChild::binary(), "--listen=198.51.100.2:8080", "--port_file=" + dir + "/port",
                        "--data_dir=" + dir + "/data", "--mailer=log"},
                       dir + "/stdout.log");
  if (!pid) return fail(pid.error());
  if (!test::waitFor([&] { return !readFile(dir + "/port").value_or("").empty(); }, 30s))
    return fail("the service did not start: " + readFile(dir + "/stdout.log").value_or(""));
  return ok();
}

class TwoSites {
public:
  static constexpr const char* kBase = "http://198.51.100.2:8080";

  static std::string needs() {
    if (auto why = unavailableReason(); !why.empty()) return why;
    if (access("/usr/bin/turnserver", X_OK) != 0 || access("/usr/sbin/nft", X_OK) != 0)
      return "coturn and nftables are needed (scripts/setup installs them)";
    if (access(test::ServiceChild::binary().c_str(), X_OK) != 0)
      return test::ServiceChild::binary() + " is missing: build quillmere-service";
    return "";
  }

  explicit TwoSites(std::string dir) : dir_(std::move(dir)) {
    for (int i = 0; i < 2; i++) {
      dirs[i] = dir_ + (i == 0 ? "/a" : "/b");
      folders[i] = dir_ + (i == 0 ? "/fa" : "/fb");
      std::filesystem::create_directories(folders[i]);
    }
  }

  // The sites, STUN, the service, and both devices signed in.
  Status setUp() {
    removeLeftovers();
    net = std::make_unique<Net>(dir_);
    QM_TRY(net->internet());
    QM_TRY(net->addNs("pub", false));
    QM_TRY(net->wan("pub", 0));
    QM_TRY(router("a", 1));
    QM_TRY(net->addNs("h-a", false));
    QM_TRY(net->link("r-a", "lan", "10.0.1.1/24", "h-a", "eth0", "10.0.1.2/24"));
    QM_TRY(net->route("h-a", "10.0.1.1"));
    QM_TRY(net->startSTUN());
    // Resolvers that answer nothing, so no node asks the machine's own.
    QM_TRY(net->resolvConf("pub", "nameserver 127.0.0.1\n"));
    QM_TRY(net->resolvConf("h-a", "nameserver 127.0.0.1\n"));
    QM_TRY(startLabService(*net, dir_ + "/svc"));
    for (int i = 0; i < 2; i++) {
      Status signed_ = fail("not signed in");
      QM_TRY(net->in(i == 0 ? "h-a" : "pub", [&] { signed_ = signIn(i); }));
      QM_TRY(signed_);
      auto id = LoadIdentity(dirs[i]);
      if (!id) return fail(id.error());
      ids[i] = std::move(*id);
    }
    return ok();
  }

  // Router "r-<name>" on WAN k, masquerading.
  Status router(const std::string& name, int k) {
    QM_TRY(net->addNs("r-" + name, true));
    QM_TRY(net->wan("r-" + name, k));
    return net->nft("r-" + name, R"(table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }
})");
  }

  // Starts device i (0: A, 1: B) as a qmnode for `seconds`.
  void start(int i, int seconds, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {QMNODE_PATH, "--data", dirs[i], "--for", std::to_string(seconds),
                                     "--no-beacons", "--udp-port", "47782", "--stun", "198.51.100.2:3478",
                                     "--folder", "f", folders[i], "--service", kBase};
    argv.insert(argv.end(), extra.begin(), extra.end());
    nodes[i] = std::make_unique<Proc>(net->ns(i == 0 ? "h-a" : "pub"), argv,
                                      fmt::format("{}/node{}-{}.log", dir_, i, runs_[i]++));
  }
  std::string log(int i) const {
    return readFile(fmt::format("{}/node{}-{}.log", dir_, i, runs_[i] - 1)).value_or("");
  }

  // B, then A dialling B's public address: the line A printed when the
  // QUIC link came up (the service relay may link them first), or "".
  // Punching stays off: it could link them over TCP first, and these runs
  // time the QUIC link to a public peer.
  std::string linkUp(int seconds, std::vector<std::string> extra = {}) {
    extra.push_back("--no-punch");
    start(1, seconds, extra);
    if (nodes[1]->lineStarting("nat ", 10s).empty()) return "";
    extra.insert(extra.end(), {"--quic-to", Net::wanIP(0) + ":47782", ids[1].ID});
    start(0, seconds, extra);
    return quicLink(15s);
  }
  std::string quicLink(Duration limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      std::string l = nodes[0]->lineStarting("linked " + ids[1].ID, until - Clock::now());
      if (l.find(" quic ") != std::string::npos) return l;
    }
    return "";
  }

  // Writes name on B and waits for it on A: how long it took, or none.
  std::optional<Duration> arrives(const std::string& name, Duration limit) {
    auto t0 = Clock::now();
    if (!writeFileAtomic(folders[1] + "/" + name, name)) return std::nullopt;
    while (Clock::now() - t0 < limit) {
      if (readFile(folders[0] + "/" + name).value_or("") == name) return Clock::now() - t0;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Moves A to the router's subnet 10.0.<n>.0/24 (the router gets .1, A .2);
  // A's previous address and its default route go.
  Status moveSubnet(int n, const std::string& oldCidr) {
    QM_TRY(net->ip("r-a", {"addr", "replace", fmt::format("10.0.{}.1/24", n), "dev", "lan"}));
    QM_TRY(net->ip("h-a", {"addr", "add", fmt::format("10.0.{}.2/24", n), "dev", "eth0"}));
    QM_TRY(net->ip("h-a", {"addr", "del", oldCidr, "dev", "eth0"}));
    return net->ip("h-a", {"route", "replace", "default", "via", fmt::format("10.0.{}.1", n)});
  }

  // Moves A behind a new router "r-c" on WAN 2 (10.0.2.0/24); A's link to
  // r-a goes.
  Status moveSite() {
    QM_TRY(router("c", 2));
    QM_TRY(net->link("r-c", "lan", "10.0.2.1/24", "h-a", "eth1", "10.0.2.2/24"));
    QM_TRY(net->ip("h-a", {"link", "del", "eth0"}));
    return net->ip("h-a", {"route", "replace", "default", "via", "10.0.2.1"});
  }

  std::string dirs[2], folders[2];
  Identity ids[2];
  std::unique_ptr<Net> net;
  std::unique_ptr<Proc> nodes[2];

private:
  // E-mail code sign-in and registration with the mesh, as the program does.
  Status signIn(int i) {
    test::Node n(dirs[i], kBase, i == 0 ? "a" : "b");
    const std::string email = "lab@example.org";
    return test::signInByEmail(
        n, email, [&] { return test::lastCodeIn(readFile(dir_ + "/svc/stdout.log").value_or(""), email); });
  }

  std::string dir_;
  int runs_[2] = {0, 0};
};

}  // namespace qm::lab
