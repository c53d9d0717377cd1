// Work spread over the cores this process may use.
//
// The rule, for every use of threads in this program: wherever one thread
// can write a file, every thread count writes the same bytes, and where
// none can, the run fails (exit 1). Three things keep it:
//  - Each thread's work is a fixed function of its numbered pieces, so the
//    result does not depend on timing or on how many threads there are.
//  - Every buffer is taken before any thread starts. The threads' stacks
//    are taken last, sized to their work (thread_stack), and given back
//    when they are joined, so a thread that cannot be had (no address
//    space for its stack, RLIMIT_NPROC, a pids cgroup) only leaves its
//    share to the calling thread, and the memory after the threads is what
//    it was before them.
//  - threads() counts no more threads than a memory cgroup has room for.
// The count is decided once per run, by threads(), and handed down.
//
// A run starts its threads once, as a crew (start_crew()), and hands them
// every job: in_rounds() hands out rounds of numbered pieces, thread i of t
// taking pieces i, i + t, i + 2t, ... of each round while the calling
// thread consumes the round before; parallel() is one round. Between jobs
// the threads wait at the crew's barrier; end_crew() joins them all, in
// order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crew/thread.h"
#include "crew/thread_count.h"
#include "os/threads.h"

namespace dtmfgen {

// A barrier of a lock and two condition variables, the threads library's
// (Turns, os/os.h), which every system has (std::barrier waits on a
// futex where there is one, and hangs where it is emulated badly). A
// phase ends when expected threads have arrived; the memory effects of
// every thread before it are seen by every thread after it. The thread
// that ends a phase wakes one of those waiting, and each woken thread
// wakes two more: waking a dozen sleeping threads at once costs the waker
// a fifth of a millisecond, on the writer's path. The waiters of a phase
// wait on condition phase % 2, so that no wake of one phase reaches a
// thread waiting in the next.
struct Barrier {
    sys::Turns turns;
    std::ptrdiff_t expected = 1; // threads in each phase
    std::ptrdiff_t arrived = 0;
    std::uint64_t phase = 0;
    Barrier() { sys::open_turns(turns); }
    ~Barrier() { sys::close_turns(turns); }
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;
};

// Arrives at b and waits for the phase to end.
void arrive_and_wait(Barrier& b);

// Arrives at b for the last time: this phase and every later one expect one
// thread fewer.
void arrive_and_drop(Barrier& b);

// A run's crew: its threads, started once by start_crew() and joined once
// by end_crew() (or as the crew goes out of scope), which do every job
// in_rounds() and parallel() hand them in between. A thread that cannot be
// started leaves its shares to the calling thread.
struct Crew;

// One job of a crew: rounds rounds; share(self, r, i) does thread i's
// pieces of round r, for every i < n.
struct Job {
    void (*share)(void* self, std::size_t r, unsigned i) noexcept;
    void* self;
    std::size_t rounds;
    unsigned n;
};

struct Crew {
    unsigned threads = 1; // the shares of every job: one per thread, or the caller's alone
    unsigned started = 0; // of those, the ones running
    Barrier turn{};       // a phase for each job's start, each of its rounds and the end
    const Job* job = nullptr;
    void (*starting)(const void*) noexcept = nullptr;
    const void* starting_arg = nullptr;
    struct Seat {
        Crew* crew;
        unsigned i;
    } seats[max_threads]{}; // what thread i is started with
    sys::Worker workers[max_threads]{};
    Crew() = default;
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew();
};

// Starts the crew of t threads (none where t is 1: the calling thread does
// every piece). Each calls starting(starting_arg), where given, as it
// starts, before its first piece; the argument must outlive the crew.
// Threads inherit the caller's signal mask.
void start_crew(Crew& c, unsigned t, void (*starting)(const void*) noexcept = nullptr,
                const void* starting_arg = nullptr);

// Ends the crew's threads and joins them, in order; again, nothing.
void end_crew(Crew& c);

// Hands job to the crew's threads (the start of its first round).
void post(Crew& c, const Job& job);

// Rounds 0 .. rounds - 1 of width pieces each: work(n, j) does piece j of
// round n on thread j % t of the crew's t threads (t at most width), and
// done(n) consumes round n on the calling thread while round n + 1 is done
// (so round n + 1 must not touch what round n left for done). Either
// returns false to stop: the pieces and rounds after it are skipped. work
// must not throw. Returns true when every round was done and consumed;
// every thread has left the job by then.
template <class Work, class Done>
bool in_rounds(Crew& c, std::size_t width, std::size_t rounds, const Work& work, const Done& done) {
    // No pieces: nothing for the crew, and no turn at its barrier.
    if (width == 0) {
        for (std::size_t r = 0; r < rounds; ++r)
            if (!done(r))
                return false;
        return true;
    }
    struct State {
        const Work& work;
        std::size_t width;
        unsigned n;
        std::atomic<bool> stopped;
        [[nodiscard]] bool going() const { return !stopped.load(std::memory_order_relaxed); }
        // Thread i's pieces of round r.
        void share(std::size_t r, unsigned i) noexcept {
            for (std::size_t j = i; j < width && going(); j += n)
                if (!work(r, j))
                    stopped.store(true, std::memory_order_relaxed);
        }
    } state{work, width, c.threads > width ? static_cast<unsigned>(width) : c.threads, false};
    const Job job{[](void* self, std::size_t r, unsigned i) noexcept {
                      static_cast<State*>(self)->share(r, i);
                  },
                  &state, rounds, state.n};
    post(c, job);
    for (std::size_t r = 0; r <= rounds; ++r) {
        // The barrier orders this with the rounds before and after.
        if (r > 0 && state.going() && !done(r - 1))
            state.stopped.store(true, std::memory_order_relaxed);
        if (r == rounds)
            break;
        // The shares of the threads that did not start are done here.
        for (unsigned i = c.started; i < state.n && state.going(); ++i)
            state.share(r, i);
        arrive_and_wait(c.turn);
    }
    return state.going();
}

// Calls work(k) for every k in [0, count) on the crew's threads, in one
// round; work returns false to stop. True when none did.
template <class Work> bool parallel(Crew& c, std::size_t count, const Work& work) {
    return in_rounds(
        c, count, 1, [&work](std::size_t, std::size_t k) { return work(k); },
        [](std::size_t) { return true; });
}

} // namespace dtmfgen
