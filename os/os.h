// The system layer: every call of the program's that differs between
// systems, in terms every system can answer. The rules that use them stay
// above it, each stated once (replace/replace.cpp, crew/thread_count.cpp,
// the crew of crew/parallel.cpp). One file per system family answers it:
// posix.cpp, with linux.cpp or bsd.cpp for what differs between those
// (os/posix.h), and windows.cpp; names.cpp is common.
//
// A header for each caller, which includes its own alone:
//   os/stops.h      the stops of a run      Stops, hold(), stop_pending() ...
//   os/files.h      the replace's steps     find(), look(), make_temp() ...
//   os/output.h     a writer's output       write_parts(), write_at(), take_pages() ...
//   os/names.h      names as Windows gives them, for the command line
//   os/threads.h    threads and the CPUs, for the crew
//
// Between the POSIX files, os/posix.h; the table of the calls the layer
// makes, os/calls.h, which names the few left out of it and why (both the
// layer's own, not for above it; tests reach the table through
// os/test_calls.h).
//
// A descriptor is the C library's on every system (on Windows, over a file
// handle). What the rules must know of a failure comes back as an Outcome,
// or as an errno value where the rules tell several apart.
#pragma once

#include "os/files.h"
#include "os/names.h"
#include "os/output.h"
#include "os/stops.h"
#include "os/threads.h"
