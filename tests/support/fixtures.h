// Shared test fixtures: a sandbox directory and waiting for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "platform/io/conn.h"

namespace qm::test {

// A fresh directory under the system temp dir, removed with its contents at
// the end of the test.
class Sandbox {
public:
  Sandbox();
  ~Sandbox();
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (making parent folders); returns its path.
  std::string write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

private:
  std::string path_;
};

// Polls pred every 10 ms until it is true or timeout passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A connected pair of TCP Conns over 127.0.0.1 (dialler first).
std::pair<ConnPtr, ConnPtr> tcpPair();

// Wall-clock now in ns since 1970, and setting a path's times (no follow).
int64_t wallNowNs();
void setMTime(const std::string& path, int64_t ns);

// Removes a directory tree (no error if missing).
void removeAll(const std::string& path);

}  // namespace qm::test
