// The system layer (os/os.h): threads, their locks and stacks, and the
// CPUs a run may use, for the crew (crew/).
#pragma once

#include <cstddef>
#include <string>

namespace dtmfgen::sys {

// A started thread and the stack it runs on. id holds the threads
// library's handle of it, as its bytes.
struct Worker {
    alignas(8) unsigned char id[8];
    void* stack;
    std::size_t size; // of the stack, without its guard page
};

// Starts body(arg) on a thread with a stack of its own of wanted bytes (at
// least what the C library needs), into w; false, with nothing left over,
// when the stack or the thread cannot be had. POSIX: a stack of our own,
// mapped with a guard page below it; Windows: the system reserves it, with
// its guard page.
bool start_worker(Worker& w, void* (*body)(void*), void* arg, std::size_t wanted);

// Waits for w to end and gives back its stack.
void join_worker(Worker& w);

// A lock and two conditions to wait on, of the threads library, as bytes
// (its types stay in the system's file): on POSIX systems a std::mutex and
// two std::condition_variables; on Windows the system's slim lock and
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

// The bytes the calling thread's stack may grow to (POSIX: its limit;
// Windows: the stack its program was linked with); -1 where no limit is
// set.
long long stack_limit();

// ---- what a run may use --------------------------------------------------------------

// The CPUs this process may run on: its affinity mask where the system has
// one (so that taskset or start /affinity binds it), else the CPUs online.
// At least 1.
unsigned cpus();

// What the process's cgroups allow, read in one walk of them: cpus, the
// CPUs that their CPU quotas allow, rounded up to whole CPUs (0 where none
// is set); room, the bytes that their memory limits leave (-1 where none is
// set). Neither, where the system has no cgroups.
struct Limits {
    unsigned cpus = 0;
    long long room = -1;
};
Limits cgroup_limits();
// The same of the cgroups that the file at own names, as /proc/self/cgroup
// does, their hierarchies mounted under root, as under /sys/fs/cgroup: a
// test's made-up tree.
Limits cgroup_limits(const std::string& own, const std::string& root);

} // namespace dtmfgen::sys
