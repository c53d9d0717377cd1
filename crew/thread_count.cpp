#include "crew/thread_count.h"

#include <algorithm>

namespace dtmfgen {

namespace {

// What a run keeps in memory beside its threads' stacks, as far as the
// writer goes (its banks, and 8 MiB for the program itself), and what
// each further thread touches of its stack, with a margin.
constexpr long long run_memory = static_cast<long long>(bank_bytes) + (8LL << 20);
constexpr long long thread_memory = 256LL << 10;

} // namespace

unsigned threads(unsigned most) {
    const unsigned cpus = sys::cpus();
    // The cgroups are read only where they could leave fewer than the CPUs.
    return std::min(cpus, most) > 1 ? threads(most, cpus, sys::cgroup_limits()) : 1;
}

unsigned threads(unsigned most, unsigned cpus, const sys::Limits& limits) {
    most = most < 1 ? 1 : most > max_threads ? max_threads : most;
    unsigned n = std::min(cpus, most);
    if (limits.cpus != 0 && limits.cpus < n)
        n = limits.cpus;
    const long long room = limits.room;
    if (room >= 0) {
        const long long more = room > run_memory ? (room - run_memory) / thread_memory : 0;
        n = static_cast<long long>(n) > more + 1 ? static_cast<unsigned>(more + 1) : n;
    }
    return n < 1 ? 1 : n > max_threads ? max_threads : n;
}

} // namespace dtmfgen
