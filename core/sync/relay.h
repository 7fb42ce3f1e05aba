// Peer relays: linking two devices through a third device of the account
// that has direct links to both.
//
// The requester opens a stream on its link to the relaying device and asks
// it ("open" kind "relay", "to") to reach the target; the relaying device
// opens a stream to the target ("open" kind "relayed", "from"), answers "ok"
// and splices the two streams. The requester and the target then run their
// own TLS handshake through the splice, so the relaying device sees only
// ciphertext. Relays never chain: a relayed link neither carries a relay
// request nor is used to reach a target.
//
// Thread safety: all functions may be called from any thread; none holds
// the engine lock during network I/O. serveRelay and acceptRelayed run on
// the thread of the stream that carried the request and block it for the
// life of the splice or the handshake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/connect/link.h"
#include "core/sync/engine.h"
#include "core/sync/proto.h"
#include "platform/base/context.h"

namespace qm {

inline constexpr Duration kRelayOpen = 15s;          // opening a stream on a link
inline constexpr Duration kRelayAnswer = 20s;        // the relaying device's "ok" or "err"
inline constexpr Duration kRelayWrite = 10s;         // "open relayed" and "ok"
inline constexpr Duration kRelayRefusalWrite = 5s;   // writing "err"

// The refusals a relaying device sends.
inline constexpr std::string_view kRelayCannot = "cannot relay to that device";
inline constexpr std::string_view kRelayUnreachable = "not reachable from here";

// The links that may relay to target: not to target itself, not relayed,
// and whose peer last announced that it relays and reaches target. In no
// fixed order.
std::vector<LinkPtr> relayCandidates(Engine& e, const std::string& target);

// The requester: asks via's peer to reach target and links through it.
// The new link goes to the link table.
[[nodiscard]] Status dialViaRelay(Engine& e, const LinkPtr& via, const std::string& target, const Context& ctx);

// The relaying device: s is the request's stream, positioned after "open".
void serveRelay(Engine& e, const LinkInfoPtr& li, std::unique_ptr<session> s, const std::string& target);

// The target: s is the relayed stream from li's peer, positioned after "open".
void acceptRelayed(Engine& e, const LinkInfoPtr& li, std::unique_ptr<session> s, const std::string& from);

// Makes the engine serve "relay" streams and accept "relayed" ones.
void installRelays(Engine& e);

// The stream of s with the bytes its reader had buffered; s is consumed.
std::shared_ptr<Conn> takeStream(std::unique_ptr<session> s, std::string& buffered);

}  // namespace qm
