// How many threads a run uses: decided once per run, by threads(), and
// handed down (parallel.h says why every count writes the same bytes).
#pragma once

namespace dtmfgen {

// The most threads any run uses.
inline constexpr unsigned max_threads = 64;

// The threads this run may use, at least 1, at most most (and
// max_threads): the CPUs of the affinity mask (so that taskset binds it),
// fewer where a cgroup CPU quota allows fewer, or where a cgroup memory
// limit has no room for their stacks. May allocate.
unsigned threads(unsigned most = max_threads);

} // namespace dtmfgen
