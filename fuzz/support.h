// Helpers shared by the fuzz targets.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/log.h"

namespace qm {

// Sends the program's log lines nowhere: a warning per damaged input would
// bury the fuzzer's own output.
inline void quietLogs() {
  static const bool quiet = log::setFile("/dev/null").has_value();
  (void)quiet;
}

// A scratch folder for targets that read files: one per process, on /dev/shm
// when there is one (no disk I/O per input), removed at exit.
inline const std::string& scratchDir(const char* name) {
  // Never destroyed: the removal at exit still needs it.
  static const std::string& dir = *new std::string([name] {
    const char* tmp = getenv("TMPDIR");
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : tmp ? tmp : "/tmp";
    std::string t = base + "/qm-" + name + "-XXXXXX";
    if (!mkdtemp(t.data())) {
      std::perror("scratch folder");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDir(""), ec);
    });
    return t;
  }());
  return dir;
}

}  // namespace qm
