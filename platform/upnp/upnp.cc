/*
 * Finds port-mapping services on the local network and sends them SOAP commands through miniupnpc.
 * discover searches by SSDP, and serviceOf turns an answer into a Service by fetching the device's
 * description. That Service holds its own strings and is what the three action calls take, so
 * discovery comes first. Nothing is remembered between calls, and failed actions come back through
 * upnpError with the library's code.
 */
#include "platform/upnp/upnp.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace qm::upnp {

namespace {

// "urn:...:WANIPConnection:2" -> "urn:...:WANIPConnection:": a device
// answers a search for version 1 of a service it has in version 2.
std::string_view kind(std::string_view type) {
  // A type without a colon is returned whole, so it matches only an identical one.
  auto colon = type.rfind(':');
  return colon == std::string_view::npos ? type : type.substr(0, colon + 1);
}

// The service of the searched kind in the device description at descURL.
std::optional<Service> serviceOf(const UPNPDev& dev) {
  int size = 0, status = 0;
  std::unique_ptr<char, decltype(&std::free)> desc(
      static_cast<char*>(miniwget(dev.descURL, &size, dev.scope_id, &status)), &std::free);
  // A device whose description cannot be fetched, is empty or has a status other than 200 is
  // passed over. miniwget allocates the text with malloc, hence std::free.
  if (!desc || size <= 0 || status != 200) return std::nullopt;
  IGDdatas data;
  std::memset(&data, 0, sizeof data);
  parserootdesc(desc.get(), size, &data);
  // GetUPNPUrls builds its control URL from `first`.
  if (kind(data.first.servicetype) != kind(dev.st)) {
    // If the search was for WANIPConnection:1 and the description has WANPPPConnection:1 in first
    // and WANIPConnection:2 in second, second is copied over first. The Service then carries
    // version 2, the type the device itself declares, not the one searched for.
    if (kind(data.second.servicetype) != kind(dev.st)) return std::nullopt;
    data.first = data.second;
  }
  UPNPUrls urls;
  std::memset(&urls, 0, sizeof urls);
  GetUPNPUrls(&urls, &data, dev.descURL, dev.scope_id);
  std::optional<Service> s;
  // The strings are copied here, before FreeUPNPUrls releases the library's.
  if (urls.controlURL && *urls.controlURL) s = Service{data.first.servicetype, urls.controlURL, dev.descURL};
  FreeUPNPUrls(&urls);
  return s;
}

// The number stays in the message because strupnperror returns null for codes it does not know. An
// HTTP failure becomes ErrorKind::Conn, so callers can tell it from a refusal by the gateway.
Error upnpError(std::string_view action, int code) {
  const char* text = strupnperror(code);
  return Error(fmt::format("{}: {} ({})", action, text ? text : "error", code),
               code == UPNPCOMMAND_HTTP_ERROR ? ErrorKind::Conn : ErrorKind::Other);
}

}  // namespace

std::vector<Service> discover(const std::string& localIP, std::chrono::milliseconds quiet) {
  // The null ends the list for the library. In the call below, 0 selects IPv4, 2 is the multicast
  // TTL, and the final 1 searches for all types instead of stopping at the first that answers.
  const char* types[] = {kWANIPConnection2, kWANIPConnection1, kWANPPPConnection1, nullptr};
  int err = 0;
  // No minissdpd: its cache could name devices of another network.
  UPNPDev* list = upnpDiscoverDevices(types, static_cast<int>(quiet.count()), localIP.empty() ? nullptr : localIP.c_str(),
                                      "", UPNP_LOCAL_PORT_ANY, 0, 2, &err, 1);
  // The list is built newest first.
  std::vector<const UPNPDev*> devs;
  // A null list gives an empty result, whether the search failed or nobody answered.
  for (const UPNPDev* d = list; d; d = d->pNext) devs.push_back(d);
  std::reverse(devs.begin(), devs.end());
  std::vector<Service> out;
  for (const UPNPDev* d : devs) {
    auto s = serviceOf(*d);
    if (!s) continue;
    // A version 2 device can answer the searches for both version 2 and version 1. Both answers
    // lead to the same control URL and declared type, so the earlier one is kept.
    bool seen = std::any_of(out.begin(), out.end(), [&](const Service& o) {
      return o.controlURL == s->controlURL && o.serviceType == s->serviceType;
    });
    if (!seen) out.push_back(std::move(*s));
  }
  // devs points into this list, so it can be freed only after the loop.
  freeUPNPDevlist(list);
  return out;
}

Result<std::string> externalIP(const Service& s) {
  char ip[40] = {0};  // the library writes at most 16 bytes
  int r = UPNP_GetExternalIPAddress(s.controlURL.c_str(), s.serviceType.c_str(), ip);
  if (r != UPNPCOMMAND_SUCCESS) return fail(upnpError("GetExternalIPAddress", r));
  return std::string(ip);
}

Status addPortMapping(const Service& s, const std::string& remoteHost, int extPort, const std::string& proto,
                      int intPort, const std::string& intClient, const std::string& description, int leaseSeconds) {
  // The library takes numbers as text. They are passed on without a range check here, so callers
  // supply valid ports and lease times.
  std::string ext = std::to_string(extPort), in = std::to_string(intPort), lease = std::to_string(leaseSeconds);
  int r = UPNP_AddPortMapping(s.controlURL.c_str(), s.serviceType.c_str(), ext.c_str(), in.c_str(), intClient.c_str(),
                              description.c_str(), proto.c_str(), remoteHost.empty() ? nullptr : remoteHost.c_str(),
                              lease.c_str());
  if (r != UPNPCOMMAND_SUCCESS) return fail(upnpError("AddPortMapping", r));
  return ok();
}

// Remote host, external port and protocol together identify a mapping, so they must match what
// addPortMapping was given.
Status deletePortMapping(const Service& s, const std::string& remoteHost, int extPort, const std::string& proto) {
  std::string ext = std::to_string(extPort);
  int r = UPNP_DeletePortMapping(s.controlURL.c_str(), s.serviceType.c_str(), ext.c_str(), proto.c_str(),
                                 remoteHost.empty() ? nullptr : remoteHost.c_str());
  if (r != UPNPCOMMAND_SUCCESS) return fail(upnpError("DeletePortMapping", r));
  return ok();
}

}  // namespace qm::upnp
