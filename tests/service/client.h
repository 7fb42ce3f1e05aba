// Test side of quillmere-service: the real binary as a child process, a
// Beast HTTP and WebSocket client of the tests' own, device keys, and a
// throwaway PostgreSQL cluster. Loopback only.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "tests/support/fixtures.h"

namespace qm::test::svc {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Endpoint {
  uint16_t port = 0;
  bool tls = false;
  std::string caFile;  // trusted CA for TLS
  std::string host = "127.0.0.1";
};

struct Answer {
  int status = 0;  // 0: no answer (transport failure)
  std::string raw;
  Json body;  // the parsed body, or null
  std::string location;
  std::string error() const { return body.is_object() ? body.value("error", std::string()) : std::string(); }
};

// One request on a fresh connection. extraHeaders: name -> value.
Answer request(const Endpoint& ep, const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& bearer = "", const std::string& contentType = "application/json",
               const std::map<std::string, std::string>& extraHeaders = {});
inline Answer post(const Endpoint& ep, const std::string& target, const Json& body, const std::string& bearer = "") {
  return request(ep, "POST", target, body.dump(), bearer);
}

// A WebSocket with a reader thread: messages queue up until next() takes them.
class WsClient {
public:
  struct Msg {
    std::string data;
    bool binary = false;
  };
  // Connects to target; on refusal returns null with the HTTP status in
  // *status (0 when there was no HTTP answer).
  static std::unique_ptr<WsClient> connect(const Endpoint& ep, const std::string& target, int* status = nullptr);
  ~WsClient();

  bool send(const std::string& data, bool binary = false);
  void sendJson(const Json& j) { send(j.dump()); }
  // The next message, or nullopt on timeout or when the connection ended.
  std::optional<Msg> next(std::chrono::milliseconds timeout = 5s);
  // The next JSON message whose "t" is type (others are dropped), or null.
  Json nextOfType(const std::string& type, std::chrono::milliseconds timeout = 5s);
  // True once the service closed the connection (or it failed).
  bool waitClosed(std::chrono::milliseconds timeout = 5s);
  void close();
  // Stop reading: what arrives stays in the socket buffers (a slow reader).
  void pauseReading();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// An Ed25519 device key with the derived IDs.
struct Device {
  static Device make();
  crypto::Ed25519Priv priv{};
  std::string pub;    // unpadded base64url, 43 characters
  std::string id;     // device ID
  std::string dev;    // handle for the token calls
  std::string nonce;  // ID-token nonce
  std::string sign(const std::string& text) const;
};

// quillmere-service started on 127.0.0.1, port 0 (it writes the port file).
class ServiceProcess {
public:
  // args: extra "--key=value" settings; env: extra environment entries.
  ServiceProcess(std::string dir, std::vector<std::string> args = {}, std::vector<std::string> env = {});
  ~ServiceProcess();
  bool start();  // waits for the port
  void stop();   // SIGTERM, wait
  void kill();   // SIGKILL, wait
  bool running() const { return pid_ > 0; }
  Endpoint endpoint() const { return ep_; }
  void setTls(const std::string& caFile) {
    ep_.tls = true;
    ep_.caFile = caFile;
  }
  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // The newest code the log mailer printed for the address.
  std::string lastCode(const std::string& email) const;

private:
  std::string dir_;
  std::vector<std::string> args_, env_;
  pid_t pid_ = -1;
  Endpoint ep_;
  int run_ = 0;
};

// A PostgreSQL cluster of its own in dir, on a Unix socket; as the "nobody"
// user when the tests run as root. skipReason says why it could not start.
class PgCluster {
public:
  explicit PgCluster(std::string dir);
  ~PgCluster();
  bool start();
  std::string url() const;
  const std::string& skipReason() const { return skip_; }
  const std::string& failure() const { return failure_; }

private:
  std::string dir_, skip_, failure_;
  bool started_ = false;
  int port_ = 0;
};

// Writes a test CA and a certificate for 127.0.0.1 signed by it into dir:
// ca.pem, cert.pem, key.pem. False when no tool could make them.
bool makeTestCa(const std::string& dir);

}  // namespace qm::test::svc
