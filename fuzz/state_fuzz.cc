// Fuzz target for the state a peer announces on its control stream: the
// input is the JSON of the "state" value.
//
// It checks that the message decoder and the state decoder agree, that the
// encoding of a decoded state is stable, and that the bounds the engine puts
// on a received state hold, keep exactly the folders within them, and are
// still met after the state is encoded and read back (as the device cache
// does).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/sync/engine.h"
#include "core/sync/proto.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "state_fuzz: %s\n", what);
  std::abort();
}

bool folderWithinBounds(const FolderInfo& f) {
  return !f.ID.empty() && f.ID.size() <= 64 && !f.Label.empty() && f.Label.size() <= 200 &&
         f.Rel.size() <= 1000;
}

PeerState reread(const std::string& enc) {
  auto j = parseJson(enc);
  if (!j) broken("an encoded state is not valid JSON");
  if (!j->is_object()) broken("an encoded state is not an object");
  return peerStateFromJson(*j);
}

void check(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return;
  PeerState st = peerStateFromJson(*j);

  if (j->is_object()) {
    std::string wrapped = "{\"t\":\"state\",\"state\":";
    wrapped.append(text);
    wrapped += "}";
    auto m = decodeMsg(wrapped);
    if (!m) broken("a state object inside a message does not decode");
    if (!m->State || !(*m->State == st)) broken("the message decoder reads another state");
  }

  std::string enc = encodePeerState(st);
  PeerState back = reread(enc);
  // Parsed strings are valid UTF-8, so nothing is replaced on the way.
  if (!(back == st)) broken("a decoded state does not survive its encoding");
  if (encodePeerState(back) != enc) broken("re-encoding a state changed it");

  PeerState lim = st;
  bool whole = st.Name.size() <= 64 && st.Folders.size() <= 500 && st.Reach.size() <= 200;
  bool kept = limitPeerState(lim);
  if (kept != whole) broken("a state was kept or ignored against the bounds");
  if (!kept) return;
  if (lim.Name != st.Name || lim.Reach != st.Reach || lim.Relay != st.Relay)
    broken("the bounds changed more than the folders");
  size_t next = 0;
  for (const FolderInfo& f : st.Folders) {
    if (!folderWithinBounds(f)) continue;
    if (next >= lim.Folders.size() || !(lim.Folders[next] == f)) broken("a folder within bounds was lost or changed");
    next++;
  }
  if (next != lim.Folders.size()) broken("a folder out of bounds was kept");

  PeerState again = lim;
  if (!limitPeerState(again) || !(again == lim)) broken("the bounds are not idempotent");

  PeerState cached = reread(encodePeerState(lim));
  if (!limitPeerState(cached) || !(cached == lim)) broken("a kept state breaks the bounds once reread");
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
