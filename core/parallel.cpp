#include "core/parallel.h"

#include "core/system.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace dtmfgen {

namespace {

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
    void* const map = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, sys::stack_flags(), -1, 0);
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
    unsigned n = sys::cpus();
    const unsigned q = sys::quota_cpus();
    if (q != 0 && q < n)
        n = q;
    const long long room = sys::memory_room();
    if (room >= 0) {
        const long long more = room > run_memory ? (room - run_memory) / thread_memory : 0;
        n = static_cast<long long>(n) > more + 1 ? static_cast<unsigned>(more + 1) : n;
    }
    return n < 1 ? 1 : n > max_threads ? max_threads : n;
}

void arrive_and_wait(Barrier& b) {
    std::unique_lock<std::mutex> lock(b.m);
    const std::uint64_t phase = b.phase;
    if (++b.arrived >= b.expected) {
        b.arrived = 0;
        ++b.phase;
        b.turned.notify_all();
        return;
    }
    b.turned.wait(lock, [&] { return b.phase != phase; });
}

void arrive_and_drop(Barrier& b) {
    const std::lock_guard<std::mutex> lock(b.m);
    if (--b.expected <= b.arrived) {
        b.arrived = 0;
        ++b.phase;
        b.turned.notify_all();
    }
}

} // namespace dtmfgen
