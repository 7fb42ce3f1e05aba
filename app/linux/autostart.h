// Starting at log-in and running in the background: the autostart entry in
// the user's autostart folder, or inside a Flatpak sandbox the desktop's
// Background portal; and the move of an older edition's entry.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/linux/prefs.h"
#include "platform/base/error.h"

namespace qm::gui {

// The two refusals and the silence, as the switch shows them.
inline constexpr const char* kNotAllowed = "Starting at login was not allowed.";
inline constexpr const char* kNoAnswer = "No answer from the desktop.";
inline constexpr const char* kBackgroundReason = "Keeps your folders in sync while the window is closed.";

// FLATPAK_ID is set.
bool inSandbox();

// <user config dir>/autostart/app.quillmere.Quillmere.desktop
std::string autostartFile();
// The older edition's entry in the same folder.
std::string oldAutostartFile();

// The path as one argument of an Exec line. A path with control characters
// or invalid UTF-8 is refused: a line break would add keys to the entry.
Result<std::string> desktopQuote(const std::string& path);

// The ten lines of the entry that starts exe with --background.
Result<std::string> autostartEntry(const std::string& exe);

// The entry exists and holds neither "Hidden=true" nor
// "X-GNOME-Autostart-enabled=false".
bool entryEnabled(const std::string& text);

// What the "Start at login" switch shows. GUI thread.
bool autostartEnabled(const UiPrefs& prefs);

using AutostartDone = std::function<void(Status)>;

// Turns starting at log-in on or off and saves prefs; done gets the error
// for the switch to show (the switch goes back). Outside a sandbox done runs
// before this returns; inside, when the portal has answered, and the caller
// keeps the switch insensitive until then. parent: the window the portal's
// question belongs to, or null. prefs must outlive the answer. GUI thread.
void setAutostart(UiPrefs& prefs, bool on, AutostartDone done, GtkWindow* parent = nullptr);

// At start-up, outside a sandbox: an older edition's entry is removed and,
// when it was enabled, replaced by ours (a failure is only logged).
void migrateAutostart(UiPrefs& prefs);

// At start-up, inside a sandbox: tells the portal the user's choice without
// waiting for the answer; a failed call is logged as "background portal: …".
void requestBackground(bool autostart, GtkWindow* parent = nullptr);

// The portal request itself, from the GUI thread's loop. wait: done gets the
// desktop's answer (kNotAllowed, kNoAnswer after portalWaitLimit, or none);
// otherwise only a failed call is an error. An answer after the limit is
// ignored.
void portalBackground(bool autostart, bool wait, GtkWindow* parent, AutostartDone done);

// How long portalBackground waits for the desktop; tests shorten it.
extern std::chrono::milliseconds portalWaitLimit;

}  // namespace qm::gui
