// Text formatting shared by the pages: counts, sizes, relative and clock
// times, and paths shown relative to the home folder. Times are Unix
// milliseconds and are shown in the local zone (TZ as set for the process).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::gui {

// Wall-clock now in Unix milliseconds.
int64_t nowMs();

std::string thousands(int64_t n);
std::string fmtBytes(int64_t n);
std::string joinAnd(const std::vector<std::string>& items);
// now: the clock the text is relative to (tests pin it).
std::string ago(int64_t ms, int64_t now);
inline std::string ago(int64_t ms) { return ago(ms, nowMs()); }
std::string when(int64_t ms, int64_t now);
inline std::string when(int64_t ms) { return when(ms, nowMs()); }
// home: the folder shown as "~"; empty leaves every path as it is.
std::string tildePath(const std::string& p, const std::string& home);
std::string tildePath(const std::string& p);
std::string expandTilde(const std::string& s, const std::string& home);
std::string expandTilde(const std::string& s);

}  // namespace qm::gui
