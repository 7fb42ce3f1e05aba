// qmnode: runs one device headless from a data directory, for lab tests that
// put each device in its own network namespace (ip netns exec NS qmnode ...).
//
// It reads the device key ("device.key", made when missing), the account ID
// from "config.json" and the device list from the device cache "peers.json",
// starts the LAN layer and prints one line per event on stdout:
//   id <device ID>
//   listening <tcp port> beacons <on|off>
//   linked <peer ID> <path>
// It runs until SIGINT/SIGTERM or for --for seconds.
//
// Until the engine can run headless here, the node is the LAN layer with a
// small in-process stand-in for the engine's device list and link table.
//
// Usage: qmnode --data DIR [--lan-port N] [--beacon-port N] [--any-ports]
//               [--no-beacons] [--force-relay-only] [--for SECONDS]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/connect/identity.h"
#include "core/connect/lan.h"
#include "core/connect/link.h"
#include "platform/base/file.h"
#include "platform/base/json.h"

namespace qm {
namespace {

class Node : public LanMediator {
public:
  Node(Identity id, std::string account, std::map<std::string, crypto::Ed25519Pub> devices)
      : id_(std::move(id)), account_(std::move(account)), devices_(std::move(devices)) {}

  std::string ID() const override { return id_.ID; }
  const Identity& identity() const override { return id_; }
  TrustFunc trustFunc() override {
    return [this](const std::string& id, const crypto::Ed25519Pub& pub) {
      auto it = devices_.find(id);
      return id != id_.ID && it != devices_.end() && it->second == pub;
    };
  }
  std::string accountTag() override { return qm::accountTag(account_); }
  bool knowsDevice(const std::string& id) override { return devices_.count(id) > 0; }
  bool hasDirectLink(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = links_.find(id);
    return it != links_.end() && !it->second->Done()->fired() && it->second->Path().rank() > 2;
  }
  std::string deviceName(const std::string& id) override { return id; }
  void addLink(LinkPtr l) override {
    LinkPtr old;
    {
      std::lock_guard lk(mu_);
      auto& slot = links_[l->Peer()];
      if (slot && !slot->Done()->fired() && !better(*l, *slot)) {
        l->Close();
        return;
      }
      old = slot;
      slot = l;
      std::printf("linked %s %s\n", l->Peer().c_str(), l->Path().String().c_str());
      std::fflush(stdout);
    }
    if (old) old->Close();
  }
  void closeAll() {
    std::lock_guard lk(mu_);
    for (auto& [_, l] : links_) l->Close();
  }

private:
  Identity id_;
  std::string account_;
  const std::map<std::string, crypto::Ed25519Pub> devices_;  // constant after start
  std::mutex mu_;
  std::map<std::string, LinkPtr> links_;
};

int usage() {
  std::fprintf(stderr,
               "usage: qmnode --data DIR [--lan-port N] [--beacon-port N] [--any-ports] "
               "[--no-beacons] [--force-relay-only] [--for SECONDS]\n");
  return 2;
}

int run(int argc, char** argv) {
  std::string data;
  LanOptions o;
  int seconds = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--data" && i + 1 < argc) data = next();
    else if (a == "--lan-port" && i + 1 < argc) o.LANPort = std::atoi(next());
    else if (a == "--beacon-port" && i + 1 < argc) o.BeaconPort = std::atoi(next());
    else if (a == "--for" && i + 1 < argc) seconds = std::atoi(next());
    else if (a == "--any-ports") o.AnyPorts = true;
    else if (a == "--no-beacons") o.NoLANBeacons = true;
    else if (a == "--force-relay-only") o.ForceRelayOnly = true;
    else return usage();
  }
  if (data.empty()) return usage();

  auto id = LoadIdentity(data);
  if (!id) {
    std::fprintf(stderr, "qmnode: %s\n", id.error().what());
    return 1;
  }
  std::string account;
  if (auto cfg = readFile(joinPath(data, "config.json")); cfg) {
    if (auto j = parseJson(*cfg); j) account = jget<std::string>(jget<Json>(*j, "account"), "id");
  }
  std::map<std::string, crypto::Ed25519Pub> devices;
  if (auto cache = readFile(joinPath(data, "peers.json")); cache) {
    if (auto j = parseJson(*cache); j) {
      for (const auto& d : jget<Json>(*j, "devices")) {
        auto pub = ParsePub(jget<std::string>(d, "pub"));
        std::string did = jget<std::string>(d, "id");
        // The same rule as the engine: the ID must derive from the key.
        if (pub && !did.empty() && DeviceIDFromPub(*pub) == did) devices[did] = *pub;
      }
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

  Node node(*id, account, devices);
  auto n = startLAN(node, o);
  if (!n) {
    std::fprintf(stderr, "qmnode: %s\n", n.error().what());
    return 1;
  }
  std::printf("id %s\nlistening %u beacons %s\n", node.ID().c_str(), (*n)->port(),
              (*n)->beaconsOn() ? "on" : "off");
  std::fflush(stdout);

  timespec ts{seconds, 0};
  if (seconds > 0) {
    while (sigtimedwait(&set, nullptr, &ts) < 0 && errno == EINTR) {
    }
  } else {
    int sig;
    sigwait(&set, &sig);
  }
  (*n)->close();
  node.closeAll();
  // Links' reader threads may still be winding down: leave without running
  // static destructors under them.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::run(argc, argv); }
