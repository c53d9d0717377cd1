// Threads on a POSIX system (Linux, macOS, the BSDs): each on a stack of
// our own, mapped with a guard page below it; the stack limit that the
// calling thread runs under; the barrier's lock, std::mutex and
// std::condition_variable.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "core/system.h"
#include "core/thread.h"

namespace dtmfgen {

static_assert(sizeof(pthread_t) <= sizeof(Worker::id) && alignof(pthread_t) <= 8);

namespace {

struct Waits {
    std::mutex m;
    std::condition_variable turned[2];
};
static_assert(sizeof(Waits) <= sizeof(Turns::bytes) && alignof(Waits) <= alignof(Turns));

Waits& waits(Turns& t) { return *std::launder(reinterpret_cast<Waits*>(t.bytes)); }

} // namespace

void open_turns(Turns& t) { new (t.bytes) Waits; }
void close_turns(Turns& t) noexcept { waits(t).~Waits(); }
void lock_turns(Turns& t) { waits(t).m.lock(); }
void unlock_turns(Turns& t) { waits(t).m.unlock(); }
void wake_turn(Turns& t, unsigned which) { waits(t).turned[which].notify_one(); }

void wait_turn(Turns& t, unsigned which) {
    std::unique_lock<std::mutex> held(waits(t).m, std::adopt_lock);
    waits(t).turned[which].wait(held);
    held.release(); // still held, by the caller
}

namespace {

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
    pthread_t id{};
    bool ok = mprotect(map, page, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0;
    if (ok) {
        ok = pthread_attr_setstack(&attr, static_cast<char*>(map) + page, size) == 0 &&
             pthread_create(&id, &attr, body, arg) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        munmap(map, size + page);
        return false;
    }
    std::memcpy(w.id, &id, sizeof id);
    w.stack = map;
    w.size = size;
    return true;
}

void join_worker(Worker& w) {
    pthread_t id;
    std::memcpy(&id, w.id, sizeof id);
    pthread_join(id, nullptr);
    munmap(w.stack, w.size + page_size());
}

long long stack_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_STACK, &r) != 0 || r.rlim_cur == RLIM_INFINITY ||
        r.rlim_cur > static_cast<rlim_t>(LLONG_MAX))
        return -1;
    return static_cast<long long>(r.rlim_cur);
}

} // namespace dtmfgen
