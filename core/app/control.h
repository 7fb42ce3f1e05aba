// The local control channel: a Unix socket in the data directory through
// which `quillmere <command>` drives the running program, windowed or
// headless. One JSON request per line, one JSON answer per line:
//   {"cmd":"status"}                      -> {"ok":true,"result":<snapshot>}
//   {"cmd":"folders.add","path":P}        -> {"ok":false,"error":"<sentence>"}
// Every command is one of the App's own calls; the answers carry the
// snapshot's JSON and the App's own texts.
//
// Only the user who runs the program may connect: the socket is mode 0600
// in the owner's data directory, and each connection's peer credentials are
// checked as well. A request over kControlMaxRequest bytes is answered with
// an error and its connection closed; a client that stays silent is dropped
// after idleLimit and never holds up another.
//
// Thread safety: start and stop from one thread; handle from any.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/json.h"
#include "platform/base/spawn.h"
#include "platform/base/context.h"

namespace qm {

class App;

inline constexpr const char* kControlSocket = "control.sock";
inline constexpr size_t kControlMaxRequest = 1 << 20;

class ControlServer {
public:
  explicit ControlServer(App& app);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds <dataDir>/control.sock (replacing a stale one: the data directory
  // lock says no other instance runs) and serves it until stop.
  [[nodiscard]] Status start();
  // Closes the socket and every connection, waits for their tasks, removes
  // the socket file.
  void stop();

  // One request's answer line (without the newline).
  std::string handle(std::string_view requestLine);

  Duration idleLimit = std::chrono::seconds(30);  // tests shorten it
  uid_t allowedUid;                               // the program's own user; tests change it

private:
  void acceptLoop();
  void serve(int fd);

  App& app_;
  std::string path_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd: readable once stop begins
  std::atomic<int> clients_{0};
  TaskGroup tasks_;
};

// Sends one request to the program running with dataDir and returns its
// answer object. "Quillmere is not running with the data directory DIR."
// when nothing listens there.
Result<Json> controlCall(const std::string& dataDir, const Json& request, Duration timeout);

// The socket path for dataDir, shortened through /proc/self/fd when the full
// path does not fit a socket address (dirFd then holds the directory open;
// -1 otherwise, and the caller closes it).
std::string controlSocketAddress(const std::string& dataDir, int& dirFd);

}  // namespace qm
