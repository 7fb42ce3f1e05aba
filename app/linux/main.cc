// Entry: the desktop application, or with --headless (or no display) the
// same start-up and shutdown around the core alone.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/linux/application.h"
#include "app/linux/cli.h"
#include "app/linux/startup.h"

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // A terminal command for the running program: no toolkit needed.
  if (qm::gui::isCliCommand(args)) return qm::gui::runCli(args, qm::gui::ArgEnv::fromProcess(), stdin, stdout, stderr);
  if (auto old = qm::gui::librariesTooOld()) {
    std::fputs(old->c_str(), stderr);
    return 1;
  }
  qm::gui::glibLog::setDebug(std::getenv("G_MESSAGES_DEBUG"));
  auto parsed = qm::gui::parseArgs(args);
  switch (parsed.then) {
    case qm::gui::ParsedArgs::Then::Version:
      std::fputs(qm::gui::versionLine().c_str(), stdout);
      return 0;
    case qm::gui::ParsedArgs::Then::Help:
      std::fputs(qm::gui::helpText().c_str(), stdout);
      return 0;
    case qm::gui::ParsedArgs::Then::Run:
      break;
  }
  auto& opts = parsed.opts;
  std::string wayland = envOr("WAYLAND_DISPLAY"), x11 = envOr("DISPLAY");
  if (!opts.headless && wayland.empty() && x11.empty()) {
    std::fputs("Quillmere: no display (neither WAYLAND_DISPLAY nor DISPLAY is set); syncing without a window.\n",
               stderr);
    opts.headless = true;
  }
  g_set_prgname("app.quillmere.Quillmere");  // the windows' class, from the first one on
  if (!opts.headless && !gtk_init_check()) {
    std::fprintf(stderr, "Quillmere cannot open the display %s. Run it with --headless to sync without a window.\n",
                 (wayland.empty() ? x11 : wayland).c_str());
    return 1;
  }
  qm::gui::DesktopApp app(opts);
  return app.run(parsed.rest);
}
