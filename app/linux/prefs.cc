/*
 * Reads the preferences from JSON and writes them back to the same path.
 */
#include "app/linux/prefs.h"

#include "platform/base/file.h"
#include "platform/base/json.h"

namespace qm::gui {

UiPrefs loadPrefs(const std::string& dataDir) {
  UiPrefs p;
  p.path = joinPath(dataDir, "linux-ui.json");
  auto text = readFile(p.path);
  if (!text) return p;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return p;
  // A value of another type is ignored: 1 or "true" leaves the flag false.
  if (auto it = j->find("autostart"); it != j->end() && it->is_boolean()) p.autostart = it->get<bool>();
  if (auto it = j->find("background_noticed"); it != j->end() && it->is_boolean())
    p.backgroundNoticed = it->get<bool>();
  return p;
}

void UiPrefs::save() const {
  // A default-built UiPrefs has no path, so nothing is written.
  if (path.empty()) return;
  OJson j;
  j["autostart"] = autostart;
  j["background_noticed"] = backgroundNoticed;
  (void)writeFileAtomic(path, j.dump(2) + "\n");
}

}  // namespace qm::gui
