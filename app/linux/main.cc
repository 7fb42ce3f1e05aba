// Entry: the desktop application, or with --headless (or no display) the
// same core without a window, stopping in order on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/linux/application.h"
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

int runHeadless(std::string data);

bool haveDisplay() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  return (w && *w) || (x && *x);
}

}  // namespace

int main(int argc, char** argv) {
  qm::gui::Options opts;
  if (const char* s = std::getenv("QMP_SERVICE")) opts.service = s;
  bool headless = false;
  std::vector<std::string> rest{argv[0]};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--version") {
      std::puts("quillmere 0.1.0");
      return 0;
    }
    if (a == "--headless") {
      headless = true;
    } else if (a == "--background") {
      opts.background = true;
    } else if (a == "--data" || a == "--service") {
      std::string v = i + 1 < argc ? argv[++i] : "";
      (a == "--data" ? opts.dataDir : opts.service) = v;
    } else if (a.rfind("--data=", 0) == 0) {
      opts.dataDir = a.substr(7);
    } else if (a.rfind("--service=", 0) == 0) {
      opts.service = a.substr(10);
    } else {
      rest.push_back(a);  // the toolkit's own options
    }
  }
  if (opts.dataDir.empty()) opts.dataDir = defaultDataDir();
  if (headless || !haveDisplay()) return runHeadless(opts.dataDir);
  if (auto old = qm::gui::librariesTooOld()) {
    std::fputs(old->c_str(), stderr);
    return 1;
  }
  qm::gui::DesktopApp app(opts);
  return app.run(rest);
}

namespace {

int runHeadless(std::string data) {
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

}  // namespace
