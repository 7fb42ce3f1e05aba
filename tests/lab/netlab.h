// A network lab for tests: several hosts on one Ethernet segment, each a
// network namespace, joined by veth pairs to a bridge in a namespace of its
// own, so nothing touches the machine's own interfaces.
//
// Host i (0-based) gets the address 10.77.1.(i+2)/24 on its "eth0"; the
// addresses exist only inside the lab's namespaces. Namespace names start
// with "qmlab-<pid>-<random>-"; a new lab first removes leftovers of
// processes that are gone. A Lab removes its namespaces when destroyed.
//
// Needs root. Thread safe only for concurrent inHost() calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace qm::lab {

// Empty when lab tests can run here; else why not (for GTEST_SKIP).
std::string unavailableReason();

// Runs argv (argv[0] looked up in PATH); returns combined stdout+stderr, or
// an error holding it when the command fails.
Result<std::string> run(const std::vector<std::string>& argv);

class Lab {
public:
  static Result<std::unique_ptr<Lab>> create(int hosts);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  int hosts() const { return static_cast<int>(hosts_.size()); }
  const std::string& ns(int host) const { return hosts_.at(host); }
  const std::string& bridgeNs() const { return bridge_; }
  std::string ip(int host) const;

  // Adds one more address (with prefix length) to host's eth0.
  Status addAddr(int host, const std::string& cidr);
  // Runs a command inside host's namespace (ip netns exec).
  Result<std::string> exec(int host, const std::vector<std::string>& argv);

  // Runs fn on a new thread whose network namespace is host's and waits for
  // it. Threads that fn starts inherit the namespace, and sockets keep the
  // namespace they were made in, so objects built inside fn live on in it.
  Status inHost(int host, const std::function<void()>& fn);

private:
  Lab() = default;
  std::string prefix_;
  std::string bridge_;
  std::vector<std::string> hosts_;
  std::vector<std::string> made_;  // every namespace created, for removal
};

// Removes namespaces named "qmlab-<pid>-..." whose pid no longer runs.
void removeLeftovers();

}  // namespace qm::lab

namespace qm::lab {

// A routed lab: namespaces joined by veth links, with addresses, routes,
// nftables rulesets, per-namespace resolv.conf files and processes, for
// topologies with routers, NATs and an "internet". Namespace names share
// Lab's prefix so removeLeftovers covers them. Files it writes go under
// dir. Destruction stops its processes by PID, then removes the /etc/netns
// entries and namespaces it made. Thread safe only for concurrent in().
class Net {
public:
  explicit Net(std::string dir);
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  std::string ns(const std::string& name) const { return prefix_ + name; }
  const std::string& dir() const { return dir_; }

  // forward: the namespace routes (IPv4 and IPv6).
  Status addNs(const std::string& name, bool forward);
  // A veth pair between namespaces a and b, up; an empty cidr adds no address.
  Status link(const std::string& a, const std::string& ifA, const std::string& cidrA, const std::string& b,
              const std::string& ifB, const std::string& cidrB);
  // "ip -n <ns> <args...>".
  Status ip(const std::string& n, const std::vector<std::string>& args);
  // A default route through via (IPv4 or IPv6).
  Status route(const std::string& n, const std::string& via);
  // Loads an nftables ruleset into n.
  Status nft(const std::string& n, const std::string& rules);
  // /etc/netns/<ns>/resolv.conf, which `ip netns exec` shows processes as
  // /etc/resolv.conf.
  Status resolvConf(const std::string& n, const std::string& text);
  Result<std::string> exec(const std::string& n, const std::vector<std::string>& argv);
  // Starts argv in n with stdout and stderr to logFile; stopped by PID when
  // the Net goes (SIGTERM, then SIGKILL after 2 s).
  Result<pid_t> spawn(const std::string& n, const std::vector<std::string>& argv, const std::string& logFile);
  // Stops one process that spawn started (SIGTERM, then SIGKILL after 2 s)
  // and forgets it, so its PID is never signalled again.
  void stop(pid_t pid);
  // Runs fn on a new thread whose network namespace is n and waits for it.
  Status in(const std::string& n, const std::function<void()>& fn);

  // The common backbone: "inet" routes between the server segment
  // 198.51.100.0/24 (namespace "srv" at .2 and .3, inet at .1) and per-site
  // WAN links in 203.0.113.0/24.
  Status internet();
  // Links site namespace n's interface "wan" to inet as WAN number k
  // (0-based, up to 63): inet 203.0.113.(4k+1)/30, n 203.0.113.(4k+2)/30,
  // default route through inet.
  Status wan(const std::string& n, int k);
  static std::string wanIP(int k);
  // coturn answering STUN on 198.51.100.2 and .3, port 3478, in "srv"; waits
  // until it answers.
  Status startSTUN();

private:
  std::string prefix_;
  std::string dir_;
  std::vector<std::string> made_;
  std::vector<std::string> etc_;  // /etc/netns directories made
  std::vector<pid_t> pids_;
};

// A process in a namespace whose stdout is read line by line; stderr goes
// to a file. Stopped by PID when destroyed.
class Proc {
public:
  Proc(const std::string& ns, const std::vector<std::string>& argv, const std::string& errFile);
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  bool started() const { return pid_ > 0; }
  // The next line starting with prefix within timeout; empty when none came.
  std::string lineStarting(const std::string& prefix, Duration timeout);

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace qm::lab
