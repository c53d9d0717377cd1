// The system layer (os/os.h): the stops of a run, as the replace holds
// them and a writer asks of them.
#pragma once

#include <functional>

namespace dtmfgen::sys {

// The stop signals of a run as the replace holds them (rule 7 of
// replace/replace.h); what they are is the system's matter. A writer only
// asks stop_pending() of them, and lets them in on each thread of its own
// as it starts (let_in()).
struct Stops;

// True when one of the stops came while they are held (rule 7), on any
// thread.
bool stop_pending(const Stops& stops);

// Lets the stops reach the calling thread, a thread of a writer's, for the
// rest of its life: one sent to it alone reaches the replace at once, where
// every thread sees it. A worker calls it as it starts.
void let_in(const Stops& stops) noexcept;

// Calls run with the stops of this run (those of the system's stop
// signals or events that the caller leaves to it), and returns what it
// returns.
int with_stops(const std::function<int(Stops&)>& run);

// Holds the stops (when stops, else only ignores the file-size signal),
// until unhold() gives back what was. unhold() lets a stop that came
// meanwhile end the process as it would have, unless committed: then the
// run ends as the completed write it is, whatever stop comes later.
void hold(Stops& s, bool stops);
void unhold(Stops& s, bool stops, bool committed);

} // namespace dtmfgen::sys
