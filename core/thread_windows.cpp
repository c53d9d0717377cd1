// Threads on Windows: the system reserves each stack, with its guard
// page, at the size asked for; the calling thread's stack is the one its
// program was linked with.
#include <windows.h>

#include <pthread.h>

#include <cstddef>

#include "core/parallel.h"
#include "core/system.h"

namespace dtmfgen {

bool start_worker(Worker& w, void* (*body)(void*), void* arg, std::size_t wanted) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    const bool ok = pthread_attr_setstacksize(&attr, wanted) == 0 &&
                    pthread_create(&w.id, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    w.stack = nullptr;
    w.size = wanted;
    return ok;
}

void join_worker(Worker& w) { pthread_join(w.id, nullptr); }

long long sys::stack_limit() {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<long long>(high - low);
}

} // namespace dtmfgen
