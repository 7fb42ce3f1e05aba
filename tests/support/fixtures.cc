#include "tests/support/fixtures.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/file.h"

namespace qm::test {

static int rmOne(const char* p, const struct stat*, int, struct FTW*) {
  ::chmod(p, 0700);  // tests make unreadable dirs; make them removable
  return ::remove(p);
}

void removeAll(const std::string& path) {
  // Walk twice: the first pass fixes permissions of unreadable directories.
  nftw(path.c_str(), [](const char* p, const struct stat* st, int, struct FTW*) {
    if (S_ISDIR(st->st_mode)) ::chmod(p, 0700);
    return 0;
  }, 64, FTW_PHYS);
  nftw(path.c_str(), rmOne, 64, FTW_DEPTH | FTW_PHYS);
}

Sandbox::Sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qmtest-XXXXXX";
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

Sandbox::~Sandbox() { removeAll(path_); }

std::string Sandbox::write(const std::string& rel, const std::string& content) const {
  std::string full = sub(rel);
  auto slash = full.find_last_of('/');
  (void)makeDirs(full.substr(0, slash));
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f << content;
  return full;
}

std::string Sandbox::read(const std::string& rel) const {
  std::ifstream f(sub(rel), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qm::test
