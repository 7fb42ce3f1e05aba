// The desktop preferences, "linux-ui.json" in the data directory.
#pragma once

#include <string>

namespace qm::gui {

struct UiPrefs {
  bool autostart = false;
  bool backgroundNoticed = false;
  std::string path;  // where it was loaded from; not written

  // Errors are ignored: the old file stays.
  void save() const;
};

// Missing or unreadable parts stay false.
UiPrefs loadPrefs(const std::string& dataDir);

}  // namespace qm::gui
