/*
 * Sends timestamped lines to one output for the whole process, either standard error or a file
 * opened for appending. write() builds the full line first and takes mu only to pick the
 * descriptor and write to it, so lines from different threads stay whole and setFile() cannot
 * close a descriptor in use. The debug switch is a separate atomic, checked without the mutex.
 */
#include "platform/base/log.h"

#include "platform/base/file.h"

#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qm::log {
namespace {
std::mutex mu;
// Guarded by mu; none: standard error. Never destroyed: threads may log
// while the process exits.
Fd& file = *new Fd;
std::atomic<int> debugState{-1};  // -1 unknown, 0 off, 1 on
}  // namespace

Status setFile(const std::string& path) {
  Fd nfd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!nfd) return fail(errnoError("open " + path));
  std::lock_guard lk(mu);
  // The assignment closes the earlier file, so it must happen under mu.
  file = std::move(nfd);
  return ok();
}

void setStderr() {
  std::lock_guard lk(mu);
  file.reset();
}

bool debugEnabled() {
  int s = debugState.load(std::memory_order_relaxed);
  if (s < 0) {
    const char* v = std::getenv("QMP_DEBUG");
    s = (v && std::string_view(v) == "1") ? 1 : 0;
    debugState.store(s, std::memory_order_relaxed);
  }
  return s == 1;
}

void setDebug(bool on) { debugState.store(on ? 1 : 0); }

std::string timePrefix() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  // Microseconds are padded to six digits: 1234 becomes ".001234 ".
  snprintf(buf + n, sizeof buf - n, ".%06ld ", static_cast<long>(tv.tv_usec));
  return buf;
}

void write(std::string_view line) {
  std::string out = timePrefix();
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lk(mu);
  int fd = file ? file.get() : 2;
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    // A short write goes on from where it stopped; an error drops the rest of the line.
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace qm::log
