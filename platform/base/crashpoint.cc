/*
 * Holds one armed mark for the process and kills the process when a call matches it. The
 * environment is read at the first call, unless armCrashPoint has set the mark before.
 */
#include "platform/base/crashpoint.h"

#ifdef QM_CRASH_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace qm {

namespace {

std::mutex armMu;
std::string armed;
bool loaded = false;

}  // namespace

void armCrashPoint(std::string_view spec) {
  std::lock_guard lk(armMu);
  armed = spec;
  loaded = true;
}

void crashPoint(std::string_view name, std::string_view detail) {
  std::string spec;
  {
    std::lock_guard lk(armMu);
    if (!loaded) {
      if (const char* e = std::getenv("QM_CRASH_AT")) armed = e;
      loaded = true;
    }
    if (armed.empty()) return;
    spec = armed;
  }
  std::string_view s = spec, suffix;
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    suffix = s.substr(colon + 1);
    s = s.substr(0, colon);
  }
  // Without a colon in the mark the suffix is empty and any detail matches.
  if (s != name || !detail.ends_with(suffix)) return;
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

}  // namespace qm
#endif
