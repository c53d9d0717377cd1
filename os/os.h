// The system layer: every call of the program's that differs between
// systems, in terms every system can answer. The rules that use them stay
// above it, each stated once (replace/replace.cpp, crew/thread_count.cpp,
// the crew of crew/parallel.cpp). One file per system family answers it:
// posix.cpp, with linux.cpp or bsd.cpp for what differs between those
// (os/posix.h), and windows.cpp; names.cpp is common.
//
// Its parts, in order:
//   the stops and a writer's output    Stops, stop_pending(), write_parts() ...
//   names as Windows gives them        to_wtf8(), from_wtf8()
//   the replace's steps                find(), look(), make_temp(), exchange() ...
//   threads and their stacks           start_worker(), Turns, stack_limit()
//   memory                             take_pages(), give_pages()
//   what a run may use                 cpus(), cgroup_limits()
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace dtmfgen::sys {

// ---- the stops and a writer's output ------------------------------------------------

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

// A part of a writer's output.
struct Part {
    const unsigned char* data;
    std::size_t size;
};

// Writes the parts to fd in order, whole, however the system splits them;
// parts is used up meanwhile. False when a write failed.
bool write_parts(int fd, std::span<Part> parts);

// The offset where fd stands, or -1 where it cannot seek.
std::int64_t offset_of(int fd);

// Writes the size bytes at data to fd at offset at, while fd stays where
// it stands. False when the write failed or was short.
bool write_at(int fd, const unsigned char* data, std::size_t size, std::int64_t at);

// True when what was written to fd can be written over at its offsets
// (write_at(), set_offset()): a file on a disk, open for writing, not in
// append mode (where a positioned write appends).
bool rewritable(int fd);

// Moves fd to offset at. False where it cannot seek.
bool set_offset(int fd, std::int64_t at);

// ---- names as Windows gives them ------------------------------------------------------

// A Windows name is a string of UTF-16 code units that need not be valid
// UTF-16 (an unpaired surrogate is a legal name); the program carries it
// as WTF-8, UTF-8 that also encodes a lone surrogate as its three bytes,
// so that every name comes back unit for unit.

// The WTF-8 bytes of the code units s. Throws std::bad_alloc.
std::string to_wtf8(std::u16string_view s);

// The code units that the WTF-8 bytes s encode, into out; false where s is
// not WTF-8 (a stray or missing continuation byte, an overlong form, a
// value past U+10FFFF, a NUL), out then unspecified. Throws std::bad_alloc.
bool from_wtf8(std::string_view s, std::u16string& out);

// ---- the replace's steps ----------------------------------------------------------------

// What a step of the replace came to: the file written, the run failed,
// the name to be written in place (it cannot be replaced), or the name
// changed since it was looked at (another run replaced the file, it was
// removed, a link took its place), so that it is looked at again.
enum class Outcome { done, failed, in_place, changed };

// Where the target is: a folder and a name in it, where the system works
// by folders' descriptors (POSIX: dir is the replace's to close); or the
// full path in name, with no folder (dir -1), where it works by paths
// (Windows: WTF-8, in the \\?\ form).
struct Place {
    int dir = -1;
    std::string name;
};

// What is at a name now, the last link not followed (but for a link of
// procfs, /proc/PID/fd/N, which names what the kernel resolves it to):
// nothing, a regular file, a symbolic link, or anything else (a device, a
// FIFO, a folder).
enum class Kind { none, file, link, other };

struct Look {
    Kind kind = Kind::none;
    std::uint64_t volume = 0, index = 0; // one file where both are equal
    std::uint64_t size = 0;
    // What a new file carries of the file it replaces, where the system
    // keeps it as numbers (POSIX: the owner, the group, the mode's 07777
    // bits); 0 elsewhere.
    std::uint32_t owner = 0, group = 0, mode = 0;
};

inline bool same_file(const Look& a, const Look& b) {
    return a.volume == b.volume && a.index == b.index;
}

// -- the target

// The place the name meno finally leads to (links followed as the system
// follows them: rule 6) into p, or a descriptor of this process's own
// that it names into ours (rule 5; else -1). False on failure.
bool find(const char* meno, Place& p, int& ours);

// What is at p now, into l (Kind::none where nothing is); false where it
// cannot be told.
bool look(const Place& p, Look& l);

// What the open file fd is, into l; false on failure.
bool look_open(int fd, Look& l);

// Whether the user may write the file l at p (rules 4 and 6: the kernel's
// guards of sticky folders among them): done, failed, or changed where it
// is gone.
Outcome may_write(const Place& p, const Look& l);

// Whether the name p (with l at it) can be replaced by a rename at all:
// done, in_place where the system keeps the file where it is (rule 3:
// a folder that keeps its names, a file that is a mount of its own; on
// Windows one of several names of a file, a file open in another
// process, another user's file), failed where that cannot be told.
Outcome replaceable(const Place& p, const Look& l);

// Closes the descriptor fd: false when the close reported a failure.
bool close_file(int fd);

// A second descriptor on the open file fd; -1 on failure.
int duplicate(int fd);

// -- written directly, or in place

// Opens p, a device or a FIFO, for writing into fd: done, changed where a
// regular file has taken the name, failed.
Outcome open_direct(const Place& p, int& fd);

// Opens the file at p for writing in place, without truncating it, into
// fd; with create, makes a new one where nothing must be. done, changed
// (a file made, or a link, since the look), failed.
Outcome open_in_place(const Place& p, bool create, int& fd);

// Locks the whole file fd against other runs writing it in place, waiting
// for theirs; false where no lock can be had (ENOLCK: NFS without its lock
// daemon; Windows: another program's lock on it, held past two seconds).
bool lock_whole(int fd);

// Reserves the blocks of the file fd, now of size old, for its new size:
// where it can be known, what writing over it takes too. False where there
// is no room (or no such call), or where fd may not cut the file.
bool reserve(int fd, std::uint64_t size, std::uint64_t old);

// Sets the length of the file fd.
bool set_length(int fd, std::uint64_t size);

// Removes the file fd, which this run made at p, if p still names it.
bool remove_made(const Place& p, int fd);

// Flushes the data of fd, or the names in p's folder (a rename, a file
// made), to the disk as far as the system can tell the disk to: false
// where the flush failed (flush_folder(): not where the system gives no
// way to flush the folder).
bool flush(int fd);
bool flush_folder(const Place& p);

// -- replaced by a rename

// A temporary file beside the target: its descriptor, and its name (in
// p's folder, or a full path) while it has one.
struct Temp {
    int fd = -1;
    std::string name;
    int kept = -1; // Windows: the complete file's own, which renames it (complete_temp)
};

// Makes t's file beside p: readable by its owner alone where it replaces
// a file, as a new file would be made where it does not; unnamed where the
// system has such files, else named. done; in_place where the folder
// refuses a new file; failed.
Outcome make_temp(const Place& p, bool replacing, Temp& t);

// Makes the complete file t ready to be put in place (names it where it
// has no name yet), without allocating: done; in_place where the folder
// refuses it a name (a new file, as make_temp() says); failed.
Outcome complete_temp(const Place& p, Temp& t);

// Removes t, open or closed, named or not.
void remove_temp(const Place& p, Temp& t) noexcept;

// A descriptor that stays on the file at p, through which its identity is
// read: done, changed where it is gone, failed.
Outcome hold_file(const Place& p, int& fd);

// Gives the new file fd the identity of the old file l, held by old
// (rule 2): done; in_place where it is refused; failed. Where the system
// carries it as it puts the file in place, done at once.
Outcome carry_identity(int fd, int old, const Look& l);

// Whether the file at p carries nothing of an identity but its owner,
// group and permission bits (no extended attribute, no ACL): false where
// that cannot be told. Allocates nothing.
bool plain(const Place& p);

// Exchanges the names of t and p at once (both must exist), or renames t
// to p where nothing may be, or renames t over p: 0, or an errno value:
// ENOENT, EEXIST (p went, or came, meanwhile); ENOTSUP where the system
// cannot, which the next way then does; EBUSY, EXDEV or EPERM where p
// cannot be replaced; any other, failed. An exchange leaves t the name of
// what came out; the renames clear t's name where t has become p.
int exchange(const Place& p, Temp& t);
int rename_new(const Place& p, Temp& t);
int rename_over(const Place& p, Temp& t);

// Removes the name of a file in p's folder (a full path, by paths);
// false where it could not.
bool remove_name(const Place& p, const std::string& name);

// ---- threads and their stacks -------------------------------------------------------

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

// ---- memory ------------------------------------------------------------------------------

// size bytes (size > 0) of memory for a buffer that is written before it
// is read, so that none of it need be zeroed first: in huge pages where the
// system has them (Linux: transparent huge pages, the buffer aligned to
// 2 MiB), so that touching it costs a fault per 2 MiB rather than per
// page; null where it cannot be had. give_pages() gives it back.
void* take_pages(std::size_t size);
void give_pages(void* p, std::size_t size) noexcept;

// ---- what a run may use ---------------------------------------------------------------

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
