// Service relays: linking two devices through a relay room of the mesh
// service when nothing else reaches.
//
// The requester asks the service for a room ("relay" request); the service
// tells the target (a "relay" message), and both join the room over
// WebSocket. The two devices then run their own TLS handshake and
// multiplexer through the room, so the service copies only ciphertext.
//
// Thread safety: both functions may be called from any thread. The target's
// work runs on a task of the Service, which Close ends and joins; the
// session's read loop never waits for it.
#pragma once

#include <memory>
#include <string>

#include "core/mesh/service.h"
#include "core/sync/connhost.h"
#include "core/sync/engine.h"
#include "platform/base/context.h"

namespace qm::mesh {

// Waiting for the service's answer to a room request.
inline constexpr Duration kRelayRequest = 15s;

// The requester: the engine's hub must be a Service. The new link goes to
// the link table.
[[nodiscard]] Status dialServiceRelay(Engine& e, const std::string& target, const Context& ctx);

// The connector's relay paths for e: peer relays, and the service relay
// (used while e's hub is a Service).
ConnectorExtras relayPaths(Engine& e);

// The target, for a "relay" message from svc's session: joins room with
// token on a task of svc. Ignored unless svc is the engine's hub, room and
// token are set, and from is on the device list.
void onServiceRelay(const std::shared_ptr<Engine>& e, Service& svc, const std::string& from,
                    const std::string& room, const std::string& token);

}  // namespace qm::mesh
