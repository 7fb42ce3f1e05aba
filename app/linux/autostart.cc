/*
 * Switches starting at log-in on and off by one of two routes, picked by inSandbox(). Outside a
 * sandbox the entry file in the autostart folder is both the setting and what is read back; inside
 * one the request goes through portalBackground and the last accepted choice is kept in prefs.
 * setAutostart saves prefs only after its route has succeeded, so a failed switch leaves the
 * stored choice as it was. A portal request is answered later: the answer and a timer share one
 * PortalCall, and the first to call finish() decides the outcome.
 */
#include "app/linux/autostart.h"

#include <libportal-gtk4/portal-gtk4.h>
#include <libportal/portal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/base/file.h"
#include "platform/base/log.h"

namespace qm::gui {

std::chrono::milliseconds portalWaitLimit = std::chrono::seconds(120);

// Only the presence of the variable counts; one set to an empty string still means a sandbox.
bool inSandbox() { return std::getenv("FLATPAK_ID") != nullptr; }

namespace {

std::string autostartDir() { return joinPath(g_get_user_config_dir(), "autostart"); }

// The running executable with its links resolved, else as the kernel names it.
Result<std::string> executable() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is held back for the one added
  // below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::unexpected(errnoError("executable path"));
  buf[n] = 0;
  char real[PATH_MAX];
  if (realpath(buf, real)) return std::string(real);
  return std::string(buf);
}

Status writeEntry() {
  auto exe = executable();
  if (!exe) return std::unexpected(exe.error());
  auto text = autostartEntry(*exe);
  if (!text) return std::unexpected(text.error());
  std::string dir = autostartDir();
  struct stat st;
  // A folder that already exists keeps its mode; only one made here is set to 0755.
  if (stat(dir.c_str(), &st) != 0) {
    if (auto s = makeDirs(dir, 0755); !s) return s;
    chmod(dir.c_str(), 0755);  // whatever the umask
  }
  std::string path = autostartFile();
  if (auto s = writeFileAtomic(path, *text, 0644); !s) return s;
  if (chmod(path.c_str(), 0644) != 0) return std::unexpected(errnoError("autostart entry"));
  return ok();
}

Status removeEntry() {
  // An entry that is already gone counts as success, so switching off twice is no error.
  if (unlink(autostartFile().c_str()) != 0 && errno != ENOENT) return std::unexpected(errnoError("autostart entry"));
  return ok();
}

// The parameter is unsigned so that the bytes of accented letters, 0x80 and up, are not taken as
// negative numbers below 0x20 and refused.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string autostartFile() { return joinPath(autostartDir(), "app.quillmere.Quillmere.desktop"); }
std::string oldAutostartFile() { return joinPath(autostartDir(), "app.quillmere.QuillmerePlus.desktop"); }

// The value is unescaped twice when the entry is read, first as a string of the file and then as a
// quoted Exec argument, so the escapes here are written for both rounds.
Result<std::string> desktopQuote(const std::string& path) {
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
    return std::unexpected(Error("program path is not valid UTF-8", ErrorKind::InvalidInput));
  for (unsigned char c : path)
    if (isControl(c))
      return std::unexpected(Error("program path holds a control character", ErrorKind::InvalidInput));
  static const char* special = " \t\"'\\$`;&|<>()*?#~=%";
  // A path such as /usr/bin/quillmere holds none of these and goes in without quotes.
  if (path.find_first_of(special) == std::string::npos) return path;
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      // Four backslashes in the file become two after the first round and one after the second.
      case '\\': out += "\\\\\\\\"; break;
      case '"':
      case '`':
      case '$':
        // Two backslashes go before the character: /opt/a$b is written as "/opt/a\\$b", read as \$
        // after the first round and as a plain $ after the second.
        out += "\\\\";
        out += c;
        break;
      // A single % would start a field code such as %f; doubled, it stands for itself.
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

Result<std::string> autostartEntry(const std::string& exe) {
  auto q = desktopQuote(exe);
  if (!q) return std::unexpected(q.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmere\n"
         "Comment=Keeps chosen folders the same on your computers\n"
         "Exec=" + *q + " --background\n"
         "Icon=app.quillmere.Quillmere\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool entryEnabled(const std::string& text) {
  return text.find("Hidden=true") == std::string::npos &&
         text.find("X-GNOME-Autostart-enabled=false") == std::string::npos;
}

// Inside a sandbox the answer is the choice last saved by setAutostart. Outside, the file decides
// whatever prefs say, so an entry deleted or disabled by another program shows as off.
bool autostartEnabled(const UiPrefs& prefs) {
  if (inSandbox()) return prefs.autostart;
  auto text = readFile(autostartFile());
  return text && entryEnabled(*text);
}

void setAutostart(UiPrefs& prefs, bool on, AutostartDone done, GtkWindow* parent) {
  if (inSandbox()) {
    // The callback holds prefs by reference until the portal answers or the timer fires.
    portalBackground(on, true, parent, [&prefs, on, done = std::move(done)](Status s) {
      if (s) {
        prefs.autostart = on;
        prefs.save();
      }
      if (done) done(std::move(s));
    });
    return;
  }
  Status s = on ? writeEntry() : removeEntry();
  if (s) {
    prefs.autostart = on;
    prefs.save();
  }
  if (done) done(std::move(s));
}

void migrateAutostart(UiPrefs& prefs) {
  if (inSandbox()) return;
  std::string old = oldAutostartFile();
  auto text = readFile(old);
  if (!text) return;
  // The state is taken from the text read before the unlink. An entry the user had disabled is
  // removed without a replacement, so the move does not turn starting at log-in back on.
  bool enabled = entryEnabled(*text);
  unlink(old.c_str());
  if (!enabled) return;
  setAutostart(prefs, true, [](Status s) {
    if (!s) log::info("autostart: {}", s.error().what());
  });
}

void requestBackground(bool autostart, GtkWindow* parent) {
  if (!inSandbox()) return;
  // With wait false a refusal ends as success and no timer is set; prefs are not touched.
  portalBackground(autostart, false, parent, [](Status s) {
    if (!s) log::info("background portal: {}", s.error().what());
  });
}

namespace {

struct PortalCall {
  bool autostart, wait;
  AutostartDone done;
  bool finished = false;
  guint timer = 0;

  void finish(Status s) {
    // A late second caller stops here, so done runs at most once. The flag is set before done is
    // called, which also covers a call made from within done.
    if (finished) return;
    finished = true;
    // Removing the source also frees the timer's share of this object; the caller's own share has
    // to keep it alive until done has returned.
    if (timer) g_source_remove(timer);
    timer = 0;
    if (done) done(std::move(s));
  }
};

XdpPortal* sharedPortal() {
  // Made on first use and kept for the life of the process. portalBackground must have found a
  // session bus before the first call.
  static XdpPortal* portal = xdp_portal_new();
  return portal;
}

}  // namespace

// Without a session bus done gets a Conn error before this returns; otherwise it runs later, from
// the main loop.
void portalBackground(bool autostart, bool wait, GtkWindow* parent, AutostartDone done) {
  GError* err = nullptr;
  // libportal takes the bus without checking for it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    Error e(err ? err->message : "no session bus", ErrorKind::Conn);
    g_clear_error(&err);
    if (done) done(std::unexpected(e));
    return;
  }
  g_object_unref(bus);

  // Shared by the answer and the timer: whichever comes first decides.
  auto* call = new std::shared_ptr<PortalCall>(new PortalCall{autostart, wait, std::move(done)});
  if (wait) {
    // libportal 0.6 never reports a cancelled request, and cancelling
    // before the portal's method reply makes it touch its freed record:
    // the request is left to answer into nothing instead.
    auto* forTimer = new std::shared_ptr<PortalCall>(*call);
    (*call)->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(portalWaitLimit.count()),
        +[](gpointer p) -> gboolean {
          auto& c = *static_cast<std::shared_ptr<PortalCall>*>(p);
          // The source is running and ends by its return value, so the id is cleared first to keep
          // finish() from removing it as well.
          c->timer = 0;
          c->finish(std::unexpected(Error(kNoAnswer, ErrorKind::Timeout)));
          return G_SOURCE_REMOVE;
        },
        forTimer, +[](gpointer p) { delete static_cast<std::shared_ptr<PortalCall>*>(p); });
  }

  // The array has no free function, so the string literals put in it are never freed.
  GPtrArray* cmd = g_ptr_array_new();
  g_ptr_array_add(cmd, const_cast<char*>("quillmere"));
  g_ptr_array_add(cmd, const_cast<char*>("--background"));
  XdpParent* xp = parent ? xdp_parent_new_gtk(parent) : nullptr;
  xdp_portal_request_background(
      sharedPortal(), xp, const_cast<char*>(kBackgroundReason), cmd,
      autostart ? XDP_BACKGROUND_FLAG_AUTOSTART : XDP_BACKGROUND_FLAG_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        // Takes over the share made for this callback and drops it on leaving, also when the timer
        // has already decided.
        std::unique_ptr<std::shared_ptr<PortalCall>> holder(static_cast<std::shared_ptr<PortalCall>*>(p));
        PortalCall& c = **holder;
        GError* e = nullptr;
        gboolean granted = xdp_portal_request_background_finish(XDP_PORTAL(src), res, &e);
        Status s;
        // libportal turns a response other than 0 into these two.
        bool refused = e && e->domain == G_IO_ERROR &&
                       (e->code == G_IO_ERROR_CANCELLED ||
                        (e->code == G_IO_ERROR_FAILED && std::strcmp(e->message, "Background request failed") == 0));
        // Errors other than a refusal are passed on even when wait is false. A missing grant
        // counts only when autostart was asked for: switching off with granted false is still a
        // success.
        if (e && !refused) {
          s = std::unexpected(Error(e->message));
        } else if (c.wait && (refused || (c.autostart && !granted))) {
          // It reports the "autostart" grant when that was asked and the
          // "background" one otherwise; only the first is this switch's.
          s = std::unexpected(Error(kNotAllowed, ErrorKind::PermissionDenied));
        }
        g_clear_error(&e);
        c.finish(std::move(s));
      },
      call);
  g_ptr_array_unref(cmd);
  if (xp) xdp_parent_free(xp);
}

}  // namespace qm::gui
