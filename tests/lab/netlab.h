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
