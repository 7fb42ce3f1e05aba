// The HTTP calls of quillmere-service, apart from the transport: routing a
// parsed request to its answer, and admitting WebSocket upgrades.
#pragma once

#include <string>

#include "service/service.h"

namespace qm::svc {

inline constexpr size_t kBodyBytes = 64 * 1024;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string contentType;
  std::string authorization;
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string location;  // for 303
};

// {"error": text} with status.
HttpAnswer errorAnswer(int status, const std::string& text);

Task<HttpAnswer> route(Service& s, HttpRequest req, std::string ip);

// A WebSocket upgrade to /v1/connect or /v1/relay. status 0: go ahead.
struct Admission {
  HttpAnswer refusal{0};
  // Proxy: the room lives on another instance, at proxyAddress (host:port).
  enum Kind { Session, Relay, Proxy } kind = Session;
  DeviceRow dev;
  std::string room;
  int side = -1;
  std::string proxyAddress;
};
Task<Admission> admit(Service& s, const std::string& target);

}  // namespace qm::svc
