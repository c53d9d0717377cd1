#include "core/parallel.h"

#include <cstddef>
#include <cstdint>

namespace dtmfgen {

namespace {

void* crew_thread(void* p) noexcept;

// Gives up seat k's place and those of the seats below it: none of them
// runs.
void give_up(Crew& c, unsigned k) noexcept {
    if (k >= c.threads)
        return;
    arrive_and_drop(c.turn);
    give_up(c, 2 * k + 2);
    give_up(c, 2 * k + 3);
}

// Starts seats k and k + 1 (those of threads below), each of which starts
// its own in turn.
void start_seats(Crew& c, unsigned k) noexcept {
    for (unsigned i = k; i < k + 2 && i < c.threads; ++i) {
        c.seats[i] = {&c, i};
        c.running[i] = start_worker(c.workers[i], crew_thread, &c.seats[i]);
        if (!c.running[i])
            give_up(c, i);
    }
}

// A crew's thread i: starts those below it, arrives at the start, then
// does its shares of every job posted until the end is posted (no job).
void* crew_thread(void* p) noexcept {
    const Crew::Seat s = *static_cast<const Crew::Seat*>(p);
    Crew& c = *s.crew;
    // Before the stops are let in here: the threads below inherit the
    // mask this one was started with.
    start_seats(c, 2 * s.i + 2);
    if (c.starting != nullptr)
        c.starting(c.starting_arg);
    arrive_and_wait(c.turn); // every thread running, or its place given up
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
    start_seats(c, 0);
    arrive_and_wait(c.turn); // the start: each seat taken or given up
    c.started = 0;
    for (unsigned i = 0; i < c.threads; ++i)
        c.started += c.running[i] ? 1 : 0;
}

void post(Crew& c, const Job& job) {
    c.job = &job;
    arrive_and_wait(c.turn);
}

void end_crew(Crew& c) {
    if (c.started > 0) {
        c.job = nullptr;
        arrive_and_wait(c.turn);
        for (unsigned i = 0; i < c.threads; ++i)
            if (c.running[i])
                join_worker(c.workers[i]);
    }
    for (bool& r : c.running)
        r = false;
    c.started = 0;
    c.threads = 1;
    c.turn.expected = 1;
    c.turn.arrived = 0;
}

Crew::~Crew() { end_crew(*this); }

void arrive_and_wait(Barrier& b) {
    lock_turns(b.turns);
    const std::uint64_t phase = b.phase;
    const auto turned = static_cast<unsigned>(phase % 2);
    if (++b.arrived >= b.expected) {
        b.arrived = 0;
        ++b.phase;
        unlock_turns(b.turns);
        wake_turn(b.turns, turned);
        return;
    }
    while (b.phase == phase)
        wait_turn(b.turns, turned);
    unlock_turns(b.turns);
    // Those still asleep in this phase: none waits in the next one before
    // they have all woken and arrived there.
    wake_turn(b.turns, turned);
    wake_turn(b.turns, turned);
}

void arrive_and_drop(Barrier& b) {
    lock_turns(b.turns);
    const auto turned = static_cast<unsigned>(b.phase % 2);
    if (--b.expected <= b.arrived) {
        b.arrived = 0;
        ++b.phase;
        unlock_turns(b.turns);
        wake_turn(b.turns, turned);
        return;
    }
    unlock_turns(b.turns);
}

} // namespace dtmfgen
