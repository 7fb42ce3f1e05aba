// punch_lab_bench: time to the first link by hole punching, per kind of
// NAT pair, against an open-to-open QUIC dial in the same lab.
//
// Each run builds the lab of tests/lab/punch_sites.h afresh (routers,
// coturn, quillmere-service, two qmnode devices) and measures from the
// offer (the punching session's start, from the initiator's log) to the
// moment both devices print the link. Scenarios: easy-easy, double NAT,
// easy-hard (birthday method), hard-hard and UDP blocked (both end on the
// service relay; their time is to that link). The baseline is one QUIC dial
// between two devices on public addresses of the same lab. Needs root,
// coturn, nftables.
//
//   punch_lab_bench [runs]      (default 5)
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/connect/udp.h"
#include "tests/lab/fake_mediator.h"
#include "tests/lab/punch_sites.h"

using namespace qm;
using namespace std::chrono_literals;

namespace {

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The wall-clock time of the first log line holding text ("YYYY/MM/DD
// HH:MM:SS.micro " local time), or none.
std::optional<std::chrono::system_clock::time_point> lineTime(const std::string& log, const std::string& text) {
  auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  auto start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::tm tm{};
  int micro = 0;
  if (std::sscanf(log.c_str() + start, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micro) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micro);
}

struct Scenario {
  const char* name;
  lab::Site a, b;
  const char* path;  // what the link's path holds
  std::vector<std::string> extra;
};

// One run: seconds from the first offer to the link at both ends, or a
// negative value when it did not link.
double runOnce(const Scenario& sc, std::string* why) {
  test::Sandbox sb;
  lab::PunchSites s(sb.path(), sc.a, sc.b);
  if (auto st = s.setUp(); !st) {
    *why = st.error().message();
    return -1;
  }
  s.startBoth(70, sc.extra);
  std::string l0 = s.linked(0, sc.path, 65s);
  std::string l1 = l0.empty() ? "" : s.linked(1, sc.path, 10s);
  auto both = std::chrono::system_clock::now();
  if (l0.empty() || l1.empty()) {
    *why = "no link\n" + s.log(0) + s.log(1);
    return -1;
  }
  std::optional<std::chrono::system_clock::time_point> first;
  for (int i = 0; i < 2; i++)
    if (auto t = lineTime(s.log(i), "signal offer -> "); t && (!first || *t < *first)) first = t;
  if (!first) {
    *why = "no offer logged";
    return -1;
  }
  return std::chrono::duration<double>(both - *first).count();
}

// One QUIC dial between two devices on public addresses of the lab.
double openDial(std::string* why) {
  auto failed = [why](std::string text) {
    *why = std::move(text);
    return -1.0;
  };
  test::Sandbox sb;
  lab::Net net(sb.path());
  if (auto st = net.internet(); !st) return failed(st.error().message());
  for (int k : {1, 2}) {
    std::string n = "p" + std::to_string(k);
    if (auto st = net.addNs(n, false); !st) return failed(st.error().message());
    if (auto st = net.wan(n, k); !st) return failed(st.error().message());
  }
  test::FakeNode a, b;
  a.know(b.identity());
  b.know(a.identity());
  std::unique_ptr<udpNet> ua, ub;
  UdpOptions o;
  o.AnyPorts = true;
  o.resolve = [](const Context&, const std::string&, bool) { return std::vector<IP>{}; };
  (void)net.in("p1", [&] { ua = startUDP(a, o).value_or(nullptr); });
  (void)net.in("p2", [&] { ub = startUDP(b, o).value_or(nullptr); });
  if (!ua || !ub) return failed("no UDP layer");
  auto t0 = Clock::now();
  auto st = ua->dialQUIC(ua->transport(), lab::Net::wanIP(2) + ":" + std::to_string(ub->port()), b.ID());
  double d = secs(Clock::now() - t0);
  a.closeLinks();
  b.closeLinks();
  ua->close();
  ub->close();
  if (!st) return failed(st.error().message());
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto why = lab::TwoSites::needs(); !why.empty()) {
    std::fprintf(stderr, "punch_lab_bench: %s\n", why.c_str());
    return 2;
  }
  std::vector<double> dial;
  for (int r = 0; r < runs; r++) {
    std::string why;
    double d = openDial(&why);
    if (d < 0) {
      std::fprintf(stderr, "punch_lab_bench: open dial: %s\n", why.c_str());
      return 1;
    }
    dial.push_back(d);
  }
  double base = median(dial);
  std::printf("open-to-open QUIC dial: median %.4f s, worst %.4f s\n", base,
              *std::max_element(dial.begin(), dial.end()));
  const std::vector<Scenario> scenarios = {
      {"easy-easy", lab::Site::Easy, lab::Site::Easy, "direct quic", {"--no-service-relay"}},
      {"double NAT", lab::Site::Double, lab::Site::Easy, "direct quic", {"--no-service-relay"}},
      {"easy-hard (birthday)", lab::Site::Hard, lab::Site::Easy, "direct quic", {"--no-service-relay"}},
      {"hard-hard (to the service relay)", lab::Site::Hard, lab::Site::Hard, "relay via service", {}},
      {"UDP blocked (to the service relay)", lab::Site::Blocked, lab::Site::Easy, "relay via service", {}},
  };
  int failed = 0;
  for (const auto& sc : scenarios) {
    std::vector<double> t;
    for (int r = 0; r < runs; r++) {
      std::string why;
      double d = runOnce(sc, &why);
      if (d < 0) {
        std::fprintf(stderr, "punch_lab_bench: %s run %d: %s\n", sc.name, r, why.c_str());
        failed++;
        continue;
      }
      t.push_back(d);
    }
    if (t.empty()) continue;
    double med = median(t), worst = *std::max_element(t.begin(), t.end());
    std::printf("%-36s median %6.2f s  worst %6.2f s  (%zu/%d linked)  median/dial %.0fx\n", sc.name, med, worst,
                t.size(), runs, base > 0 ? med / base : 0);
    std::fflush(stdout);
  }
  std::printf("reproduce: sudo %s %d\n", argv[0], runs);
  return failed ? 1 : 0;
}
