// The mesh service session's messages and the texts a device signs.
//
// Every message in either direction is one WebSocket text message holding one
// JSON object (the bare texts "ping" and "pong" aside). Keys are written in
// a fixed order and left out when empty, zero or false; readers ignore
// unknown keys and take mistyped ones as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/device.h"
#include "platform/base/error.h"
#include "platform/base/json.h"

namespace qm::mesh {

// The deepest nesting a message may have. Signals are flat objects; this
// keeps a hostile service from making the parser or printer recurse deeply.
inline constexpr int kMaxDepth = 32;

struct svcMsg {
  std::string t;
  std::string nonce;
  std::string sig;
  std::string to;
  std::string from;
  std::string data;  // raw JSON text of the "data" value, empty when absent
  std::string id;
  std::string name;
  std::string rid;
  bool ok = false;
  std::string err;
  std::string account;
  std::vector<Device> devices;
  bool hasDevices = false;  // "devices" was present (an empty list is a list)
  std::string ticket;
  std::string token;

  // The JSON text. data must be valid JSON when set (Send checks it).
  std::string encode() const;
  // Fails on text that is not one JSON object, or nested too deep.
  static Result<svcMsg> parse(std::string_view text);
};

// Fails when text nests arrays or objects deeper than max (strings aware).
Status checkDepth(std::string_view text, int max = kMaxDepth);

// The bytes signed to answer a session challenge.
std::string authPayload(std::string_view nonce, std::string_view account, std::string_view device);

// The session URL for a base URL: "wss" for https, "ws" otherwise; path
// "/v1/connect"; query account then device.
std::string connectURL(std::string_view base, std::string_view account, std::string_view device);

// base without trailing slashes.
std::string trimBase(std::string_view base);

}  // namespace qm::mesh
