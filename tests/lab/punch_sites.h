// Two devices at two sites of the lab's internet, for hole punching's lab
// test and bench. Each site is a router "r-<i>" (behind an ISP router
// "isp-<i>", at 198.18.<k>.2) with the device "h-<i>" at 10.0.<k>.2 behind
// it, of one kind: easy (masquerade), hard (masquerade
// fully-random), blocked (masquerade, UDP not forwarded), double (an easy
// router behind a carrier's easy NAT on 100.64.<k>.0/24) or NAT64 (the
// device IPv6-only on 2001:db8:6<k>::/64, tayga translating
// 2001:db8:46::/96 onto the router's masqueraded WAN address, dnsmasq
// answering the NAT64 discovery name; it reaches the service at its
// synthesized address); or public (the device on the WAN address itself). Every router counts what its devices
// send out: probes (UDP whose payload starts with the probe magic) and TCP
// dials to private addresses. Both devices sign in to one account through
// quillmere-service at 198.51.100.2:8080 and run as qmnode processes with
// two STUN servers, syncing folder "f".
//
// Needs root, coturn, nftables and the service binary (TwoSites::needs).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/connect/identity.h"
#include "platform/base/file.h"
#include "platform/base/json.h"
#include "tests/core/mesh/mesh_fixture.h"
#include "tests/lab/netlab.h"
#include "tests/lab/two_sites.h"
#include "tests/support/fixtures.h"
#include "tests/support/service_child.h"

namespace qm::lab {

using namespace std::chrono_literals;

enum class Site { Easy, Hard, Blocked, Double, Public, NAT64 };

class PunchSites {
public:
  static constexpr const char* kBase = "http://198.51.100.2:8080";

  PunchSites(std::string dir, Site a, Site b) : dir_(std::move(dir)), kinds_{a, b} {
    for (int i = 0; i < 2; i++) {
      dirs[i] = fmt::format("{}/d{}", dir_, i);
      folders[i] = fmt::format("{}/f{}", dir_, i);
      std::filesystem::create_directories(folders[i]);
    }
  }

  Status setUp() {
    removeLeftovers();
    net = std::make_unique<Net>(dir_);
    QM_TRY(net->internet());
    for (int i = 0; i < 2; i++) QM_TRY(site(i));
    QM_TRY(net->startSTUN());
    QM_TRY(startLabService(*net, dir_ + "/svc"));
    for (int i = 0; i < 2; i++) {
      Status signed_ = fail("not signed in");
      // The IPv6-only site's path through NAT64 may take a moment to come up.
      for (auto until = Clock::now() + 10s;; std::this_thread::sleep_for(200ms)) {
        QM_TRY(net->in(host(i), [&] { signed_ = signIn(i); }));
        if (signed_ || kinds_[i] != Site::NAT64 || Clock::now() > until) break;
      }
      QM_TRY(signed_);
      auto id = LoadIdentity(dirs[i]);
      if (!id) return fail(id.error());
      ids[i] = std::move(*id);
    }
    return ok();
  }

  std::string host(int i) const { return fmt::format("h-{}", i); }
  // The address the site shows the internet.
  std::string publicIP(int i) const {
    Site k = kinds_[i];
    return k == Site::Public || k == Site::Double || k == Site::NAT64 ? Net::wanIP(i + 1)
                                                                       : fmt::format("198.18.{}.2", i + 1);
  }
  // The service's address as the IPv6-only site reaches it.
  static std::string nat64Service() { return "2001:db8:46::c633:6402"; }
  std::string serviceURL(int i) const {
    return kinds_[i] == Site::NAT64 ? "http://[" + nat64Service() + "]:8080" : kBase;
  }
  std::string router(int i) const { return fmt::format("r-{}", i); }
  static std::string name(int i) { return i == 0 ? "a" : "b"; }

  // Starts device i as a qmnode for `seconds`, logging at debug level.
  void start(int i, int seconds, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {QMNODE_PATH, "--data", dirs[i], "--for", std::to_string(seconds),
                                     "--no-beacons", "--udp-port", "47782", "--stun", "198.51.100.2:3478",
                                     "--stun", "198.51.100.3:3478", "--folder", "f", folders[i],
                                     "--service", serviceURL(i), "--debug"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    nodes[i] = std::make_unique<Proc>(net->ns(host(i)), argv, fmt::format("{}/node{}-{}.log", dir_, i, runs_[i]++));
  }
  void startBoth(int seconds, std::vector<std::string> extra = {}) {
    start(0, seconds, extra);
    start(1, seconds, extra);
  }
  std::string log(int i) const {
    return readFile(fmt::format("{}/node{}-{}.log", dir_, i, runs_[i] - 1)).value_or("");
  }
  // How often text occurs in device i's log.
  int count(int i, const std::string& text) const {
    std::string l = log(i);
    int n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
    return n;
  }
  // Waits until device i has printed a link to the other device whose path
  // contains `path`; the line, or "" after limit.
  std::string linked(int i, const std::string& path, Duration limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      std::string l = nodes[i]->lineStarting("linked " + ids[1 - i].ID, until - Clock::now());
      if (l.find(path) != std::string::npos) return l;
    }
    return "";
  }
  // Waits until device i's log holds text.
  bool logged(int i, const std::string& text, Duration limit) {
    return test::waitFor([&] { return log(i).find(text) != std::string::npos; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  // Waits until either device's log holds text.
  bool loggedEither(const std::string& text, Duration limit) {
    return test::waitFor(
        [&] { return log(0).find(text) != std::string::npos || log(1).find(text) != std::string::npos; },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  // A counter of router i: "probes" or "tcpdials".
  int64_t counter(int i, const std::string& which) {
    auto out = net->exec(router(i), {"nft", "list", "counter", "ip", "count", which});
    if (!out) return -1;
    std::smatch m;
    if (!std::regex_search(*out, m, std::regex("packets ([0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }

  // Writes name on device 1 and waits for it on device 0.
  bool arrives(const std::string& name, Duration limit) {
    if (!writeFileAtomic(folders[1] + "/" + name, name)) return false;
    return test::waitFor([&] { return readFile(folders[0] + "/" + name).value_or("") == name; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  std::string dirs[2], folders[2];
  Identity ids[2];
  std::unique_ptr<Net> net;
  std::unique_ptr<Proc> nodes[2];

private:
  static constexpr const char* kCount = R"(
table ip count {
  counter probes {}
  counter tcpdials {}
  chain tally {
    type filter hook forward priority -10;
    iifname "lan" meta l4proto udp @th,64,8 0x1e counter name "probes"
    iifname "lan" ip daddr 10.0.0.0/8 tcp flags & (syn | ack) == syn counter name "tcpdials"
  }
})";

  Status site(int i) {
    int k = i + 1;
    Site kind = kinds_[i];
    std::string r = router(i), h = host(i);
    QM_TRY(net->addNs(h, false));
    QM_TRY(net->resolvConf(h, "nameserver 127.0.0.1\n"));
    if (kind == Site::Public) return net->wan(h, k);
    QM_TRY(net->addNs(r, true));
    if (kind == Site::NAT64) return nat64Site(i);
    if (kind == Site::Double) {
      std::string c = fmt::format("cgn-{}", i);
      QM_TRY(net->addNs(c, true));
      QM_TRY(net->wan(c, k));
      QM_TRY(net->link(c, "sub", fmt::format("100.64.{}.1/24", k), r, "wan", fmt::format("100.64.{}.2/24", k)));
      QM_TRY(net->route(r, fmt::format("100.64.{}.1", k)));
      QM_TRY(net->nft(c, masquerade("wan", false)));
    } else {
      // An ISP router between the site and the internet: priming probes
      // (TTL 3) end there, as they do on the internet, instead of reaching
      // the far router and taking the port its device's mapping needs.
      std::string isp = fmt::format("isp-{}", i);
      QM_TRY(net->addNs(isp, true));
      QM_TRY(net->wan(isp, k));
      QM_TRY(net->link(isp, "cust", fmt::format("198.18.{}.1/24", k), r, "wan", publicIP(i) + "/24"));
      QM_TRY(net->route(r, fmt::format("198.18.{}.1", k)));
      QM_TRY(net->ip("inet", {"route", "add", fmt::format("198.18.{}.0/24", k), "via", Net::wanIP(k)}));
    }
    QM_TRY(net->link(r, "lan", fmt::format("10.0.{}.1/24", k), h, "eth0", fmt::format("10.0.{}.2/24", k)));
    QM_TRY(net->route(h, fmt::format("10.0.{}.1", k)));
    std::string rules = masquerade("wan", kind == Site::Hard);
    if (kind == Site::Blocked) rules += R"(
table ip filter {
  chain nofwd { type filter hook forward priority 0; meta l4proto udp drop; }
})";
    return net->nft(r, rules + kCount);
  }

  Status nat64Site(int i) {
    int k = i + 1;
    std::string r = router(i), h = host(i), lan = fmt::format("2001:db8:6{}::", k);
    QM_TRY(net->wan(r, k));
    QM_TRY(net->link(r, "lan", lan + "1/64", h, "eth0", lan + "2/64"));
    QM_TRY(net->route(h, lan + "1"));
    QM_TRY(net->resolvConf(h, "nameserver " + lan + "1\n"));
    std::string conf = fmt::format("{}/tayga-{}.conf", net->dir(), i);
    QM_TRY(writeFileAtomic(conf, fmt::format("tun-device nat64\nipv4-addr 192.168.255.1\nprefix 2001:db8:46::/96\n"
                                             "dynamic-pool 192.168.255.0/24\ndata-dir {}/tayga-{}\n",
                                             net->dir(), i)));
    QM_TRY(net->exec(r, {"tayga", "-c", conf, "--mktun"}));
    QM_TRY(net->ip(r, {"link", "set", "nat64", "up"}));
    QM_TRY(net->ip(r, {"route", "add", "192.168.255.0/24", "dev", "nat64"}));
    QM_TRY(net->ip(r, {"route", "add", "2001:db8:46::/96", "dev", "nat64"}));
    QM_TRY(net->nft(r, masquerade("wan", false) + kCount));
    QM_TRY(net->spawn(r, {"tayga", "-c", conf, "-d"}, fmt::format("{}/tayga-{}.log", net->dir(), i)));
    QM_TRY(net->spawn(r,
                      {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                       "--bind-interfaces", "--listen-address=" + lan + "1", "--log-facility=-",
                       fmt::format("--pid-file={}/dnsmasq-{}.pid", net->dir(), i),
                       "--host-record=ipv4only.arpa,2001:db8:46::c000:aa,2001:db8:46::c000:ab"},
                      fmt::format("{}/dnsmasq-{}.log", net->dir(), i)));
    return ok();
  }

  static std::string masquerade(const std::string& out, bool random) {
    return fmt::format(R"(table ip nat {{
  chain post {{ type nat hook postrouting priority 100; oifname "{}" masquerade{}; }}
}})",
                       out, random ? " fully-random" : "");
  }

  Status signIn(int i) {
    test::Node n(dirs[i], serviceURL(i), name(i));
    const std::string email = "lab@example.org";
    return test::signInByEmail(
        n, email, [&] { return test::lastCodeIn(readFile(dir_ + "/svc/stdout.log").value_or(""), email); });
  }

  std::string dir_;
  Site kinds_[2];
  int runs_[2] = {0, 0};
};

}  // namespace qm::lab
