// qmnode: runs one device headless from a data directory, for lab tests that
// put each device in its own network namespace (ip netns exec NS qmnode ...)
// and for the sync benchmark on loopback.
//
// It runs the real App: the device key ("device.key", made when missing), the
// account from "config.json", the device list from the device cache
// "peers.json" and the folders of the configuration plus those given with
// --folder. It prints one line per event on stdout:
//   id <device ID>
//   listening <tcp port> beacons <on|off>
//   linked <peer ID> <path>
//   nat <kind> <public IPv4 or ->       (with --udp-port, once probed)
// It runs until SIGINT/SIGTERM or for --for seconds.
//
// --udp-port starts the UDP layer (QUIC, STUN) on that port and needs at
// least one --stun server, so nothing reaches beyond the lab. --quic-to
// dials a QUIC link to the peer at that address and, for an IPv4 address on
// a network with NAT64, at its synthesized IPv6 address too.
//
// --identity prints "<device ID> <public key>" (making the key when missing)
// and exits, so scripts can write each other's device cache.
//
// Usage: qmnode --data DIR [--lan-port N] [--beacon-port N] [--any-ports]
//               [--lan-host HOST] [--no-beacons] [--force-relay-only]
//               [--beacon-to IPV4]... [--folder ID PATH]... [--for SECONDS]
//               [--service URL] [--no-service-relay] [--no-birthday] [--no-punch]
//               [--debug]
//               [--udp-port N --stun HOST:PORT... [--quic-to IP:PORT PEER]]
//        qmnode --data DIR --identity
#include <signal.h>

#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/app/app.h"
#include "core/connect/identity.h"
#include "core/connect/udp.h"
#include "core/mesh/relay.h"
#include "core/sync/connhost.h"
#include "platform/base/log.h"

namespace qm {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qmnode --data DIR [--lan-port N] [--beacon-port N] [--any-ports] [--lan-host HOST]\n"
               "              [--no-beacons] [--force-relay-only] [--beacon-to IPV4]...\n"
               "              [--folder ID PATH]... [--for SECONDS] [--service URL]\n"
               "              [--no-service-relay] [--no-birthday] [--no-punch] [--debug]\n"
               "              [--udp-port N --stun HOST:PORT... [--quic-to IP:PORT PEER]]\n"
               "       qmnode --data DIR --identity\n");
  return 2;
}

// Prints a "linked" line for every link the table installs. Polling keeps the
// engine free of hooks that exist only for this runner.
void printNewLinks(Engine& e, std::map<std::string, Link*>& shown) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto& [peer, link] : e.links()) {
    Link* l = link.get();
    auto it = shown.find(peer);
    if (it != shown.end() && it->second == l) continue;
    shown[peer] = l;
    lines.emplace_back(peer, l->Path().String());
  }
  for (auto& [peer, path] : lines) std::printf("linked %s %s\n", peer.c_str(), path.c_str());
  if (!lines.empty()) std::fflush(stdout);
}

// Probes the NAT and prints it, then dials the --quic-to peer: the address
// itself and its NAT64 form at once, as either may be the one that works.
void udpWork(udpNet* u, const std::string& quicTo, const std::string& peer) {
  natInfo ni = u->probeNAT(Context::background());
  std::printf("nat %s %s\n", ni.Kind.c_str(), ni.Public4.empty() ? "-" : ni.Public4.c_str());
  std::fflush(stdout);
  if (quicTo.empty()) return;
  std::vector<std::string> targets = {quicTo};
  auto to = SockAddr::parse(quicTo);
  if (to && to->family() == AF_INET) {
    // findNAT64 runs once at start; give it its time.
    for (auto until = Clock::now() + kNAT64Time; !u->hasNAT64() && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto ip = parseIP(to->ip()); ip)
      if (auto v6 = u->synth64(*ip)) targets.push_back(joinHostPort(ipString(*v6), to->port()));
  }
  std::vector<std::thread> dials;
  for (const auto& t : targets)
    dials.emplace_back([u, t, peer] {
      if (auto s = u->dialQUIC(u->transport(), t, peer); !s)
        std::fprintf(stderr, "qmnode: quic %s: %s\n", t.c_str(), s.error().what());
    });
  for (auto& d : dials) d.join();
}

int run(int argc, char** argv) {
  std::string data;
  AppOptions ao;
  EngineOptions& o = ao.Engine;
  o.UDPPort = -1;  // LAN only: nothing here may reach beyond the lab
  int seconds = 0;
  bool identityOnly = false;
  bool noPunch = false;
  std::vector<std::string> beaconTo;
  std::vector<std::pair<std::string, std::string>> folders;
  int udpPort = 0;
  std::vector<std::string> stun;
  std::string quicTo, quicPeer;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool has1 = i + 1 < argc;
    if (a == "--data" && has1) data = argv[++i];
    else if (a == "--lan-port" && has1) o.LANPort = std::atoi(argv[++i]);
    else if (a == "--beacon-port" && has1) o.BeaconPort = std::atoi(argv[++i]);
    else if (a == "--lan-host" && has1) o.LANHost = argv[++i];
    else if (a == "--beacon-to" && has1) beaconTo.push_back(argv[++i]);
    else if (a == "--for" && has1) seconds = std::atoi(argv[++i]);
    else if (a == "--udp-port" && has1) udpPort = std::atoi(argv[++i]);
    else if (a == "--stun" && has1) stun.push_back(argv[++i]);
    else if (a == "--quic-to" && i + 2 < argc) {
      quicTo = argv[i + 1];
      quicPeer = argv[i + 2];
      i += 2;
    }
    else if (a == "--folder" && i + 2 < argc) {
      folders.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (a == "--any-ports") o.AnyPorts = true;
    else if (a == "--no-beacons") o.NoLANBeacons = true;
    else if (a == "--force-relay-only") o.ForceRelayOnly = true;
    else if (a == "--no-service-relay") o.NoServiceRelay = true;
    else if (a == "--no-birthday") o.NoBirthday = true;
    else if (a == "--no-punch") noPunch = true;
    else if (a == "--debug") log::setDebug(true);
    else if (a == "--service" && has1) ao.Service = argv[++i];
    else if (a == "--identity") identityOnly = true;
    else return usage();
  }
  if (data.empty()) return usage();
  if (udpPort < 0 || udpPort > 65535 || (udpPort > 0) != !stun.empty() || (!quicTo.empty() && udpPort == 0))
    return usage();
  if (udpPort > 0) {
    o.UDPPort = udpPort;
    o.STUNServers = stun;
  }

  if (identityOnly) {
    auto id = LoadIdentity(data);
    if (!id) {
      std::fprintf(stderr, "qmnode: %s\n", id.error().what());
      return 1;
    }
    std::printf("%s %s\n", id->ID.c_str(), PubString(id->Pub).c_str());
    return 0;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

  auto app = OpenApp(data, ao);
  if (!app) {
    std::fprintf(stderr, "qmnode: %s\n", app.error().what());
    return 1;
  }
  Engine& eng = (*app)->engine();
  if (!beaconTo.empty()) eng.beaconTargets = [beaconTo] { return beaconTo; };
  // Without punching: the connector's relays only, as the program sets them.
  if (noPunch) eng.startConnector = [](Engine& e) { return startEngineConnector(e, mesh::relayPaths(e)); };
  udpNet* udp = nullptr;
  if (udpPort > 0)
    eng.startUDP = [&udp](Engine& e) -> Result<std::shared_ptr<Layer>> {
      UdpOptions uo = udpOptions(e.options());
      uo.lanPort = [&e] { return e.lan() ? int(e.lan()->port()) : 0; };  // "tcp" candidates
      auto u = startUDP(e, std::move(uo));
      if (!u) return fail(u.error());
      auto l = std::make_shared<UdpLayer>();
      l->u = std::move(*u);
      udp = l->u.get();
      return std::shared_ptr<Layer>(l);
    };
  if (auto s = (*app)->Start(); !s) {
    std::fprintf(stderr, "qmnode: %s\n", s.error().what());
    return 1;
  }
  for (auto& [fid, path] : folders) {
    if (eng.HasFolder(fid)) continue;
    if (auto s = eng.AddFolder(fid, fid, path, "", false); !s) {
      std::fprintf(stderr, "qmnode: folder %s: %s\n", fid.c_str(), s.error().what());
      (*app)->Stop();
      return 1;
    }
  }
  lanNet* lan = eng.lan();
  std::printf("id %s\nlistening %u beacons %s\n", eng.ID().c_str(), lan ? lan->port() : 0u,
              lan && lan->beaconsOn() ? "on" : "off");
  std::fflush(stdout);

  std::thread udpThread;
  if (udp) udpThread = std::thread(udpWork, udp, quicTo, quicPeer);

  std::map<std::string, Link*> shown;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    printNewLinks(eng, shown);
    timespec ts{0, 100'000'000};
    if (seconds > 0) {
      auto left = end - Clock::now();
      if (left <= Duration::zero()) break;
      if (left < std::chrono::milliseconds(100))
        ts.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    }
    if (sigtimedwait(&set, nullptr, &ts) >= 0) break;
    if (errno != EAGAIN && errno != EINTR) break;
  }
  (*app)->Stop();  // closing the UDP layer ends a dial still running
  if (udpThread.joinable()) udpThread.join();
  // Links' reader threads may still be winding down: leave without running
  // static destructors under them.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::run(argc, argv); }
