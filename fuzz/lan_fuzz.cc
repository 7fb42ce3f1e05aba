// Fuzz target for LAN beacons: the input is one received datagram.
//
// A datagram that decodes must encode to one that decodes to the same beacon,
// and that encoding must be stable. The LAN layer (listening on loopback,
// beacons off, every known device already linked, so nothing is dialled)
// then receives it from a LAN address: a beacon of a known device that passes
// the drop rules must leave a sighting at that address and the beacon's port,
// any other datagram must leave the sightings as they were. Receivers read at most
// kMaxBeacon bytes, so longer inputs are cut there as the socket would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/support.h"
#include "core/connect/lan.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "lan_fuzz: %s\n", what);
  std::abort();
}

constexpr const char* kSrc = "192.168.7.9";

// A few known devices keep the sightings table small over a long run.
bool known(const std::string& id) { return id == "zqfmavvhp2hahrm7" || id == "dwsngurclnbcub62" || id == "x"; }

class Mediator : public LanMediator {
public:
  std::string ID() const override { return "me"; }
  const Identity& identity() const override { return id_; }
  TrustFunc trustFunc() override { return {}; }
  std::string accountTag() override { return qm::accountTag("acct"); }
  bool knowsDevice(const std::string& id) override { return known(id); }
  bool hasDirectLink(const std::string&) override { return true; }
  std::string deviceName(const std::string& id) override { return id; }
  void addLink(LinkPtr) override { broken("a link was added"); }

private:
  Identity id_;
};

lanNet& layer() {
  static Mediator med;
  static std::unique_ptr<lanNet> net = [] {
    LanOptions o;
    o.LANPort = 0;
    o.LANHost = "127.0.0.1";
    o.AnyPorts = true;
    o.BeaconPort = -1;
    o.NoLANBeacons = true;
    // A still clock: sightings never go stale between two looks.
    o.now = [t = Clock::now()] { return t; };
    auto n = startLAN(med, o);
    if (!n) broken("cannot start the LAN layer on loopback");
    return std::move(*n);
  }();
  return *net;
}

bool same(const lanBeacon& a, const lanBeacon& b) { return a.m == b.m && a.d == b.d && a.p == b.p && a.a == b.a; }

void check(std::string_view datagram) {
  datagram = datagram.substr(0, kMaxBeacon);
  auto b = lanBeacon::decode(datagram);
  if (!b) return;
  bool passes = b->m == kBeaconMark && !b->d.empty() && b->d != "me" && b->d.size() <= 64 && b->p >= 1 &&
                b->p <= 65535 && b->a == accountTag("acct") && known(b->d);
  std::string before = layer().lanAddr(b->d);
  layer().beaconRecv(kSrc, datagram);
  std::string after = layer().lanAddr(b->d);
  if (passes && after != std::string(kSrc) + ":" + std::to_string(b->p)) broken("a good beacon left no sighting");
  if (!passes && after != before) broken("a dropped beacon changed a sighting");

  std::string enc = b->encode();
  auto back = lanBeacon::decode(enc);
  if (!back) broken("an encoded beacon does not decode");
  if (!same(*back, *b)) broken("a beacon does not survive its encoding");
  if (back->encode() != enc) broken("re-encoding a beacon changed it");
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  qm::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
