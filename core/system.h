// What the thread count needs to know of the system it runs on. One file
// per system family answers it (system_linux.cpp; system_bsd.cpp for macOS
// and the BSDs; system_windows.cpp); the rule that uses the answers stays
// in thread_count.cpp. (Threads themselves start in thread_posix.cpp or
// thread_windows.cpp: thread.h.)
#pragma once

namespace dtmfgen::sys {

// The CPUs this process may run on: its affinity mask where the system has
// one (so that taskset binds it), else the CPUs online. At least 1.
unsigned cpus();

// The CPUs that the CPU quotas of the process's cgroups allow, rounded up
// to whole CPUs; 0 where none is set (or the system has no cgroups).
unsigned quota_cpus();

// The bytes that the process's memory cgroups may still take; -1 where no
// limit is set (or the system has no cgroups).
long long memory_room();

// The flags of mmap() for a thread's stack, on the POSIX systems alone
// (system_linux.cpp, system_bsd.cpp), whose threads start on stacks of our
// own (thread_posix.cpp).
int stack_flags();

} // namespace dtmfgen::sys
