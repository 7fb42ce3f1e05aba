// Shared test fixtures: a sandbox directory and waiting for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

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

// Removes a directory tree (no error if missing).
void removeAll(const std::string& path);

}  // namespace qm::test
