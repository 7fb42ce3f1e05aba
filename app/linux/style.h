// The application's style sheet and icons, from the embedded resources.
#pragma once

namespace qm::gui {

// Once at start-up, only with a default display. Also honours QMP_COLOR
// ("dark", "light"; anything else follows the system).
void loadStyle();

}  // namespace qm::gui
