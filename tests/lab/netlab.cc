#include "tests/lab/netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"

namespace qm::lab {

namespace {

constexpr const char* kPrefix = "qmlab-";

}  // namespace

Result<std::string> run(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(errnoError("pipe"));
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
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    std::string rest = name.substr(std::strlen(kPrefix));
    pid_t pid = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    if (pid <= 0 || pid == getpid()) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // its owner still runs
    run({"ip", "netns", "del", name});
  }
}

Result<std::unique_ptr<Lab>> Lab::create(int hosts) {
  removeLeftovers();
  std::unique_ptr<Lab> lab(new Lab());
  lab->prefix_ = fmt::format("{}{}-{}-", kPrefix, getpid(), crypto::hexEncode(crypto::randomBytes(3)));
  auto addNs = [&](const std::string& name) -> Status {
    QM_TRY(run({"ip", "netns", "add", name}));
    lab->made_.push_back(name);
    QM_TRY(run({"ip", "-n", name, "link", "set", "lo", "up"}));
    return ok();
  };
  lab->bridge_ = lab->prefix_ + "br";
  QM_TRY(addNs(lab->bridge_));
  const std::string& br = lab->bridge_;
  QM_TRY(run({"ip", "-n", br, "link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0"}));
  QM_TRY(run({"ip", "-n", br, "link", "set", "br0", "up"}));
  for (int i = 0; i < hosts; i++) {
    std::string name = lab->prefix_ + std::string(1, static_cast<char>('a' + i));
    QM_TRY(addNs(name));
    lab->hosts_.push_back(name);
    std::string port = fmt::format("v{}", i);
    QM_TRY(run({"ip", "-n", br, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name}));
    QM_TRY(run({"ip", "-n", br, "link", "set", port, "master", "br0", "up"}));
    QM_TRY(run({"ip", "-n", name, "addr", "add", lab->ip(i) + "/24", "brd", "+", "dev", "eth0"}));
    QM_TRY(run({"ip", "-n", name, "link", "set", "eth0", "up"}));
  }
  return lab;
}

Lab::~Lab() {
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
  return result;
}

}  // namespace qm::lab
