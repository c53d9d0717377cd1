// The system layer (os/os.h): the files and names a replace needs, in
// the order of its steps (replace/replace.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace dtmfgen::sys {

// What a step of the replace came to: done; failed; refused, where the
// system refuses it (a permission, a call it has not, a name it keeps
// where it is), which the replace answers as rule 3 of
// replace/replace.h says; or changed, where the name changed since it
// was looked at (another run replaced the file, it was removed, a link
// took its place), so that it is looked at again.
enum class Outcome { done, failed, refused, changed };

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
// done, refused where the system keeps the file where it is (rule 3:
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
// system has such files, else named. done; refused where the folder
// refuses a new file; failed.
Outcome make_temp(const Place& p, bool replacing, Temp& t);

// Makes the complete file t ready to be put in place (names it where it
// has no name yet), without allocating: done; refused where the folder
// refuses it a name (a new file, as make_temp() says); failed.
Outcome complete_temp(const Place& p, Temp& t);

// Removes t, open or closed, named or not.
void remove_temp(const Place& p, Temp& t) noexcept;

// A descriptor that stays on the file at p, through which its identity is
// read: done, changed where it is gone, failed.
Outcome keep_file(const Place& p, int& fd);

// Gives the new file fd the identity of the old file l, kept by old
// (rule 2): done; refused; failed. Where the system carries it as it puts
// the file in place, done at once.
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

} // namespace dtmfgen::sys
