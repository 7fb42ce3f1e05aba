// Headless entry until the desktop application lands: opens the data
// directory and logs to it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/file.h"
#include "platform/base/log.h"

int main(int argc, char** argv) {
  std::string data;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--version") {
      std::puts("quillmere 0.1.0");
      return 0;
    }
    if (a == "--data" && i + 1 < argc) data = argv[++i];
  }
  if (data.empty()) {
    const char* home = std::getenv("HOME");
    data = std::string(home ? home : "/tmp") + "/.local/share/quillmere";
  }
  if (auto s = qm::makeDirs(data); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }
  qm::log::info("quillmere starting, data directory {}", data);
  return 0;
}
