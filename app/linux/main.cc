// Headless entry until the desktop window lands: opens the core on the data
// directory, starts syncing, and stops in order on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/app/app.h"
#include "platform/base/file.h"
#include "platform/base/log.h"

namespace {

std::string defaultDataDir() {
  if (const char* d = std::getenv("QMP_DATA"); d && *d) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/quillmere";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.local/share/quillmere";
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--version") {
      std::puts("quillmere 0.1.0");
      return 0;
    }
    if (a == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quillmere [--data DIR] [--version]\n");
      return 2;
    }
  }
  if (data.empty()) data = defaultDataDir();
  if (auto s = qm::makeDirs(data); !s) {
    std::fprintf(stderr, "quillmere: %s\n", s.error().what());
    return 1;
  }
  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stopSigs;
  sigemptyset(&stopSigs);
  sigaddset(&stopSigs, SIGINT);
  sigaddset(&stopSigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);

  if (auto s = qm::log::setFile(qm::joinPath(data, "quillmere.log")); !s)
    std::fprintf(stderr, "quillmere: logging to standard error: %s\n", s.error().what());
  auto app = qm::OpenApp(data, {});
  if (!app) {
    std::fprintf(stderr, "quillmere: %s\n", app.error().what());
    return 1;
  }
  if (auto s = (*app)->Start(); !s) {
    std::fprintf(stderr, "quillmere: the core did not start: %s\n", s.error().what());
    return 1;
  }
  auto& eng = (*app)->engine();
  size_t nfolders = eng.folderCount();
  std::printf("Quillmere is running: device %s, data in %s, %zu folder(s), LAN port %d.\n",
              (*app)->identity().ID.c_str(), data.c_str(), nfolders,
              eng.lan() ? eng.lan()->port() : -1);
  std::printf("Log: %s. Press Ctrl+C to stop.\n", qm::joinPath(data, "quillmere.log").c_str());
  // A damaged file of ours set aside at start: the user must hear of it, not
  // only the log.
  for (const auto& n : (*app)->Notices()) std::printf("%s\n", n.c_str());
  std::fflush(stdout);
  qm::log::info("quillmere started, device {}", (*app)->identity().ID);
  int sig = 0;
  sigwait(&stopSigs, &sig);
  qm::log::info("stopping on signal {}", sig);
  (*app)->Stop();
  std::puts("Stopped.");
  return 0;
}
