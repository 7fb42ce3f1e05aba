// Crash points: the steps of a multi-step disk change are marked, and a test
// build can arm one mark so the process dies there (SIGKILL, as a power cut
// or kill -9 would), to prove every step leaves a state a restart can mend.
//
// Compiled in only with QM_CRASH_POINTS; otherwise crashPoint costs nothing.
// Armed from the environment variable QM_CRASH_AT ("name" or "name:suffix",
// where suffix must end the detail, e.g. "atomic.rename:config.json") or by
// armCrashPoint in a forked child.
#pragma once

#include <string_view>

namespace qm {

#ifdef QM_CRASH_POINTS
inline constexpr bool kCrashPoints = true;
void crashPoint(std::string_view name, std::string_view detail = {});
void armCrashPoint(std::string_view spec);
#else
inline constexpr bool kCrashPoints = false;
inline void crashPoint(std::string_view, std::string_view = {}) {}
inline void armCrashPoint(std::string_view) {}
#endif

}  // namespace qm
