/*
 * Runs a function to completion, in place or on a joined thread, so the caller waits either way.
 */
#include "crew/thread.h"

#include "os/threads.h"

namespace dtmfgen {

bool with_room(void (*body)(void*), void* arg) {
    // The arguments and the environment may take a quarter of the limit.
    const long long limit = sys::stack_limit();
    // With 128 KiB worker stacks a limit of 1 MiB passes: less a quarter, 768 KiB covers
    // run_stack's 512 KiB.
    if (limit < 0 || static_cast<unsigned long long>(limit) >= 2 * run_stack) {
        body(arg);
        return true;
    }
    struct Call {
        void (*body)(void*);
        void* arg;
    } call{body, arg};
    sys::Worker w{};
    if (!sys::start_worker(
            w,
            [](void* p) -> void* {
                const Call& c = *static_cast<const Call*>(p);
                c.body(c.arg);
                return nullptr;
            },
            &call, run_stack))
        return false;
    // The thread reads call from this frame, so it must end before the return.
    sys::join_worker(w);
    return true;
}

} // namespace dtmfgen
