/*
 * Builds test networks by running the ip, nft and sysctl tools as child processes and by moving
 * short-lived threads into network namespaces. Set-up commands go through run(), whose error
 * carries the command's output. Lab and Net note what they create in member lists as they go, so
 * their destructors can undo a half-built network as well as a finished one. A namespace must
 * exist before links, addresses, routes or processes can be put in it. Proc stands apart: it forks
 * its own child and reads its stdout on demand.
 */
#include "tests/lab/netlab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "platform/crypto/crypto.h"

namespace qm::lab {

namespace {

constexpr const char* kPrefix = "qmlab-";

}  // namespace

Result<std::string> run(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
  // Built before fork, since the child of a process with threads should not allocate memory.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return fail(errnoError("fork"));
  }
  if (pid == 0) {
    // The copies dup2 makes lack close-on-exec, so the command keeps them while the original pipe
    // ends vanish at exec.
    dup2(p[1], 1);
    dup2(p[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // Drained to end of file before waitpid: a command with more output than the pipe holds would
  // otherwise block while the parent waits for it. End of file needs every write end closed, so a
  // background process that keeps this stdout holds run() here.
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too. A command that could not be executed exits with 127
  // and leaves the output empty.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return fail(fmt::format("{} failed: {}", cmd, out));
  }
  return out;
}

std::string unavailableReason() {
  if (geteuid() != 0) return "lab tests need root (network namespaces); skipped";
  auto r = run({"ip", "netns", "list"});
  if (!r) return "lab tests need a working `ip netns`: " + r.error().message();
  return "";
}

void removeLeftovers() {
  auto r = run({"ip", "netns", "list"});
  if (!r) return;
  size_t pos = 0;
  const std::string& s = *r;
  while (pos < s.size()) {
    size_t eol = s.find('\n', pos);
    if (eol == std::string::npos) eol = s.size();
    std::string line = s.substr(pos, eol - pos);
    pos = eol + 1;
    // ip may print an id after the name, as in "qmlab-4321-a1b2c3-br (id: 0)". Without a space,
    // find gives npos and the whole line is the name.
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    std::string rest = name.substr(std::strlen(kPrefix));
    // "qmlab-4321-a1b2c3-br" gives 4321. Text that is no number gives 0, which must be skipped:
    // kill with 0 or a negative value addresses process groups.
    pid_t pid = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only tests for existence. An error such as EPERM still means that a process has
    // this PID.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // its owner still runs
    run({"ip", "netns", "del", name});
    run({"rm", "-rf", "/etc/netns/" + name});  // a Net's resolv.conf
  }
}

Result<std::unique_ptr<Lab>> Lab::create(int hosts) {
  removeLeftovers();
  std::unique_ptr<Lab> lab(new Lab());
  lab->prefix_ = fmt::format("{}{}-{}-", kPrefix, getpid(), crypto::hexEncode(crypto::randomBytes(3)));
  auto addNs = [&](const std::string& name) -> Status {
    QM_TRY(run({"ip", "netns", "add", name}));
    // Recorded before the next step can fail, so that destroying the unfinished lab removes this
    // namespace too.
    lab->made_.push_back(name);
    QM_TRY(run({"ip", "-n", name, "link", "set", "lo", "up"}));
    return ok();
  };
  lab->bridge_ = lab->prefix_ + "br";
  QM_TRY(addNs(lab->bridge_));
  const std::string& br = lab->bridge_;
  // Without spanning tree and forward delay a new port passes traffic at once, so tests need not
  // wait for the bridge.
  QM_TRY(run({"ip", "-n", br, "link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0"}));
  QM_TRY(run({"ip", "-n", br, "link", "set", "br0", "up"}));
  for (int i = 0; i < hosts; i++) {
    std::string name = lab->prefix_ + std::string(1, static_cast<char>('a' + i));
    QM_TRY(addNs(name));
    lab->hosts_.push_back(name);
    std::string port = fmt::format("v{}", i);
    // Both ends are born in their final namespaces, v0 beside the bridge and eth0 in host 0, so
    // this pair never appears among the machine's interfaces.
    QM_TRY(run({"ip", "-n", br, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name}));
    QM_TRY(run({"ip", "-n", br, "link", "set", port, "master", "br0", "up"}));
    QM_TRY(run({"ip", "-n", name, "addr", "add", lab->ip(i) + "/24", "brd", "+", "dev", "eth0"}));
    QM_TRY(run({"ip", "-n", name, "link", "set", "eth0", "up"}));
  }
  return lab;
}

Lab::~Lab() {
  // Newest first, so the bridge's namespace goes last. Failures are ignored, as a destructor
  // cannot report them.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) run({"ip", "netns", "del", *it});
}

std::string Lab::ip(int host) const { return fmt::format("10.77.1.{}", host + 2); }

Status Lab::addAddr(int host, const std::string& cidr) {
  QM_TRY(run({"ip", "-n", ns(host), "addr", "add", cidr, "dev", "eth0"}));
  return ok();
}

Result<std::string> Lab::exec(int host, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full);
}

Status Lab::inHost(int host, const std::function<void()>& fn) {
  std::string path = "/var/run/netns/" + ns(host);
  Status result = ok();
  // setns changes only the calling thread, so a new thread enters the namespace and the caller
  // stays where it was. The join below keeps the captured references valid.
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = fail(errnoError("open " + path));
      return;
    }
    if (setns(fd, CLONE_NEWNET) != 0) {
      result = fail(errnoError("setns " + path));
      ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  // Tells only whether the namespace was entered; fn must hand out its own outcome through what it
  // captures.
  return result;
}

}  // namespace qm::lab

namespace qm::lab {

Net::Net(std::string dir)
    : prefix_(fmt::format("{}{}-{}-", kPrefix, getpid(), crypto::hexEncode(crypto::randomBytes(3)))),
      dir_(std::move(dir)) {}

Net::~Net() {
  // All are asked to stop before any is waited for, so they shut down in parallel.
  for (pid_t p : pids_) kill(p, SIGTERM);
  for (pid_t p : pids_) {
    for (int i = 0; i < 200; i++) {
      int st;
      // Nonzero means reaped, or no such child; 0 means still running. 200 rounds of 10 ms give
      // the 2 s before SIGKILL.
      if (waitpid(p, &st, WNOHANG) != 0) break;
      if (i == 199) {
        kill(p, SIGKILL);
        waitpid(p, &st, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (auto& d : etc_) run({"rm", "-rf", d});
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) run({"ip", "netns", "del", *it});
}

Status Net::addNs(const std::string& name, bool forward) {
  QM_TRY(run({"ip", "netns", "add", ns(name)}));
  made_.push_back(ns(name));
  QM_TRY(ip(name, {"link", "set", "lo", "up"}));
  if (forward) {
    QM_TRY(exec(name, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    QM_TRY(exec(name, {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}));
  }
  return ok();
}

Status Net::link(const std::string& a, const std::string& ifA, const std::string& cidrA, const std::string& b,
                 const std::string& ifB, const std::string& cidrB) {
  // Made under a random name in the machine's namespace, then moved and renamed.
  std::string t = "qn" + crypto::hexEncode(crypto::randomBytes(4));
  // The name has 11 characters ("qn", 8 hex digits, a letter), within Linux's limit of 15 for
  // interface names.
  QM_TRY(run({"ip", "link", "add", t + "a", "type", "veth", "peer", "name", t + "b"}));
  for (auto& [side, n, ifn, cidr] :
       {std::tuple{t + "a", a, ifA, cidrA}, std::tuple{t + "b", b, ifB, cidrB}}) {
    // Moved before it is renamed, because a name such as "eth0" may already be taken in the
    // machine's namespace.
    QM_TRY(run({"ip", "link", "set", side, "netns", ns(n)}));
    QM_TRY(ip(n, {"link", "set", side, "name", ifn}));
    // No duplicate address detection: IPv6 addresses are usable at once.
    (void)exec(n, {"sysctl", "-qw", "net.ipv6.conf." + ifn + ".accept_dad=0"});
    if (!cidr.empty()) QM_TRY(ip(n, {"addr", "add", cidr, "dev", ifn, "nodad"}));
    QM_TRY(ip(n, {"link", "set", ifn, "up"}));
  }
  return ok();
}

Status Net::ip(const std::string& n, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"ip", "-n", ns(n)};
  full.insert(full.end(), args.begin(), args.end());
  QM_TRY(run(full));
  return ok();
}

Status Net::route(const std::string& n, const std::string& via) {
  // Only IPv6 addresses contain a colon. The gateway must already be reachable over a link, so
  // link() comes first.
  bool v6 = via.find(':') != std::string::npos;
  return ip(n, {v6 ? "-6" : "-4", "route", "add", "default", "via", via});
}

Status Net::nft(const std::string& n, const std::string& rules) {
  // The random part keeps rulesets loaded into one namespace in separate files. Loading adds to
  // the rules already there unless the text flushes them.
  std::string file = fmt::format("{}/{}-{}.nft", dir_, n, crypto::hexEncode(crypto::randomBytes(3)));
  QM_TRY(writeFileAtomic(file, rules));
  QM_TRY(exec(n, {"nft", "-f", file}));
  return ok();
}

Status Net::resolvConf(const std::string& n, const std::string& text) {
  std::string d = "/etc/netns/" + ns(n);
  QM_TRY(run({"mkdir", "-p", d}));
  // Noted before the write, so the directory is removed even if writing fails.
  etc_.push_back(d);
  QM_TRY(writeFileAtomic(d + "/resolv.conf", text, 0644));
  return ok();
}

Result<std::string> Net::exec(const std::string& n, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns(n)};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full);
}

Result<pid_t> Net::spawn(const std::string& n, const std::vector<std::string>& argv, const std::string& logFile) {
  // `ip netns exec` execs the command itself, so the PID is the server's.
  std::vector<std::string> full = {"ip", "netns", "exec", ns(n)};
  full.insert(full.end(), argv.begin(), argv.end());
  // Truncated on each start, so a caller that polls the log for a ready message cannot match one
  // from an earlier run.
  int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError("open " + logFile));
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ::close(fd);
    return fail(errnoError("fork"));
  }
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(fd);
  // Success means only that fork worked; a failed exec shows up as exit code 127. Until it is
  // reaped, an ended child keeps its PID, so a later signal cannot hit a stranger.
  pids_.push_back(pid);
  return pid;
}

void Net::stop(pid_t pid) {
  auto it = std::find(pids_.begin(), pids_.end(), pid);
  if (it == pids_.end()) return;
  pids_.erase(it);
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {
    int st;
    if (waitpid(pid, &st, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Status Net::in(const std::string& n, const std::function<void()>& fn) {
  std::string path = "/var/run/netns/" + ns(n);
  Status result = ok();
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      // Reached by a failed open or a failed setns; errno is read before close can change it.
      result = fail(errnoError("setns " + path));
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  return result;
}

Status Net::internet() {
  QM_TRY(addNs("inet", true));
  QM_TRY(addNs("srv", false));
  QM_TRY(link("inet", "s0", "198.51.100.1/24", "srv", "eth0", "198.51.100.2/24"));
  QM_TRY(ip("srv", {"addr", "add", "198.51.100.3/24", "dev", "eth0"}));
  QM_TRY(route("srv", "198.51.100.1"));
  return ok();
}

// Each WAN is a /30 of four addresses: k = 1 covers .4 to .7, with inet at .5 and the site at .6.
std::string Net::wanIP(int k) { return fmt::format("203.0.113.{}", 4 * k + 2); }

Status Net::wan(const std::string& n, int k) {
  // k = 63 ends at .255; 64 would need 257 as the last octet.
  if (k < 0 || k > 63) return fail("wan number out of range", ErrorKind::InvalidInput);
  std::string gw = fmt::format("203.0.113.{}", 4 * k + 1);
  QM_TRY(link("inet", fmt::format("w{}", k), gw + "/30", n, "wan", wanIP(k) + "/30"));
  QM_TRY(route(n, gw));
  return ok();
}

Status Net::startSTUN() {
  std::string db = dir_ + "/turndb";
  QM_TRY(spawn("srv",
               {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "198.51.100.2", "-L",
                "198.51.100.3", "-p", "3478", "--db", db, "--log-file", "stdout"},
               dir_ + "/turn.log"));
  // Both addresses must show up among the listening UDP sockets, as one may be bound before the
  // other.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto s = exec("srv", {"ss", "-Hlun"});
    if (s && s->find("198.51.100.2:3478") != std::string::npos && s->find("198.51.100.3:3478") != std::string::npos)
      return ok();
  }
  return fail("coturn did not start listening: " + readFile(dir_ + "/turn.log").value_or(""));
}

Proc::Proc(const std::string& ns, const std::vector<std::string>& argv, const std::string& errFile) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(p[1], 1);
    if (err >= 0) dup2(err, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(p[1]);
  if (err >= 0) ::close(err);
  // If fork failed, pid_ is -1 and no writer is left, so the first read meets end of file and
  // lineStarting returns empty.
  out_ = p[0];
}

Proc::~Proc() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    // Allows about 3 s, 300 sleeps of 10 ms, before SIGKILL.
    for (int i = 0; waitpid(pid_, &st, WNOHANG) == 0; i++) {
      if (i == 300) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::string Proc::lineStarting(const std::string& prefix, Duration timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    // Lines that do not match are dropped for good, so ask for prefixes in the order they are
    // printed. Later lines and an unfinished one stay in buf_ for the next call.
    for (size_t eol; (eol = buf_.find('\n')) != std::string::npos;) {
      std::string l = buf_.substr(0, eol);
      buf_.erase(0, eol + 1);
      if (l.rfind(prefix, 0) == 0) return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Checked after the buffer, so lines already read are found even with a zero timeout or after
    // the process closed its stdout.
    if (out_ < 0 || left <= 0) return "";
    pollfd pfd{out_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char b[4096];
    ssize_t n = ::read(out_, b, sizeof b);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(out_);
      out_ = -1;
      continue;
    }
    buf_.append(b, n);
  }
}

}  // namespace qm::lab
