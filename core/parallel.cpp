#include "core/parallel.h"

#include "core/system.h"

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

} // namespace

bool with_room(void (*body)(void*), void* arg) {
    // The arguments and the environment may take a quarter of the limit.
    const long long limit = sys::stack_limit();
    if (limit < 0 || static_cast<unsigned long long>(limit) >= 2 * run_stack) {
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
