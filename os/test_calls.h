// For tests: the table of the system's calls that the layer makes
// (os/calls.h), by the system's own name for each, on every build.
#pragma once

#include <span>
#include <string_view>

namespace dtmfgen::sys {

// The nth call named name from now on (1 the next; 0 every one) fails with
// error (an errno value; on Windows a system error code, which the C
// library's calls report as their errno). False where the table has no
// call of that name.
bool fail_call(std::string_view name, int error, unsigned long nth = 1);

// The calls named name made since the start, or since reset_calls(),
// which also takes back every fault asked for.
unsigned long calls_made(std::string_view name);
void reset_calls();

// The names in the table.
std::span<const std::string_view> call_names();

} // namespace dtmfgen::sys
