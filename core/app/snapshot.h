// Snapshot: everything the window shows, in one self-contained record built
// by App::Snapshot. toJson writes the keys in their fixed order and leaves
// out the optional ones when empty; fromJson reads that form back (unknown
// keys are ignored, missing ones are zero), so tests of the window can feed
// crafted snapshots from JSON files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/sync/status.h"
#include "platform/base/json.h"

namespace qm {

// One sign-in provider.
struct ProviderInfo {
  std::string ID;
  std::string Name;
  bool operator==(const ProviderInfo&) const = default;
};

// The mesh service session: both zero when there is none.
struct ServiceInfo {
  bool Connected = false;
  std::string Error;
  bool operator==(const ServiceInfo&) const = default;
};

// One folder of this device.
struct FolderView {
  std::string ID;
  std::string Label;
  std::string Path;
  std::string Status;
  int64_t Files = 0;  // live files (neither deleted nor directories)
  int64_t Bytes = 0;
  std::vector<std::string> OnDevices;  // names of the peers that announce it; JSON null when empty
  bool Missing = false;
  bool OnRequest = false;
  int64_t HereFiles = 0;  // of Files, those present on this device
  int64_t HereBytes = 0;
  bool Source = false;

  OJson toJson() const;
  static FolderView fromJson(const Json& j);
  bool operator==(const FolderView&) const = default;
};

// A folder another device offers, with where joining it would put it.
struct AvailableFolder {
  NetFolder Folder;
  std::string SuggestedPath;

  OJson toJson() const;
  static AvailableFolder fromJson(const Json& j);
  bool operator==(const AvailableFolder&) const = default;
};

struct NetworkInfo {
  std::string NAT;
  std::string PortMap;
  bool NAT64 = false;
  int UDPPort = 0;
  int TCPPort = 0;

  OJson toJson() const;
  static NetworkInfo fromJson(const Json& j);
  bool operator==(const NetworkInfo&) const = default;
};

struct Snapshot {
  bool SignedIn = false;
  bool Removed = false;
  std::optional<qm::Account> Account;
  std::string DeviceID;
  std::string DeviceName;
  std::vector<ProviderInfo> Providers;
  std::string SigningIn;
  std::string SignInError;
  ServiceInfo Service;
  std::vector<FolderView> Folders;
  std::vector<AvailableFolder> Available;
  std::vector<PeerStatus> Devices;
  int64_t Recovered = 0;
  NetworkInfo Network;
  std::string Updates;  // "auto", "off" or "tell"

  OJson toJson() const;
  static Snapshot fromJson(const Json& j);
  bool operator==(const Snapshot&) const = default;
};

// The update setting as the window shows it: "auto" and "off" pass, anything
// else is "tell".
std::string updatesShown(const std::string& setting);

}  // namespace qm
