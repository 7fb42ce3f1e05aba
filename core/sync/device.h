// Device: one computer of the account, as the mesh service lists it and as
// the device cache stores it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/json.h"

namespace qm {

struct Device {
  std::string ID;
  std::string Name;
  std::string Pub;       // Ed25519 public key, URL-safe base64 without padding
  std::string Platform;  // left out when empty
  int64_t Created = 0;   // Unix milliseconds; left out when 0
  int64_t LastSeen = 0;  // Unix milliseconds; left out when 0
  bool Online = false;
  bool SameNetwork = false;

  OJson toJson() const;
  static Device fromJson(const Json& j);
};

// Whether d's ID is the one derived from its key (both present, key valid).
bool deviceValid(const Device& d);

}  // namespace qm
