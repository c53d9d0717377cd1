// Threads started on stacks sized to their work: the crew's (parallel.h),
// and the one a run is moved to where its stack limit leaves too little;
// and the lock its barrier waits with.
// One file per threads library answers it: thread_posix.cpp (a stack of
// our own, with a guard page) and thread_windows.cpp; with_room() is
// common (thread.cpp).
#pragma once

#include <cstddef>

namespace dtmfgen {

// A worker's stack: its pieces keep a few chunks of samples there (tens of
// KiB); the sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t thread_stack = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t thread_stack = std::size_t{1} << 20;
#else
inline constexpr std::size_t thread_stack = std::size_t{128} << 10;
#endif
#else
inline constexpr std::size_t thread_stack = std::size_t{128} << 10;
#endif

// The stack a run needs from its entry point down (the generators, the
// replace, the writer and the calling thread's share of the pieces), with
// a wide margin: four worker stacks.
inline constexpr std::size_t run_stack = 4 * thread_stack;

// A started thread and the stack it runs on. id holds the threads
// library's handle of it, as its bytes (thread_*.cpp).
struct Worker {
    alignas(8) unsigned char id[8];
    void* stack;
    std::size_t size; // of the stack, without its guard page
};

// Starts body(arg) on a thread with a stack of its own of wanted bytes
// (at least what the C library needs), into w; false, with nothing left over,
// when the stack or the thread cannot be had.
bool start_worker(Worker& w, void* (*body)(void*), void* arg, std::size_t wanted = thread_stack);

// Waits for w to end and gives back its stack.
void join_worker(Worker& w);

// A lock and two conditions to wait on, of the threads library, as bytes
// (its types stay in thread_*.cpp): on POSIX systems a std::mutex and two
// std::condition_variables; on Windows the system's slim lock and
// condition variables, which wait within the process (the POSIX threads
// of mingw-w64 wait on kernel objects, a round trip to the wine server at
// every wake under wine). open_turns() makes them in t, close_turns()
// ends them; wait_turn() must be called holding the lock, and returns
// holding it, woken by wake_turn() or spuriously.
struct Turns {
    alignas(16) unsigned char bytes[256];
};
void open_turns(Turns& t);
void close_turns(Turns& t) noexcept;
void lock_turns(Turns& t);
void unlock_turns(Turns& t);
void wait_turn(Turns& t, unsigned which);
void wake_turn(Turns& t, unsigned which);

// Calls body(arg) where there is run_stack of stack for it: on the calling
// thread, where its stack limit leaves that beside the arguments and the
// environment (as the default 8 MiB does), else on a thread with a stack
// of run_stack, which it joins. A small stack limit (ulimit -s) thus never
// decides whether a run crashes. False, without calling body, when that
// thread cannot be had.
bool with_room(void (*body)(void*), void* arg);

// The bytes the calling thread's stack may grow to; -1 where no limit is
// set.
long long stack_limit();

} // namespace dtmfgen
