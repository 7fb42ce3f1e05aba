// The About dialog and its licences dialog. GUI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "app/linux/updater.h"
#include "core/app/snapshot.h"

namespace qm::gui {

struct AboutHost {
  GtkWindow* parent = nullptr;  // the main window, when there is one
  std::function<Snapshot()> snapshot;  // the current one; none without a core
  Updater* updater = nullptr;  // no update line without one
};

struct About {
  GtkWidget* dialog = nullptr;
  GtkWidget* box = nullptr;     // class "about"
  GtkWidget* update = nullptr;  // the update line, when shown
  GtkWidget* links = nullptr;   // Help · Support · Privacy · Licences
};

// Builds and presents the dialog; the pointers stay valid while it is open.
About showAbout(const AboutHost& host);

// The licences dialog over parent (the About dialog); returns it.
GtkWidget* showLicences(GtkWidget* parent);

// The built-in licences text.
std::string licencesText();

// The support page with "app=quillmere".
std::string supportUrl();

}  // namespace qm::gui
