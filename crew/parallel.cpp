#include "crew/parallel.h"

#include <cstddef>
#include <cstdint>

namespace dtmfgen {

namespace {

// A crew's thread i: starts, then does its shares of every job posted
// until the end is posted (no job).
void* crew_thread(void* p) noexcept {
    const Crew::Seat s = *static_cast<const Crew::Seat*>(p);
    Crew& c = *s.crew;
    if (c.starting != nullptr)
        c.starting(c.starting_arg);
    for (;;) {
        arrive_and_wait(c.turn); // a job posted, or the end
        if (c.job == nullptr)
            return nullptr;
        // A copy: the job ends with the phase of its last round.
        const Job job = *c.job;
        for (std::size_t r = 0; r < job.rounds; ++r) {
            if (s.i < job.n)
                job.share(job.self, r, s.i);
            arrive_and_wait(c.turn);
        }
    }
}

} // namespace

void start_crew(Crew& c, unsigned t, void (*starting)(const void*) noexcept,
                const void* starting_arg) {
    end_crew(c);
    c.threads = t < 1 ? 1 : t > max_threads ? max_threads : t;
    c.starting = starting;
    c.starting_arg = starting_arg;
    c.job = nullptr;
    c.turn.expected = 1;
    if (c.threads == 1)
        return;
    // Every thread wanted, and this one, until the places of those that
    // could not start are given up.
    c.turn.expected = static_cast<std::ptrdiff_t>(c.threads) + 1;
    unsigned n = 0;
    for (; n < c.threads; ++n) {
        c.seats[n] = {&c, n};
        if (!sys::start_worker(c.workers[n], crew_thread, &c.seats[n], thread_stack))
            break;
    }
    c.started = n;
    for (unsigned i = n; i < c.threads; ++i)
        arrive_and_drop(c.turn);
}

void post(Crew& c, const Job& job) {
    c.job = &job;
    arrive_and_wait(c.turn);
}

void end_crew(Crew& c) {
    if (c.started > 0) {
        c.job = nullptr;
        arrive_and_wait(c.turn);
        for (unsigned i = 0; i < c.started; ++i)
            sys::join_worker(c.workers[i]);
    }
    c.started = 0;
    c.threads = 1;
    c.turn.expected = 1;
    c.turn.arrived = 0;
}

Crew::~Crew() { end_crew(*this); }

void arrive_and_wait(Barrier& b) {
    sys::lock_turns(b.turns);
    const std::uint64_t phase = b.phase;
    const auto turned = static_cast<unsigned>(phase % 2);
    if (++b.arrived >= b.expected) {
        b.arrived = 0;
        ++b.phase;
        sys::unlock_turns(b.turns);
        sys::wake_turn(b.turns, turned);
        return;
    }
    while (b.phase == phase)
        sys::wait_turn(b.turns, turned);
    sys::unlock_turns(b.turns);
    // Those still asleep in this phase: none waits in the next one before
    // they have all woken and arrived there.
    sys::wake_turn(b.turns, turned);
    sys::wake_turn(b.turns, turned);
}

void arrive_and_drop(Barrier& b) {
    sys::lock_turns(b.turns);
    const auto turned = static_cast<unsigned>(b.phase % 2);
    if (--b.expected <= b.arrived) {
        b.arrived = 0;
        ++b.phase;
        sys::unlock_turns(b.turns);
        sys::wake_turn(b.turns, turned);
        return;
    }
    sys::unlock_turns(b.turns);
}

} // namespace dtmfgen
