/*
 * Runs the server end of the control socket and, in controlCall, the client end. start binds the
 * socket and spawns acceptLoop, which checks each peer and gives it a task running serve; serve
 * cuts the byte stream into lines and sends back what handle returns for each. handle turns a
 * request into calls on the App and keeps nothing between requests. The server's waits also watch
 * stopFd_: stop writes to it once and nothing reads it back, so it stays readable and wakes every
 * waiting task.
 */
#include "core/app/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/app/app.h"
#include "platform/base/file.h"
#include "platform/base/log.h"

namespace qm {

namespace {

constexpr int kMaxClients = 16;

// Indent -1 keeps the answer on one line and line breaks inside strings are escaped, so the
// newline serve adds is the only one. The replace handler turns bytes that are not UTF-8, as a
// file name may hold, into U+FFFD where the default would throw.
std::string answerError(const std::string& text) {
  OJson a;
  a["ok"] = false;
  a["error"] = text;
  return a.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string answerOk(OJson result = nullptr) {
  OJson a;
  a["ok"] = true;
  if (!result.is_null()) a["result"] = std::move(result);
  return a.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// When dirFd comes back open, sa leads through it, so the caller must keep it open until bind or
// connect has used the address.
bool fillAddress(const std::string& dataDir, sockaddr_un& sa, socklen_t& len, int& dirFd) {
  std::string p = controlSocketAddress(dataDir, dirFd);
  // The path must leave room for its terminating NUL, which len counts too: on Linux a 20-byte
  // path gives 2 + 20 + 1 = 23.
  if (p.size() >= sizeof sa.sun_path) return false;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, p.data(), p.size());
  len = socklen_t(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return true;
}

// Waits until fd is readable, the stop eventfd fires or the deadline passes.
// 1: readable, 0: deadline, -1: stopping.
int waitReadable(int fd, int stopFd, TimePoint deadline) {
  // The time left is worked out anew each round, so neither a signal nor the 1000 ms cap on one
  // poll lengthens the wait; the cap also keeps the value within an int.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, stopFd >= 0 ? 2 : 1, int(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Stop is looked at first, so it wins when both are ready.
    if (stopFd >= 0 && p[1].revents) return -1;
    if (p[0].revents) return 1;
  }
}

// MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE that would end the
// process. send may take only part of the data, so the loop goes on with the rest.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

std::string controlSocketAddress(const std::string& dataDir, int& dirFd) {
  dirFd = -1;
  std::string full = joinPath(dataDir, kControlSocket);
  if (full.size() < sizeof(sockaddr_un{}.sun_path)) return full;
  // A long data directory path: reach it through a descriptor of our own.
  dirFd = ::open(dataDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return full;
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + kControlSocket;
}

ControlServer::ControlServer(App& app) : allowedUid(::geteuid()), app_(app) {}

ControlServer::~ControlServer() { stop(); }

Status ControlServer::start() {
  path_ = joinPath(app_.dataDir(), kControlSocket);
  sockaddr_un sa;
  socklen_t len = 0;
  int dirFd = -1;
  bool fits = fillAddress(app_.dataDir(), sa, len, dirFd);
  auto closeDir = [&] {
    if (dirFd >= 0) ::close(dirFd);
  };
  if (!fits) {
    closeDir();
    return fail("control socket: the data directory's path is too long");
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    closeDir();
    return fail(errnoError("control socket"));
  }
  // Only one instance holds the data directory: a socket left here is stale.
  ::unlink(sa.sun_path);
  // Created without group or other access from the start; chmod makes sure.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
  ::umask(old);
  if (rc != 0 || ::chmod(sa.sun_path, 0600) != 0 || ::listen(fd, 16) != 0) {
    auto e = errnoError("control socket " + path_);
    ::close(fd);
    closeDir();
    return fail(e);
  }
  closeDir();
  listenFd_ = fd;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0 || !tasks_.spawn("control", [this] { acceptLoop(); })) {
    stop();
    return fail("control socket: could not start");
  }
  return ok();
}

void ControlServer::stop() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  // The tasks still poll both descriptors, so they are joined before either is closed; a number
  // closed earlier could be reused for another file.
  tasks_.stopAndJoin();
  // Resetting to -1 makes a second stop, such as the destructor's, do nothing here, and a server
  // that never bound leaves the socket file alone.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
  }
  if (stopFd_ >= 0) {
    ::close(stopFd_);
    stopFd_ = -1;
  }
}

void ControlServer::acceptLoop() {
  for (;;) {
    int r = waitReadable(listenFd_, stopFd_, Clock::now() + std::chrono::hours(24));
    if (r < 0) return;
    if (r == 0) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != allowedUid) {
      log::warn("control: refused a connection from user {}", cred.uid);
      writeAll(c, answerError("Refused: Quillmere takes commands only from the user who runs it.") + "\n");
      ::close(c);
      continue;
    }
    // Only this loop raises clients_ and the client tasks only lower it, so the count cannot pass
    // kMaxClients between the check and the increment.
    if (clients_.load() >= kMaxClients) {
      writeAll(c, answerError("Quillmere is busy with other commands; try again.") + "\n");
      ::close(c);
      continue;
    }
    ++clients_;
    if (!tasks_.spawn("control-client", [this, c] {
          serve(c);
          ::close(c);
          --clients_;
        })) {
      ::close(c);
      --clients_;
      return;
    }
  }
}

void ControlServer::serve(int fd) {
  std::string buf;
  char chunk[64 << 10];
  TimePoint deadline = Clock::now() + idleLimit;
  for (;;) {
    size_t nl;
    // One read may bring several requests or a part of one: the complete lines are answered in
    // order and the rest stays in buf. A last line without its newline is dropped when the client
    // closes.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!writeAll(fd, handle(line) + "\n")) return;
      // The limit starts afresh only after an answer, so sending one request in small pieces does
      // not prolong it.
      deadline = Clock::now() + idleLimit;
    }
    // What is left is one unfinished request. A read adds up to 64 KiB, so buf can exceed the
    // limit by that much before this sees it.
    if (buf.size() > kControlMaxRequest) {
      writeAll(fd, answerError("The request is larger than 1 MiB.") + "\n");
      return;
    }
    int r = waitReadable(fd, stopFd_, deadline);
    if (r <= 0) return;  // silent for too long, or stopping
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, size_t(n));
  }
}

std::string ControlServer::handle(std::string_view line) {
  // A line whose newline arrived with the read that crossed the limit never meets serve's check,
  // so it is tested here.
  if (line.size() > kControlMaxRequest) return answerError("The request is larger than 1 MiB.");
  auto req = parseJson(line);
  if (!req || !req->is_object()) return answerError("The request is not a JSON object.");
  std::string cmd = str(*req, "cmd");
  auto done = [](const Status& s) { return s ? answerOk() : answerError(s.error().message()); };

  if (cmd == "status") return answerOk(app_.Snapshot().toJson());
  if (cmd == "folders.add") {
    std::string path = str(*req, "path");
    if (path.empty()) return answerError("Name the folder to sync.");
    return done(app_.AddFolder(path, str(*req, "label")));
  }
  if (cmd == "folders.join") {
    std::string id = str(*req, "id"), path = str(*req, "path");
    if (path.empty()) {
      // If the ID is offered more than once, the last entry's path wins. The answer names the
      // path, so the caller learns where the folder went.
      for (const auto& a : app_.Snapshot().Available)
        if (a.Folder.Info.ID == id) path = a.SuggestedPath;
      if (path.empty()) return answerError("That folder is not offered by any device right now.");
    }
    auto s = app_.JoinFolderMode(id, path, "");
    return s ? answerOk(OJson(path)) : answerError(s.error().message());
  }
  if (cmd == "folders.remove") {
    std::string id = str(*req, "id");
    for (const auto& f : app_.Snapshot().Folders)
      if (f.ID == id) {
        app_.RemoveFolder(id);
        return answerOk();
      }
    return answerError("No synced folder has the ID \"" + id + "\".");
  }
  if (cmd == "folders.rescan") {
    app_.RescanFolders();
    return answerOk();
  }
  if (cmd == "devices.rename") return done(app_.RenameDevice(str(*req, "name")));
  if (cmd == "devices.remove") return done(app_.RemoveDevice(str(*req, "id")));
  if (cmd == "recovered") {
    OJson list = OJson::array();
    for (const auto& r : app_.Recovered()) list.push_back(r.toJson());
    return answerOk(std::move(list));
  }
  if (cmd == "recovered.restore" || cmd == "recovered.delete") {
    // The bin file's path as listed, or where the file belonged: the newest
    // copy of it then.
    std::string want = str(*req, "path");
    auto snap = app_.Snapshot();
    const RecoveredFile* pick = nullptr;
    auto files = app_.Recovered();
    for (const auto& r : files) {
      bool match = r.Path == want;
      for (const auto& f : snap.Folders)
        if (!match && f.ID == r.FolderID && joinPath(f.Path, r.Rel) == want) match = true;
      // With copies of one file from times 1000 and 2000, the file's old place picks the one from
      // 2000, while a bin path picks its own copy.
      if (match && (!pick || r.When > pick->When)) pick = &r;
    }
    if (!pick) return answerError("No recovered file matches \"" + want + "\".");
    if (cmd == "recovered.delete") return done(app_.DeleteRecovered(pick->Path));
    auto to = app_.RestoreRecovered(pick->Path);
    return to ? answerOk(OJson(*to)) : answerError(to.error().message());
  }
  if (cmd == "signin.code") return done(app_.AccountEmailCode(str(*req, "email")));
  if (cmd == "signin")
    return done(app_.AccountEmailSignIn(str(*req, "email"), str(*req, "code"), str(*req, "password")));
  if (cmd == "signout") {
    app_.SignOut();
    return answerOk();
  }
  return answerError(cmd.empty() ? "The request names no command." : "Unknown command \"" + cmd + "\".");
}

Result<Json> controlCall(const std::string& dataDir, const Json& request, Duration timeout) {
  auto notRunning = [&] { return fail("Quillmere is not running with the data directory " + dataDir + "."); };
  sockaddr_un sa;
  socklen_t len = 0;
  int dirFd = -1;
  bool fits = fillAddress(dataDir, sa, len, dirFd);
  int fd = fits ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  if (dirFd >= 0) ::close(dirFd);
  if (!connected) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    // Here the socket may well exist but be closed to this user, which "not running" would hide.
    if (fits && (e == EACCES || e == EPERM)) return fail(errnoError("control socket", e));
    return notRunning();
  }
  std::string out = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::string in;
  // Set once, after connecting: an answer that arrives in pieces gets no extra time.
  TimePoint deadline = Clock::now() + timeout;
  bool sent = writeAll(fd, out);
  char chunk[64 << 10];
  while (sent && in.find('\n') == std::string::npos) {
    if (waitReadable(fd, -1, deadline) <= 0) {
      ::close(fd);
      return fail("Quillmere did not answer in time.");
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(chunk, size_t(n));
  }
  ::close(fd);
  auto nl = in.find('\n');
  if (nl == std::string::npos) return fail("Quillmere closed the connection without an answer.");
  auto a = parseJson(std::string_view(in).substr(0, nl));
  if (!a || !a->is_object()) return fail("Quillmere gave an answer that could not be read.");
  // An answer with "ok" false is returned as a success too, so the caller has to look at "ok".
  return *a;
}

}  // namespace qm
