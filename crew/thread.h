// The stacks that threads are started on, sized to their work: the
// crew's (parallel.h), and the one a run is moved to where its stack limit
// leaves too little (with_room()). The threads themselves are the system
// layer's (os/os.h).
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

// Calls body(arg) where there is run_stack of stack for it: on the calling
// thread, where its stack limit leaves that beside the arguments and the
// environment (as the default 8 MiB does), else on a thread with a stack
// of run_stack, which it joins. A small stack limit (ulimit -s) thus never
// decides whether a run crashes. False, without calling body, when that
// thread cannot be had.
bool with_room(void (*body)(void*), void* arg);

} // namespace dtmfgen
