#include "synth/parallel.h"

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace dtmfgen {

namespace {

// The CPUs a quota of quota microseconds per period allows, rounded up;
// 0 for no quota.
unsigned cpus_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0)
        return 0;
    const long long cpus = (quota + period - 1) / period;
    return cpus < max_threads ? static_cast<unsigned>(cpus) : max_threads;
}

// The quota set for the cgroup at dir: cpu.max ("max 100000" or "150000
// 100000") under cgroup v2, cpu.cfs_quota_us and cpu.cfs_period_us (-1 for
// none) under v1.
unsigned quota_at(const std::string& dir) {
    std::ifstream v2(dir + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (v2 >> quota >> period)
        return quota == "max" ? 0 : cpus_of(std::atoll(quota.c_str()), period);
    std::ifstream q(dir + "/cpu.cfs_quota_us");
    std::ifstream p(dir + "/cpu.cfs_period_us");
    long long us = -1;
    return q >> us && p >> period ? cpus_of(us, period) : 0;
}

// The CPUs the cgroup quotas allow this process, rounded up; 0 where none
// is set (or none can be read). The quota of every cgroup from the
// process's own up to the root of the hierarchy binds, so the smallest
// counts. /proc/self/cgroup names the process's cgroup in each hierarchy:
// "0::/path" under v2, "N:cpu,cpuacct:/path" for v1's cpu controller,
// mounted at /sys/fs/cgroup/cpu,cpuacct (or /sys/fs/cgroup/cpu).
unsigned quota_cpus() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    unsigned best = 0;
    while (std::getline(self, line)) {
        const auto c1 = line.find(':');
        const auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string path = line.substr(c2 + 1);
        std::string mount;
        if (controllers.empty()) {
            mount = "/sys/fs/cgroup";
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            mount = "/sys/fs/cgroup/" + controllers;
            if (!std::ifstream(mount + "/cpu.cfs_period_us"))
                mount = "/sys/fs/cgroup/cpu";
        } else {
            continue;
        }
        if (path.empty() || path[0] != '/')
            continue;
        for (;;) {
            const unsigned q = quota_at(mount + (path == "/" ? "" : path));
            if (q != 0 && (best == 0 || q < best))
                best = q;
            if (path == "/")
                break;
            const auto slash = path.rfind('/');
            path.resize(slash == 0 ? 1 : slash);
        }
    }
    return best;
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
