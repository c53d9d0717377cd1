// How many threads a run uses: decided once per run, by threads(), and
// handed down (parallel.h says why every count writes the same bytes).
#pragma once

#include <cstddef>

#include "os/threads.h"

namespace dtmfgen {

// The most threads any run uses.
inline constexpr unsigned max_threads = 64;

// The bytes of the writer's two rounds of words of pass 2 (its banks,
// writer/writer.cpp), whatever the thread count and the length: with the
// program itself, what a run keeps in memory beside its threads' stacks.
inline constexpr std::size_t bank_bytes = std::size_t{4} << 20;

// The threads this run may use, at least 1, at most most (and
// max_threads): the CPUs of the affinity mask (so that taskset binds it),
// fewer where a cgroup CPU quota allows fewer, or where a cgroup memory
// limit has no room for their stacks. May allocate.
unsigned threads(unsigned most = max_threads);

// The same for cpus CPUs and the cgroups' limits.
unsigned threads(unsigned most, unsigned cpus, const sys::Limits& limits);

} // namespace dtmfgen
