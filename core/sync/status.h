// The records through which the engine reports itself to the view model:
// folders other devices offer, each device's connection status, and the
// facts of the network layers. Plain values; the engine fills them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sync/proto.h"
#include "platform/base/json.h"

namespace qm {

// A folder seen on the network, as the offering peer announced it.
struct NetFolder {
  FolderInfo Info;       // "id", "label", "rel", "gen", "bytes"
  std::string From;      // the offering peer's name
  std::string FromID;    // its device ID
  bool Reachable = false;  // the offering peer is linked now

  // Appends the keys to j (the snapshot embeds them in a larger record).
  void putJson(OJson& j) const;
  static NetFolder fromJson(const Json& j);
  bool operator==(const NetFolder&) const = default;
};

// One device as the view model shows it.
struct PeerStatus {
  std::string ID;
  std::string Name;
  std::string State;     // "this", "lan", "direct", "relay", "waiting", "connecting", "offline"
  std::string Text;      // the sentence shown for State
  std::string Via;       // who relays, for a relayed link
  std::string Path;      // the current link's path as text, when linked
  int64_t LastSeen = 0;  // Unix milliseconds
  std::string Detail;    // for "waiting": the connector's last error
  std::string Platform;  // "android" and "ios" get "-phone" appended

  OJson toJson() const;
  static PeerStatus fromJson(const Json& j);
  bool operator==(const PeerStatus&) const = default;
};

// What the UDP layer tells the view model; a layer that tells nothing (or
// no UDP layer at all) leaves every field out.
struct UDPFacts {
  std::string NAT;      // the NAT kind found, "" before any measurement
  bool NAT64 = false;   // a NAT64 prefix is known
  int UDPPort = 0;      // the QUIC socket's local port
  std::string PortMap;  // the port mapper's status text, "" without one
};

// The connector's record of one device.
struct ConnectorPeer {
  bool BackingOff = false;  // waiting after a failed attempt
  std::string LastError;    // that attempt's error text
};

}  // namespace qm
