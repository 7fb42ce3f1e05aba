/*
 * Gives tests a temporary directory tree, a connected TCP pair, file time control and a polling
 * wait. A sandbox creates its directory when constructed and removes the whole tree when
 * destroyed, so paths from it are valid only during its lifetime.
 */
#include "tests/support/fixtures.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/file.h"
#include "platform/io/tcp.h"

namespace qm::test {

// A nonzero result from remove ends the nftw walk, leaving the rest of the tree in place.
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
  // FTW_DEPTH visits children before their directory, which must be empty to be removed; FTW_PHYS
  // keeps the walk from following symlinks out of the tree.
  nftw(path.c_str(), rmOne, 64, FTW_DEPTH | FTW_PHYS);
}

Sandbox::Sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qmtest-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so the buffer must be writable.
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

Sandbox::~Sandbox() { removeAll(path_); }

std::string Sandbox::write(const std::string& rel, const std::string& content) const {
  std::string full = sub(rel);
  // A slash is always found, since sub() puts one between the root and rel.
  auto slash = full.find_last_of('/');
  (void)makeDirs(full.substr(0, slash));
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f << content;
  return full;
}

std::string Sandbox::read(const std::string& rel) const {
  // A missing file reads as an empty string, the same as an empty file.
  std::ifstream f(sub(rel), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::pair<ConnPtr, ConnPtr> tcpPair() {
  auto l = TcpListener::listen("127.0.0.1", 0);
  EXPECT_TRUE(l);
  ConnPtr server;
  std::thread t([&] {
    if (auto c = (*l)->accept()) server = std::move(*c);
  });
  auto c = dialTCP("127.0.0.1:" + std::to_string((*l)->port()), std::chrono::seconds(2));
  // The join must come before server is read, because the accepting thread writes it.
  t.join();
  EXPECT_TRUE(c);
  return {c ? std::move(*c) : nullptr, std::move(server)};
}

int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setMTime(const std::string& path, int64_t ns) {
  constexpr int64_t kSec = 1'000'000'000;
  // Splits ns into seconds and remainder, so 1'500'000'000 becomes {1, 500'000'000}, used for both
  // access and modification time.
  timespec ts[2] = {{ns / kSec, ns % kSec}, {ns / kSec, ns % kSec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Testing before the deadline check means pred runs at least once, even with a zero timeout.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qm::test
