#include "synth/parallel.h"

#include <sched.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace dtmfgen {

namespace {

// The CPUs a cgroup v2 quota allows this process, rounded up; 0 where no
// quota is set (or none can be read). The quota of every cgroup from the
// process's own up to the root binds, so the smallest counts.
unsigned quota_cpus() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(self, line))
        if (line.starts_with("0::"))
            path = line.substr(3);
    if (path.empty() || path[0] != '/')
        return 0;
    unsigned best = 0;
    for (;;) {
        std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        std::uint64_t period = 0;
        if (max >> quota >> period && quota != "max" && period > 0) {
            std::uint64_t q = 0;
            try {
                q = std::stoull(quota);
            } catch (const std::exception&) {
                q = 0;
            }
            const std::uint64_t cpus = q == 0 ? 1 : (q + period - 1) / period;
            if (best == 0 || cpus < best)
                best = cpus < max_threads ? static_cast<unsigned>(cpus) : max_threads;
        }
        if (path == "/")
            return best;
        const auto slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
    }
}

} // namespace

unsigned threads() {
    unsigned n = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = static_cast<unsigned>(CPU_COUNT(&set));
    else // more CPUs than a cpu_set_t describes
        n = std::thread::hardware_concurrency();
    const unsigned q = quota_cpus();
    if (q != 0 && q < n)
        n = q;
    return n < 1 ? 1 : n > max_threads ? max_threads : n;
}

} // namespace dtmfgen
