// The command line, and zapis(): a signal written to its named file.
#pragma once

#include <span>

#include "core/signal.h"

namespace dtmfgen {

// Runs one command line: args is the whole argument vector, args[0] the
// name the program was invoked by (possibly absent). Prints the usage text
// on standard output when the line fits no command. Returns the exit
// status: 0 for a written file or the usage text, 1 for a failure.
int run(std::span<const char* const> args);

// Writes signal x to the file named meno at the rate, on up to t threads
// (the writer, writer/writer.h), by the rules of a safe replace
// (replace/replace.h). Returns 0 when the file was written and closed; 1
// when the count does not fit a file, or the file could not be created,
// written or closed. Throws std::bad_alloc, with no temporary file left.
int zapis(const char* meno, const Signal& x, unsigned t);

} // namespace dtmfgen
