// Fuzz target for punching probes: the input is one received datagram.
//
// A datagram that parses as a probe is exactly n + 30 bytes with the magic
// and an ID of at most 64 bytes. Its MAC checks out under the target's key
// exactly when the datagram is the probe makeProbe builds from its fields
// with that key; and the probe made from its fields parses back to them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connect/udp.h"
#include "fuzz/support.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "probe_fuzz: %s\n", what);
  std::abort();
}

// The key the seeds' probes were made with.
const std::string kKey = "qm-probe-fuzz-key-24byte";

void check(std::string_view d) {
  auto p = parseProbe(d);
  if (!p) return;
  if (d.size() != p->sender.size() + 30 || p->sender.size() > 64) broken("a probe of the wrong length parsed");
  if (std::memcmp(d.data(), "\x1eQMP", 4) != 0) broken("a probe without the magic parsed");
  if (p->sid.size() != 16 || p->mac.size() != 16) broken("bad session ID or MAC size");
  std::string made = makeProbe(p->kind, p->sender, kKey, p->sid);
  if (probeMACOK(*p, kKey) != (made == d)) broken("the MAC check disagrees with makeProbe");
  auto back = parseProbe(made);
  if (!back || back->kind != p->kind || back->sid != p->sid || back->sender != p->sender)
    broken("a made probe does not parse back");
  if (!probeMACOK(*back, kKey)) broken("a made probe fails its own MAC");
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  qm::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
