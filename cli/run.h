// The command line.
#pragma once

#include <span>

namespace dtmfgen {

// Runs one command line: args is the whole argument vector, args[0] the
// name the program was invoked by (possibly absent). Prints the usage text
// on standard output when the line fits no command. Returns the exit
// status: 0 for a written file or the usage text, 1 for a failure.
int run(std::span<const char* const> args);

} // namespace dtmfgen
