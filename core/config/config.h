// The configuration file "config.json" and the options of the core and engine.
//
// One Config per process, shared by the App and the Engine through a
// shared_ptr; after the engine exists every read, change and save() happens
// under the engine's lock. LoadConfig runs before that and needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/json.h"

namespace qm {

struct Identity;  // core/connect/identity.h

// One synced folder.
struct Folder {
  std::string ID;
  std::string Label;
  std::string Path;  // absolute, or "source:..." for a source folder
  std::string Rel;   // relative to the home folder when inside it, else empty
  bool OnRequest = false;

  OJson toJson() const;
  // Fails on a mistyped known key; unknown keys are ignored.
  static Result<Folder> fromJson(const Json& j);
  bool operator==(const Folder&) const = default;
};

// The signed-in account.
struct Account {
  std::string ID;
  std::string Provider;
  std::string Display;
  bool Ulvara = false;

  OJson toJson() const;
  static Result<Account> fromJson(const Json& j);
  bool operator==(const Account&) const = default;
};

struct Config {
  std::string DeviceID;
  std::string Name;  // at most 64 bytes
  bool Autostart = false;
  std::vector<Folder> Folders;  // in the order added
  std::optional<qm::Account> Account;  // absent when signed out
  bool Removed = false;
  std::string Service;
  std::string Updates;  // "auto", "off" or empty

  // The file save() writes; empty makes save() a no-op.
  std::string path;
  // "folders" is written as an array (possibly empty) once a folder was ever
  // listed, and as null before that. save() keeps it set.
  bool foldersListed = false;
  // Where LoadConfig kept a config.json it could not decode ("" when none).
  std::string brokenCopy;

  // Signed in: an account is present and this device was not removed.
  bool signedIn() const { return Account.has_value() && !Removed; }

  OJson toJson() const;
  // The exact text written to the file: two-space indent, table key order.
  std::string encode() const;
  // Fails when the text is not a JSON object or a known key has the wrong type.
  static Result<Config> decode(std::string_view text);

  // Writes the whole record to path via path+".tmp" (0600); folders 0755.
  Status save();
};

// Returns the host name, or an error when it cannot be read.
using HostNameFunc = std::function<Result<std::string>()>;
Result<std::string> systemHostName();

// Loads "config.json" from dataDir (see config.cc for the rules), fills the
// device ID and a default name, and saves when either changed. hostName is
// the source of the default name (injectable for tests).
Result<Config> LoadConfig(const std::string& dataDir, const std::string& deviceID,
                          const HostNameFunc& hostName = systemHostName);

// Engine options; zero values mean the defaults the engine applies.
struct EngineOptions {
  std::string DataDir;
  std::shared_ptr<const qm::Identity> Identity;
  std::shared_ptr<qm::Config> Config;  // shared with the App; guarded by the engine lock
  std::function<void()> OnUpdate;      // called on every engine change; must not block

  int LANPort = 0;     // 0: 47781; negative: LAN layer off
  int BeaconPort = 0;  // 0: 47780
  int UDPPort = 0;     // 0: 47782; negative: QUIC transport off
  std::string LANHost;  // empty: all addresses
  std::optional<std::vector<std::string>> STUNServers;  // "host:port"; absent: built-in list
  bool NoPortMap = false;
  bool NoBirthday = false;
  bool ForceRelayOnly = false;
  bool NoLANBeacons = false;
  bool NoPeerRelay = false;
  bool NoServiceRelay = false;
  bool AnyPorts = false;
};

// Options of OpenApp.
struct AppOptions {
  std::string Service;  // empty: the configuration's "service", then the built-in default
  EngineOptions Engine;
};

}  // namespace qm
