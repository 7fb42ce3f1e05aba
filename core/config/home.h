// Small helpers used across the core: the home folder, the platform string,
// folder IDs, and the rules that turn a folder label into a local path.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qm {

// "SNAP_REAL_HOME" when set and non-empty, else the user's home folder.
Result<std::string> HomeDir();

// "QMP_PLATFORM" when set; else "linux-laptop" with a battery,
// "linux-desktop" outside a container, "linux-server" inside one.
std::string platformName();
bool IsMobile();

// 16 lower-case hex digits from the system's secure random source.
std::string randomID();

// path relative to the home folder; empty for the home folder itself, for a
// path outside it, or when the home folder is unknown.
std::string homeRel(const std::string& path);
// Same with an explicit home folder (lexical, no file-system access).
std::string relTo(const std::string& home, const std::string& path);

// Where a joined folder goes by default: home/rel when rel is a safe
// relative path, else home/cleanLabel(label).
std::string defaultJoinPath(const std::string& label, const std::string& rel);

// A folder label made into one safe path component (never empty, "." or "..",
// at most 120 bytes).
std::string cleanLabel(std::string_view label);

// Lexical cleaning: repeated "/" and "." removed, ".." resolved, no trailing
// "/"; "" becomes ".".
std::string cleanPath(std::string_view p);

}  // namespace qm
