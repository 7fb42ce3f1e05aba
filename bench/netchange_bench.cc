// netchange_bench: how long a device whose network changes takes to be back
// in sync with a public peer, against the same file crossing an undisturbed
// link in the same run.
//
// The NAT lab (tests/lab/two_sites.h): A behind an easy NAT, B public with a
// fixed UDP port, both signed in through quillmere-service and linked over
// QUIC. Each round writes a file on B and times its arrival on A, then moves
// A to another subnet of its router and times the next file; it also times
// how soon A's connector notices the change. Needs root, coturn, nftables.
//
//   netchange_bench [rounds]      (default 5)
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/core_fixture.h"
#include "tests/lab/two_sites.h"

using namespace qm;
using namespace std::chrono_literals;

namespace {

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto why = lab::TwoSites::needs(); !why.empty()) {
    std::fprintf(stderr, "netchange_bench: %s\n", why.c_str());
    return 2;
  }
  test::Sandbox sb;
  lab::TwoSites lab(sb.path());
  if (auto st = lab.setUp(); !st) {
    std::fprintf(stderr, "netchange_bench: %s\n", st.error().what());
    return 1;
  }
  if (lab.linkUp(30 + rounds * 20).find("quic") == std::string::npos) {
    std::fprintf(stderr, "netchange_bench: A and B did not link\n%s", lab.log(0).c_str());
    return 1;
  }
  std::vector<double> steady, moved;
  int seen = 0;
  int subnet = 1;
  const std::string marker = "network changed; trying every device again";
  for (int r = 0; r < rounds; r++) {
    auto s = lab.arrives("steady-" + std::to_string(r), 20s);
    if (!s) {
      std::fprintf(stderr, "netchange_bench: round %d: no sync on a steady link\n%s", r, lab.log(0).c_str());
      return 1;
    }
    steady.push_back(secs(*s));
    size_t before = count(lab.log(0), marker);
    int next = subnet == 1 ? 11 : 1;
    auto t0 = Clock::now();
    if (auto st = lab.moveSubnet(next, "10.0." + std::to_string(subnet) + ".2/24"); !st) {
      std::fprintf(stderr, "netchange_bench: %s\n", st.error().what());
      return 1;
    }
    subnet = next;
    auto m = lab.arrives("moved-" + std::to_string(r), 30s);
    if (!m) {
      std::fprintf(stderr, "netchange_bench: round %d: no sync after the change\n%s", r, lab.log(0).c_str());
      return 1;
    }
    moved.push_back(secs(Clock::now() - t0));
    // The log line is written when the connector acts on the change.
    for (auto until = t0 + 20s; Clock::now() < until && count(lab.log(0), marker) == before;)
      std::this_thread::sleep_for(20ms);
    if (count(lab.log(0), marker) > before) seen++;
    std::printf("round %d: steady %.2f s, after the change %.2f s\n", r + 1, steady.back(), moved.back());
  }
  double ms = bench::stats(steady).median, mm = bench::stats(moved).median;
  std::printf("\nfile across a steady link      median %.2f s (baseline)\n", ms);
  std::printf("change to file across on A     median %.2f s, worst %.2f s: %.2fx the baseline\n", mm,
              *std::max_element(moved.begin(), moved.end()), ms > 0 ? mm / ms : 0);
  std::printf("changes the connector noticed  %d of %d\n", seen, rounds);
  std::printf("\nreproduce: build/release/bench/netchange_bench %d (as root)\n", rounds);
  return 0;
}
