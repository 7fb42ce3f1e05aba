// The engine's side of the connector and of the UDP transport: what the
// engine's startUDP and startConnector seams are set to in the program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/connect/connector.h"
#include "core/connect/punch.h"
#include "core/connect/udp.h"
#include "core/sync/engine.h"

namespace qm {

// The UDP transport as the engine holds it.
struct UdpLayer : Layer {
  std::unique_ptr<udpNet> u;
  void close() override { u->close(); }
  std::optional<UDPFacts> facts() override;
};

// The device's own UDP transport (with the port mapper unless NoPortMap).
Result<std::shared_ptr<Layer>> startDeviceUDP(Engine& e);

// Pings every link of e at once and closes those that do not answer within
// timeout (after a network change, a link over the old network would
// otherwise block dials to its peer until its transport gives up).
void closeSilentLinks(Engine& e, Duration timeout);

// Paths that layers above the engine add (punching, relays); an unset entry
// leaves its step out.
struct ConnectorExtras {
  std::function<bool(const std::string& id, Duration within)> offeredWithin;
  std::function<Status(const std::string& id, const Context& ctx)> punch;
  std::function<std::vector<LinkPtr>(const std::string& id)> relayCandidates;
  std::function<Status(const LinkPtr& via, const std::string& id, const Context& ctx)> dialViaRelay;
  // Only used while the engine has a hub.
  std::function<Status(const std::string& id, const Context& ctx)> dialServiceRelay;
  // Tests: timings and the netlink watcher.
  std::function<void(ConnectorOptions&)> adjust;
  // Runs once the connector has stopped (layers that its paths used end here).
  std::function<void()> onStop;
};

// Hole punching over the engine and its UDP layer: signals go through the
// engine's hub, links to its table, "linked" means a lan or direct link.
// Options from the engine's (NoBirthday, ForceRelayOnly). The layer must
// outlive it; stop it first.
std::shared_ptr<puncher> startEnginePuncher(Engine& e, udpNet& u);

// Starts a connector over e (call from the engine's Start, so the network
// watcher sees the engine's network namespace). Stopping the returned seam,
// or dropping it, stops the connector.
std::shared_ptr<ConnectorSeam> startEngineConnector(Engine& e, ConnectorExtras x = {});

}  // namespace qm
