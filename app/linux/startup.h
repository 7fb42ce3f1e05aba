// What the program does before and around its application object: the
// command line, the toolkit version check, the log file's rotation, the
// toolkit's log records, and the data directory's lock. No display needed.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace qm::gui {

struct Options {
  bool background = false;
  bool headless = false;
  std::string service;
  std::string dataDir;
  std::string appID = "app.quillmere.Quillmere";  // tests run several in one process
};

// What parseArgs reads from the process environment; tests give their own.
struct ArgEnv {
  std::string qmpData, qmpService, snapUserCommon;
  std::string userDataDir;  // GLib's user data directory
  static ArgEnv fromProcess();
};

struct ParsedArgs {
  enum class Then { Run, Version, Help };
  Then then = Then::Run;
  Options opts;
  std::vector<std::string> rest;  // for the toolkit, the program name first
};

// Reads the options; the default data directory (with the older places
// moved to it) is settled only for Then::Run, so --version and --help touch
// nothing on disk.
ParsedArgs parseArgs(const std::vector<std::string>& args, const ArgEnv& env = ArgEnv::fromProcess());

// "Quillmere 1.0.9.1\n" and the --help text.
std::string versionLine();
std::string helpText();

// Whether GTK and libadwaita are at least what this build needs; else the
// line for standard error.
std::optional<std::string> librariesTooOld();

// Renames path to path + ".old" (over an older one) when it is larger than
// 4 MiB. Errors are ignored.
void rotateLog(const std::string& path);

// The toolkit's log records into the program's log. install() is once per
// process; line() is the text logged for one record, if any.
namespace glibLog {
void install();
bool enabled(GLogLevelFlags level);
std::optional<std::string> line(GLogLevelFlags level, const GLogField* fields, size_t n);
// G_MESSAGES_DEBUG as read at start; tests set it.
void setDebug(const char* gMessagesDebug);
}  // namespace glibLog

// An exclusive lock on the data directory (flock on the directory itself),
// held until destroyed. Stops two processes from sharing one directory even
// where single-instance activation cannot see the other (another session
// bus, or none).
class DirLock {
public:
  static Result<DirLock> take(const std::string& dir);
  DirLock() = default;
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept;
  ~DirLock();

private:
  int fd_ = -1;
};

extern const char* const kAlreadyRunning;  // the refusal's sentence

}  // namespace qm::gui
