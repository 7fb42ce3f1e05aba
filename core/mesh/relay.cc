/*
 * Links two devices through a room at the mesh service, from either end. The requester asks for a
 * room over the session, joins it and runs the handshake with the flag true. The device told of
 * the room does the same joining on a task of the Service, with the flag false. Both ends finish
 * by giving the link to the engine.
 */
#include "core/mesh/relay.h"

#include "core/connect/relay.h"
#include "core/sync/relay.h"
#include "platform/base/log.h"

namespace qm::mesh {

Status dialServiceRelay(Engine& e, const std::string& target, const Context& ctx) {
  // The cast yields null for no hub as well as for another kind of hub. The shared pointer keeps
  // the Service alive for this call even if the session ends and clears the hub.
  auto svc = std::dynamic_pointer_cast<Service>(e.getHub());
  if (!svc) return fail(errNotConnected);
  svcMsg req;
  req.t = "relay";
  req.to = target;
  // The 15 s limit covers only the room request; joining the room and the handshake run under the
  // caller's ctx.
  auto room = svc->Request(ctx.withTimeout(kRelayRequest), req);
  if (!room) return fail(room.error());
  if (room->id.empty() || room->token.empty())
    return fail("the service answered without a relay room", ErrorKind::InvalidInput);
  auto stream = dialRoom(ctx, svc->base(), room->id, room->token);
  if (!stream) return fail(stream.error());
  auto l = relayHandshake(e.identity(), e.trustFunc(), std::shared_ptr<Conn>(std::move(*stream)), {}, true,
                          target, "service", ctx);
  if (!l) return fail(l.error());
  log::info("connected to {} through the service relay", e.deviceName(target));
  e.addLink(std::move(*l));
  return ok();
}

// The callbacks hold e by reference, so the engine must outlive the result and the copies made of
// it.
ConnectorExtras relayPaths(Engine& e) {
  ConnectorExtras x;
  x.relayCandidates = [&e](const std::string& id) { return relayCandidates(e, id); };
  x.dialViaRelay = [&e](const LinkPtr& via, const std::string& id, const Context& ctx) {
    return dialViaRelay(e, via, id, ctx);
  };
  x.dialServiceRelay = [&e](const std::string& id, const Context& ctx) { return dialServiceRelay(e, id, ctx); };
  return x;
}

void onServiceRelay(const std::shared_ptr<Engine>& e, Service& svc, const std::string& from,
                    const std::string& room, const std::string& token) {
  if (room.empty() || token.empty() || e->getHub().get() != &svc || from == e->ID() || !e->knowsDevice(from))
    return;
  // The task copies the strings and the base URL because the caller's message may be gone by the
  // time it runs.
  svc.spawnTask("service-relay", [e, from, room, token, base = svc.base()](const Context& ctx) {
    auto stream = dialRoom(ctx, base, room, token);
    Result<std::shared_ptr<muxLink>> l = stream ? relayHandshake(e->identity(), e->trustFunc(),
                                                                 std::shared_ptr<Conn>(std::move(*stream)), {},
                                                                 false, from, "service", ctx)
                                                : Result<std::shared_ptr<muxLink>>(fail(stream.error()));
    // Nobody waits for this side's result, so a failure is logged and goes no further.
    if (!l) {
      log::info("service relay from {}: {}", e->deviceName(from), l.error().message());
      return;
    }
    log::info("connected to {} through the service relay", e->deviceName(from));
    e->addLink(std::move(*l));
  });
}

}  // namespace qm::mesh
