// The process-wide logger.
//
// Lines begin with the local time "YYYY/MM/DD HH:MM:SS.micro ". Debug lines
// are written only when QMP_DEBUG is "1" and begin with "debug: ". Output goes
// to standard error until setFile() names a file. Thread safe.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qm::log {

// Appends to path (created 0600). Returns an error and keeps the old output
// when the file cannot be opened.
Status setFile(const std::string& path);
void setStderr();
// Whether debug lines are written (QMP_DEBUG=1, read once; tests may force it).
bool debugEnabled();
void setDebug(bool on);

void write(std::string_view line);
// The prefix for the current moment, exposed for tests.
std::string timePrefix();

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  write(fmt::format(f, std::forward<A>(a)...));
}
// Something went wrong that the user should hear of: "warning: ...".
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) {
  write("warning: " + fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  if (debugEnabled()) write("debug: " + fmt::format(f, std::forward<A>(a)...));
}

}  // namespace qm::log
