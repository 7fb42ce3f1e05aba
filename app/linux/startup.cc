/*
 * Turns the command line and environment into Options, settles the data directory, checks the
 * toolkit versions, rotates the log, forwards GLib's log records and locks the directory.
 * parseArgs seeds the options from ArgEnv, lets arguments replace them, and collects what it does
 * not know in rest. For logging, writer() passes a record to line(), which filters and formats it
 * using the words that setDebug() stored, so setDebug() has to run before the records it should
 * affect. DirLock holds the lock through an open descriptor and can hand it to another object by a
 * move.
 */
#include "app/linux/startup.h"

#include <adwaita.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "app/linux/version.h"
#include "core/app/datadir.h"
#include "platform/base/file.h"
#include "platform/base/log.h"

namespace qm::gui {

const char* const kAlreadyRunning = "Quillmere is already running with this data directory.";

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "--name VALUE" / "--name=VALUE"; a two-word form standing last takes "".
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& out) {
  const std::string& a = args[i];
  if (a == name) {
    out = i + 1 < args.size() ? args[++i] : "";
    return true;
  }
  // For the name "--data", "--data=/x" gives "/x" and "--data=" gives "", while "--database" fails
  // on the character after the name. The size test comes first so that this character exists.
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    out = a.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

ArgEnv ArgEnv::fromProcess() {
  ArgEnv e;
  e.qmpData = envOr("QMP_DATA");
  e.qmpService = envOr("QMP_SERVICE");
  e.snapUserCommon = envOr("SNAP_USER_COMMON");
  e.userDataDir = g_get_user_data_dir();
  return e;
}

ParsedArgs parseArgs(const std::vector<std::string>& args, const ArgEnv& env) {
  ParsedArgs p;
  // Environment values go in first, so an option found later overwrites them.
  p.opts.service = env.qmpService;
  p.opts.dataDir = env.qmpData;
  p.rest.push_back(args.empty() ? std::string("quillmere") : args[0]);
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--version") {
      p.then = ParsedArgs::Then::Version;
      return p;
    }
    if (a == "--help" || a == "-h") {
      p.then = ParsedArgs::Then::Help;
      return p;
    }
    if (a == "--background") {
      p.opts.background = true;
    } else if (a == "--headless") {
      // takeValue moves i past a separate value, so the loop does not see that value as an
      // argument; the second call runs only if the first did not match.
      p.opts.headless = true;
    } else if (!takeValue(args, i, "--service", p.opts.service) && !takeValue(args, i, "--data", p.opts.dataDir)) {
      p.rest.push_back(a);
    }
  }
  // An empty value given by option also lands here: with QMP_DATA=/x, "--data=" clears the
  // directory and the default is used, not /x.
  if (p.opts.dataDir.empty()) {
    // An older edition's directory moves to the new name, and under a snap
    // to the snap's own place; a directory given by name is used as it is.
    const std::string& base = env.userDataDir;
    // The result of the first move is the source of the second, so under a snap both steps run in
    // turn.
    p.opts.dataDir = MoveDataDir(joinPath(base, "quillmereplus"), joinPath(base, "quillmere"));
    if (!env.snapUserCommon.empty())
      p.opts.dataDir = MoveDataDir(p.opts.dataDir, joinPath(env.snapUserCommon, "quillmere"));
  }
  return p;
}

std::string versionLine() { return std::string("Quillmere ") + QM_VERSION + "\n"; }

std::string helpText() {
  return "Usage: quillmere [OPTION...]\n"
         "Keeps the folders you choose the same on all your computers.\n"
         "\n"
         "Options:\n"
         "  --data DIR        keep the program's files in DIR\n"
         "                    (default: quillmere in the user data directory)\n"
         "  --service URL     the mesh and account service to use\n"
         "  --background      start without a window, as at log-in\n"
         "  --headless        sync without a window or display, until stopped\n"
         "                    (also chosen when no display is set)\n"
         "  --version         print the version and exit\n"
         "  --help            print this help and exit\n"
         "\n"
         "Environment:\n"
         "  QMP_DATA          the data directory, when --data is not given\n"
         "  QMP_SERVICE       the service address, when --service is not given\n"
         "  QMP_DEBUG=1       write debugging lines into the log\n";
}

std::optional<std::string> librariesTooOld() {
  std::vector<std::string> notes;
  // gtk_check_version tests the library loaded at run time and returns null when it is new enough.
  if (gtk_check_version(4, 8, 0) != nullptr)
    notes.push_back("GTK " + std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) +
                    "." + std::to_string(gtk_get_micro_version()));
  // Versions 1.1 and below fail; 1.2 and 2.0 pass, since the minor number counts only for major 1.
  if (adw_get_major_version() == 0 || (adw_get_major_version() == 1 && adw_get_minor_version() < 2))
    notes.push_back("libadwaita " + std::to_string(adw_get_major_version()) + "." +
                    std::to_string(adw_get_minor_version()) + "." + std::to_string(adw_get_micro_version()));
  if (notes.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < notes.size(); i++) joined += (i ? " and " : "") + notes[i];
  return "Quillmere needs GTK 4.8 and libadwaita 1.2 or newer; this system has " + joined + ".\n";
}

void rotateLog(const std::string& path) {
  struct stat st;
  // A missing file fails stat and is left; so is one of exactly 4194304 bytes.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 4 * 1024 * 1024) return;
  std::string old = path + ".old";
  ::unlink(old.c_str());
  ::rename(path.c_str(), old.c_str());
}

namespace glibLog {
namespace {

// G_MESSAGES_DEBUG, read once; null when unset or empty.
std::atomic<bool> debugSet{false};
// Never destroyed, so records logged while static objects are torn down at exit can still read it.
std::string& debugWords = *new std::string;

// Matches whole words: "GLib,Gtk Adw" contains "Gtk" but not "Gt".
bool hasWord(const std::string& words, std::string_view w) {
  std::istringstream in(words);
  for (std::string t; in >> t;) {
    // GLib separates the domains with spaces or commas.
    std::istringstream parts(t);
    for (std::string p; std::getline(parts, p, ',');)
      if (p == w) return true;
  }
  return false;
}

std::string_view fieldText(const GLogField& f) {
  if (!f.value) return {};
  const char* s = static_cast<const char*>(f.value);
  // GLib gives length -1 for a nul-terminated value; otherwise the bytes need no terminator.
  return f.length < 0 ? std::string_view(s) : std::string_view(s, static_cast<size_t>(f.length));
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if (auto l = line(level, fields, n)) log::write(*l);
  // A fatal record ends the process in GLib itself once this returns.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void setDebug(const char* v) {
  debugWords = v ? v : "";
  debugSet = !debugWords.empty();
}

bool enabled(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) return true;
  return debugSet.load();
}

std::optional<std::string> line(GLogLevelFlags level, const GLogField* fields, size_t n) {
  const char* name = "DEBUG";
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    name = "ERROR";
  else if (level & G_LOG_LEVEL_WARNING)
    name = "WARN";
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    name = "INFO";
  if (!enabled(level)) return std::nullopt;
  std::string_view message, domain, func;
  bool hasDomain = false, hasFunc = false;
  for (size_t i = 0; i < n; i++) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = fieldText(fields[i]);
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = fieldText(fields[i]);
      hasDomain = true;
    }
    if (std::strcmp(fields[i].key, "CODE_FUNC") == 0) {
      func = fieldText(fields[i]);
      hasFunc = true;
    }
  }
  // The domain filter applies to DEBUG alone: with the words "Gtk", a GLib INFO record is still
  // logged and a GLib DEBUG one is dropped. A DEBUG record without a domain passes.
  if (std::string_view(name) == "DEBUG" && hasDomain && !hasWord(debugWords, "all") && !hasWord(debugWords, domain))
    return std::nullopt;
  // The domain before the function, whichever order the record has them in.
  std::string out = std::string(name) + " " + std::string(message);
  if (hasDomain) out += " glib_domain=" + std::string(domain);
  if (hasFunc) out += " code_func=" + std::string(func);
  return out;
}

void install() {
  static bool done = false;  // GLib takes a writer once per process
  if (done) return;
  done = true;
  g_log_set_writer_func(writer, nullptr, nullptr);
}

}  // namespace glibLog

Result<DirLock> DirLock::take(const std::string& dir) {
  DirLock l;
  // O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy would hold the
  // lock after this process ended.
  l.fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (l.fd_ < 0) return fail(errnoError("open " + dir));
  // LOCK_NB makes a held lock fail at once instead of waiting. On an error return the destructor
  // of l closes the descriptor.
  if (::flock(l.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(kAlreadyRunning);
    return fail(errnoError("lock " + dir));
  }
  return l;
}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    // Closing releases the lock held so far before the other one is taken over; setting o.fd_ to
    // -1 stops its destructor from closing it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qm::gui
