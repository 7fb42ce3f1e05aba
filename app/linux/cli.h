// `quillmere <command>`: drives the program running with a data directory
// through its control socket (core/app/control.h). Exit status 0 on
// success, 1 with the error on standard error, 2 for a usage mistake.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/linux/startup.h"

namespace qm::gui {

// Whether args (the program name first) start with a terminal command.
bool isCliCommand(const std::vector<std::string>& args);

// Runs it. in: where a code or password is read (not echoed when a
// terminal).
int runCli(const std::vector<std::string>& args, const ArgEnv& env, FILE* in, FILE* out, FILE* err);

}  // namespace qm::gui
