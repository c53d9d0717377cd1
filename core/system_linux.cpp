// The system's answers on Linux: the affinity mask, and the cgroups (v1
// and v2) of /proc/self/cgroup under /sys/fs/cgroup.
#include <sched.h>
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/system.h"

namespace dtmfgen::sys {

namespace {

// More CPUs than any count the program uses.
constexpr long long most = 1 << 16;

// The CPUs a quota of quota microseconds per period allows, rounded up;
// 0 for no quota.
unsigned cpus_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0)
        return 0;
    const long long cpus = (quota + period - 1) / period;
    return cpus < most ? static_cast<unsigned>(cpus) : most;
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

// Calls at(dir) for the folder of every cgroup from the process's own up
// to the root of its hierarchy, for the controller v1 of cgroup v1 (and
// for the one hierarchy of v2). /proc/self/cgroup names the process's
// cgroup in each hierarchy: "0::/path" under v2, "N:cpu,cpuacct:/path"
// under v1, mounted at /sys/fs/cgroup/cpu,cpuacct (or /sys/fs/cgroup/cpu).
template <class At> void each_cgroup(const std::string& v1, const At& at) {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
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
            if (!std::ifstream(mount + "/cgroup.controllers"))
                mount = "/sys/fs/cgroup/unified";
        } else if (("," + controllers + ",").find("," + v1 + ",") != std::string::npos) {
            mount = "/sys/fs/cgroup/" + controllers;
            if (!std::ifstream(mount + "/cgroup.procs"))
                mount = "/sys/fs/cgroup/" + v1;
        } else {
            continue;
        }
        if (path.empty() || path[0] != '/')
            continue;
        for (;;) {
            at(mount + (path == "/" ? "" : path));
            if (path == "/")
                break;
            const auto slash = path.rfind('/');
            path.resize(slash == 0 ? 1 : slash);
        }
    }
}

} // namespace

// Every cgroup's quota binds, so the smallest counts.
unsigned quota_cpus() {
    unsigned best = 0;
    each_cgroup("cpu", [&](const std::string& dir) {
        const unsigned q = quota_at(dir);
        if (q != 0 && (best == 0 || q < best))
            best = q;
    });
    return best;
}

namespace {

// The first number in the file at path, or -1 (none, or "max").
long long number_in(const std::string& path) {
    std::ifstream in(path);
    long long v = -1;
    return in >> v ? v : -1;
}

} // namespace

// The least of limit less usage over every cgroup up to the root
// (memory.max and memory.current under v2, memory.limit_in_bytes and
// memory.usage_in_bytes under v1).
long long memory_room() {
    long long room = -1;
    each_cgroup("memory", [&](const std::string& dir) {
        long long limit = number_in(dir + "/memory.max");
        long long usage = number_in(dir + "/memory.current");
        if (limit < 0) {
            limit = number_in(dir + "/memory.limit_in_bytes");
            usage = number_in(dir + "/memory.usage_in_bytes");
        }
        // v1 says "no limit" with a number near 2^63.
        if (limit < 0 || usage < 0 || limit >= (1LL << 62))
            return;
        const long long left = limit > usage ? limit - usage : 0;
        if (room < 0 || left < room)
            room = left;
    });
    return room;
}

unsigned cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // More CPUs than a cpu_set_t describes.
    const unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1 : n;
}

int stack_flags() { return MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK; }

} // namespace dtmfgen::sys
