// Threads on Windows: the system reserves each stack, with its guard
// page, at the size asked for; the calling thread's stack is the one its
// program was linked with. The barrier waits on the system's slim lock and
// condition variables.
#include <windows.h>

#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "core/system.h"
#include "core/thread.h"

namespace dtmfgen {

static_assert(sizeof(pthread_t) <= sizeof(Worker::id) && alignof(pthread_t) <= 8);

namespace {

struct Waits {
    SRWLOCK m;
    CONDITION_VARIABLE turned[2];
};
static_assert(sizeof(Waits) <= sizeof(Turns::bytes) && alignof(Waits) <= alignof(Turns));

Waits& waits(Turns& t) { return *std::launder(reinterpret_cast<Waits*>(t.bytes)); }

} // namespace

void open_turns(Turns& t) {
    Waits& w = *new (t.bytes) Waits;
    InitializeSRWLock(&w.m);
    InitializeConditionVariable(&w.turned[0]);
    InitializeConditionVariable(&w.turned[1]);
}
void close_turns(Turns& /*t*/) noexcept {} // neither holds anything of the system's
void lock_turns(Turns& t) { AcquireSRWLockExclusive(&waits(t).m); }
void unlock_turns(Turns& t) { ReleaseSRWLockExclusive(&waits(t).m); }
void wake_turn(Turns& t, unsigned which) { WakeConditionVariable(&waits(t).turned[which]); }
void wait_turn(Turns& t, unsigned which) {
    SleepConditionVariableSRW(&waits(t).turned[which], &waits(t).m, INFINITE, 0);
}

bool start_worker(Worker& w, void* (*body)(void*), void* arg, std::size_t wanted) {
    pthread_attr_t attr;
    pthread_t id{};
    if (pthread_attr_init(&attr) != 0)
        return false;
    const bool ok =
        pthread_attr_setstacksize(&attr, wanted) == 0 && pthread_create(&id, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    std::memcpy(w.id, &id, sizeof id);
    w.stack = nullptr;
    w.size = wanted;
    return ok;
}

void join_worker(Worker& w) {
    pthread_t id;
    std::memcpy(&id, w.id, sizeof id);
    pthread_join(id, nullptr);
}

long long stack_limit() {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<long long>(high - low);
}

} // namespace dtmfgen
