// What the threads need to know of the system they run on. One file per
// system family answers it (system_linux.cpp; system_bsd.cpp for macOS
// and the BSDs; system_windows.cpp), and one per threads library starts
// the threads (thread_posix.cpp, thread_windows.cpp: parallel.h's
// start_worker() and join_worker()); the rules that use the answers stay
// in parallel.cpp.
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

// The flags of mmap() for a thread's stack (where threads are started on
// stacks of our own).
int stack_flags();

// The bytes the calling thread's stack may grow to; -1 where no limit is
// set.
long long stack_limit();

} // namespace dtmfgen::sys
