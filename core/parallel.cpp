#include "core/parallel.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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

// The CPUs the cgroup quotas allow this process, rounded up; 0 where none
// is set (or none can be read). Every cgroup's quota binds, so the
// smallest counts.
unsigned quota_cpus() {
    unsigned best = 0;
    each_cgroup("cpu", [&](const std::string& dir) {
        const unsigned q = quota_at(dir);
        if (q != 0 && (best == 0 || q < best))
            best = q;
    });
    return best;
}

// The first number in the file at path, or -1 (none, or "max").
long long number_in(const std::string& path) {
    std::ifstream in(path);
    long long v = -1;
    return in >> v ? v : -1;
}

// The bytes a memory cgroup of this process may still take: the least of
// limit less usage over every cgroup up to the root (memory.max and
// memory.current under v2, memory.limit_in_bytes and memory.usage_in_bytes
// under v1); -1 where no limit is set.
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

// What a run keeps in memory beside its threads' stacks, as far as the
// writer goes (two rounds of words, 4 MiB, and the program itself), and
// what each further thread touches of its stack, with a margin.
constexpr long long run_memory = 12LL << 20;
constexpr long long thread_memory = 256LL << 10;

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// size, at least what the C library needs, in whole pages.
std::size_t stack_size(std::size_t size) {
    const std::size_t page = page_size();
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    return (std::max(size, least) + page - 1) / page * page;
}

} // namespace

bool start_worker(Worker& w, void* (*body)(void*), void* arg, std::size_t wanted) {
    const std::size_t page = page_size();
    const std::size_t size = stack_size(wanted);
    // The stack, with a guard page below it; ours, so that no cache of
    // the C library's keeps it once the thread is joined.
    void* const map = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return false;
    pthread_attr_t attr;
    bool ok = mprotect(map, page, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0;
    if (ok) {
        ok = pthread_attr_setstack(&attr, static_cast<char*>(map) + page, size) == 0 &&
             pthread_create(&w.id, &attr, body, arg) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        munmap(map, size + page);
        return false;
    }
    w.stack = map;
    w.size = size;
    return true;
}

void join_worker(Worker& w) {
    pthread_join(w.id, nullptr);
    munmap(w.stack, w.size + page_size());
}

bool with_room(void (*body)(void*), void* arg) {
    rlimit r{};
    // The arguments and the environment may take a quarter of the limit.
    if (getrlimit(RLIMIT_STACK, &r) != 0 || r.rlim_cur == RLIM_INFINITY ||
        r.rlim_cur >= 2 * run_stack) {
        body(arg);
        return true;
    }
    struct Call {
        void (*body)(void*);
        void* arg;
    } call{body, arg};
    Worker w{};
    if (!start_worker(
            w,
            [](void* p) -> void* {
                const Call& c = *static_cast<const Call*>(p);
                c.body(c.arg);
                return nullptr;
            },
            &call, run_stack))
        return false;
    join_worker(w);
    return true;
}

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
    const long long room = memory_room();
    if (room >= 0) {
        const long long more = room > run_memory ? (room - run_memory) / thread_memory : 0;
        n = static_cast<long long>(n) > more + 1 ? static_cast<unsigned>(more + 1) : n;
    }
    return n < 1 ? 1 : n > max_threads ? max_threads : n;
}

} // namespace dtmfgen
