// The system's answers on macOS and the BSDs: the CPUs online, and no
// cgroups.
#include <sys/mman.h>
#include <unistd.h>

#include "core/system.h"

namespace dtmfgen::sys {

unsigned cpus() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > 1 << 16 ? 1U << 16 : static_cast<unsigned>(n);
}

unsigned quota_cpus() { return 0; }

long long memory_room() { return -1; }

int stack_flags() {
#ifdef MAP_STACK
    return MAP_PRIVATE | MAP_ANON | MAP_STACK;
#else // macOS: a stack is memory like any other
    return MAP_PRIVATE | MAP_ANON;
#endif
}

} // namespace dtmfgen::sys
