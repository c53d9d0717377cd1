// Work spread over the cores this process may use.
//
// The number of threads is fixed once per signal by threads(): the CPUs of
// the process's affinity mask (so that taskset binds it), fewer where a
// cgroup CPU quota (cpu.max under cgroup v2, cpu.cfs_quota_us under v1)
// allows fewer, one on one core. in_rounds() hands out rounds of numbered
// pieces of work: thread i of t takes pieces i, i + t, i + 2t, ... of each
// round, while the calling thread consumes the round before; parallel() is
// one round. Either way each thread's work is a fixed function of its
// pieces and the result does not depend on timing. The threads are joined
// in order before the function returns; none outlives it. A thread that
// cannot be started (RLIMIT_NPROC, a pids cgroup, no address space for its
// stack) is no failure: the calling thread does its share itself.
//
// Threads inherit the signal mask of the caller, so signals the caller
// holds stay held in every thread.
#pragma once

#include <atomic>
#include <barrier>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace dtmfgen {

// The threads this process may use: at least 1, at most max_threads.
unsigned threads();

inline constexpr unsigned max_threads = 64;

// Rounds 0 .. rounds - 1 of width pieces each: work(n, j) renders piece j
// of round n, on thread j % t of up to t threads, and done(n) consumes
// round n on the calling thread while round n + 1 is rendered (so round
// n + 1 must not touch what round n left for done). Once done() returns
// false the later rounds are skipped. work must not throw. Returns the
// number of threads that could be had (at most t, at least 1), for the
// caller to use from then on.
template <class Work, class Done>
unsigned in_rounds(unsigned t, std::size_t width, std::size_t rounds, const Work& work,
                   const Done& done) {
    const unsigned n_threads = t < 1 || width < 1 ? 1
                               : t > width        ? static_cast<unsigned>(width)
                                                  : t;
    std::atomic<bool> stopped{false};
    std::barrier<> round_end(static_cast<std::ptrdiff_t>(n_threads) +
                             1); // the crew and this thread
    std::vector<std::jthread> crew;
    unsigned started = 0;
    const auto share = [&](std::size_t n, unsigned i) {
        for (std::size_t j = i; j < width; j += n_threads)
            work(n, j);
    };
    if (n_threads > 1) {
        try {
            crew.reserve(n_threads);
            for (; started < n_threads; ++started)
                crew.emplace_back([&, i = started] {
                    for (std::size_t n = 0; n < rounds; ++n) {
                        if (!stopped.load(std::memory_order_relaxed))
                            share(n, i);
                        round_end.arrive_and_wait();
                    }
                });
        } catch (const std::exception&) { // std::system_error, std::bad_alloc
        }
    }
    // The shares of the threads that did not start are done here.
    for (unsigned i = started; i < n_threads; ++i)
        round_end.arrive_and_drop();
    for (std::size_t n = 0; n <= rounds; ++n) {
        // The barrier orders this with the rounds before and after.
        if (n > 0 && !stopped.load(std::memory_order_relaxed) && !done(n - 1))
            stopped.store(true, std::memory_order_relaxed);
        if (n == rounds)
            break;
        if (!stopped.load(std::memory_order_relaxed))
            for (unsigned i = started; i < n_threads; ++i)
                share(n, i);
        round_end.arrive_and_wait();
    }
    for (std::jthread& w : crew)
        w.join();
    if (n_threads <= 1 || started == n_threads) // none was refused
        return t < 1 ? 1 : t;
    return started > 1 ? started : 1;
}

// Calls work(k) for every k in [0, count) on up to t threads: one round.
// Returns the threads that could be had, as in_rounds() does.
template <class Work> unsigned parallel(unsigned t, std::size_t count, const Work& work) {
    return in_rounds(
        t, count, 1, [&work](std::size_t, std::size_t k) { work(k); },
        [](std::size_t) { return true; });
}

} // namespace dtmfgen
