// A UPnP Internet Gateway Device client on miniupnpc: SSDP discovery of the
// WAN connection services and their three port-mapping actions.
//
// miniupnpc blocks and cannot be interrupted: every call here is bounded by
// its own socket timeouts (3 s for each SOAP request's connect, send and
// receive; the discovery wait is the caller's). Thread safe: each call uses
// sockets and buffers of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace qm::upnp {

// The service types that offer port mapping, in the order they are searched.
inline constexpr const char* kWANIPConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
inline constexpr const char* kWANIPConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* kWANPPPConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// One WAN connection service, found by discovery.
struct Service {
  std::string serviceType;  // one of the three above
  std::string controlURL;   // absolute
  std::string descURL;      // the root description it came from
};

// Sends the M-SEARCH for all three service types at once from the interface
// with address localIP (empty: the system's choice) and collects the answers
// until no more came for `quiet`. Each answering device's description is
// fetched and the service of the searched type looked up in it. Services
// come in the order the answers arrived, each (control URL, type) once.
std::vector<Service> discover(const std::string& localIP, std::chrono::milliseconds quiet);

// GetExternalIPAddress: the address text the service reports.
Result<std::string> externalIP(const Service& s);
// AddPortMapping. remoteHost empty means any; proto "TCP" or "UDP". The
// mapping is always added enabled (miniupnpc sends NewEnabled 1).
Status addPortMapping(const Service& s, const std::string& remoteHost, int extPort, const std::string& proto,
                      int intPort, const std::string& intClient, const std::string& description, int leaseSeconds);
// DeletePortMapping.
Status deletePortMapping(const Service& s, const std::string& remoteHost, int extPort, const std::string& proto);

}  // namespace qm::upnp
