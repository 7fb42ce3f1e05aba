// Fuzz target for the mesh service's session messages: the input is one text
// message as the service (or anyone in its place) sends it.
//
// A message that parses was within the nesting limit; its "data" is JSON; and
// its encoding parses back to a message with the same encoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mesh/msg.h"
#include "fuzz/support.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "mesh_fuzz: %s\n", what);
  std::abort();
}

void check(std::string_view text) {
  auto m = mesh::svcMsg::parse(text);
  if (!m) return;
  if (!mesh::checkDepth(text)) broken("a message nested past the limit parsed");
  if (!m->data.empty() && !Json::accept(m->data)) broken("\"data\" is not JSON");
  std::string once = m->encode();
  auto back = mesh::svcMsg::parse(once);
  if (!back) broken("an encoded message does not parse");
  if (back->encode() != once) broken("a message does not survive its encoding");
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  qm::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
