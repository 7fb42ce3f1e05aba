// What the window asks of the desktop updater: its prompt for a snapshot
// and what the prompt's button does. GUI thread.
#pragma once

#include <string>

#include "core/app/snapshot.h"

namespace qm::gui {

struct UpdateLine {
  std::string title, button;  // either may be empty
};

class Updater {
public:
  virtual ~Updater() = default;
  virtual std::string edition() const = 0;
  virtual UpdateLine line(const Snapshot& s) const = 0;
  virtual void press(const Snapshot& s) = 0;
};

}  // namespace qm::gui
