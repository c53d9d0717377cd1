// Replacing a file safely: how a failed, interrupted or concurrent run
// never damages what was there, nor widens who may read or write it. This
// is the one statement of the rules, with a note on each where macOS and
// the BSDs or Windows differ; replace.cpp follows them for every system, and the README, the
// man page and docs/design.md point here.
//
// 1. A regular file, or a name where nothing exists yet, is replaced by a
//    rename: the new contents are written into a new file beside it
//    (unnamed, O_TMPFILE, where the file system has them, else
//    `.NAME.PID-K`), flushed to the disk, given its identity (2), named,
//    closed, and only then renamed over the name, and the folder is
//    flushed. A power cut leaves the old file or the new one; a failed
//    flush or close leaves the old one; after the rename only the folder's
//    flush can fail, which fails the run with the new file in place (a
//    power cut may then bring back the old file, or lose a new name).
//    Where the folder cannot be opened to be flushed (search permission
//    alone) or its file system has no such flush, the rename is as
//    durable as the system makes it by itself.
//    macOS and the BSDs: the temporary file is always named (there is no
//    O_TMPFILE), and put in place by a plain rename (no exchange of two
//    names); macOS flushes with F_FULLFSYNC, which has the drive write
//    its cache too.
//    Windows: the name is WTF-8 (os/names.h) and reaches the wide calls as
//    the code units it came from, as a full path in the \\?\ form, so that
//    no length limit applies; a name not given in that form is made full
//    by GetFullPathNameW, which drops trailing dots and spaces ("trail. "
//    is written as "trail"). The temporary file is always named, open to
//    no other process (a scanner that opens each new file cannot hold
//    it), and marked for deletion until the instant it is renamed,
//    through its own handle, which it keeps to the end: a run that ends in
//    any way, killed outright too, leaves none behind. It is renamed over
//    the old file in one step, so that the name is never empty; a new
//    name never replaces a file that came meanwhile. Where the old file
//    is open in another program that shares its deletion (which Windows
//    refuses a rename over), the old file is first renamed aside to a
//    temporary name and the new one then in, and a run killed in that
//    instant leaves the old file under `.NAME.PID-K` and the name empty. A
//    rename or removal refused because another program holds the file
//    (a scanner, an indexer or a previewer) is tried again for up to two
//    seconds, and the run then fails with the old file whole.
// 2. That is done only where the new file can carry everything of the old
//    one's identity that bears on access: its owner and group, its
//    permission bits, and every extended attribute (the ACL and security
//    labels among them). Attributes that cannot be listed (a file system
//    without listxattr that keeps ACLs, a filter that refuses the call)
//    are not known, and never taken as none; only a file system that has
//    none at all (the listing of either file and the read of the old
//    one's ACL all refused with EOPNOTSUPP, on Linux by FUSE alone: the
//    kernel's own file systems list none) carries none. No instant is
//    wider than the old file: the new file starts readable by its owner
//    alone (0600), takes the old owner and group, then the old
//    attributes, then the old permission bits.
//    Just before the rename the name is looked at again, and the identity
//    carried again: a file moved onto it meanwhile is the one replaced,
//    and an identity changed meanwhile (chmod, setfacl) is the one
//    carried. From the first change of the name to the end nothing
//    allocates, so that running out of memory there cannot report the old
//    file while the new one stands. A new name gets what touch would give it (the umask, or the
//    folder's default ACL).
//    macOS: the ACL, which is no extended attribute there, is carried
//    beside them. The other BSDs carry no extended attribute: an old
//    file there is written in place (3).
//    Windows: the new file starts readable by its user alone, and takes
//    the old file's security descriptor (owner, group, access list),
//    attributes (hidden, system, archive, not indexed) and creation time;
//    not its named streams.
// 3. Where the identity is refused or cannot be carried (another user's
//    file, an attribute only its owner or the system may set, an owner or
//    group that a user namespace or an idmapped mount does not map, as
//    the file's or in an ACL entry, attributes that cannot be listed or
//    set), where the folder keeps its names (append-only or immutable,
//    known through statx even when the folder cannot be read), where it
//    refuses the new file a name (an unnamed one made, but not named:
//    Landlock without the right to make
//    files; the contents written for the rename are written again in
//    place, and a new name, which cannot be made at all, fails the run
//    with nothing left), where the rename is refused (a
//    bind-mounted file: EBUSY or EXDEV; a sticky folder: EPERM from the
//    plain rename, which an EPERM from the exchange tries, since a
//    sandbox may refuse that call alone), or where
//    the folder is read-only but the file writable, the file is written
//    in place, as a shell's redirection would: opened without
//    truncating, locked against other runs writing it in place (on
//    Linux an open-file-description lock, which does not meet a flock(1)
//    lock the caller may hold), and only then looked at: that the name still
//    names it, and its length, which a failure gives back, are what the
//    lock has seen, so that a failed run never changes what another run
//    wrote while it waited. Where no lock can be had (ENOLCK: NFS
//    without its lock daemon) the run fails with the old file whole,
//    lest two runs write it at once. Before a byte of it is touched,
//    the file is found to be one this run may cut (cut to the length it
//    has, which the kernel checks as any cut: a sandbox such as
//    Landlock's may withhold the right; an append-only file is not
//    opened at all), and its whole new length is reserved
//    (posix_fallocate); where the file system may copy what is written
//    over, as any may but those known to write over a block where it
//    lies (ext2, ext3, ext4, tmpfs, XFS once no block is shared, FAT,
//    NTFS and the like; not btrfs, bcachefs, ZFS, an overlay, FUSE or a
//    network file system), its free space and the quotas that the
//    system reports for the file's owner and group (on btrfs, the
//    qgroup of its subvolume; on an overlay, those of its upper layer
//    too) must hold the copies too. Only then is it
//    cut to the new length, and written with its header last, so that a
//    run cut short never leaves a file claiming more than it holds.
//    Where the file cannot be cut or the space cannot be reserved (a
//    full disk, a quota, a file-size limit, a file system without the
//    call) the run fails with the old file whole; a write that fails
//    after that empties it (or removes it, when this run created it). A
//    file this run created is complete once written, and its folder then
//    flushed: where that flush fails, the run fails with the new file in
//    place, as after a rename (1). Writing in place answers a name that
//    cannot be replaced, never a replace that failed: an attribute that
//    finds no space, or any other failure, fails the run with the old
//    file whole.
//    macOS and the BSDs: the folder's flags are its st_flags; the lock is
//    flock's, which does meet a flock(1) lock the caller holds (the run
//    waits for it); macOS reserves the length by F_PREALLOCATE; every
//    file system but UFS, HFS, FAT, exFAT, ext2 and tmpfs counts as
//    copying what is written over, and only its free space is asked.
//    Windows: in place, under LockFileEx, is a file with more than one
//    name (a replace would part it from the others), one open in another
//    process that does not share its deletion (for longer than the two
//    seconds waited for it: a previewer or a scanner lets go sooner),
//    another user's (an owner other than the token's user, its default
//    owner, or a group of its that may own files), or one whose folder
//    refuses a new file. Runs take turns by a lock of their own, waited
//    for without a bound while the run that has it holds the file's bytes
//    too; another program's byte-range lock on the file (or on the turn's
//    byte alone) is waited for two seconds, and the run then fails with
//    the file whole. The space is reserved as the allocation size. A file that
//    another program has mapped cannot be cut: where the new file is the
//    shorter, that is tried first by cutting the last byte and putting it
//    back, where that frees no block (else the file is taken as one that
//    cannot be cut), and the run fails before a byte is written.
// 4. A file the user may not write is not replaced, though its folder
//    would allow the rename: it stays, as with a redirection.
//    Windows: a file with the read-only attribute.
// 5. Anything that is not a regular file (a device, a FIFO) is written
//    directly, and left alone on failure. A name of a descriptor of this
//    process (/dev/stdout, /dev/fd/N, /proc/self/fd/N, recognised through
//    /proc/self, in any PID namespace, and through links to them) is
//    written through that descriptor: at its offset and in its mode (an
//    O_APPEND file, a socket), never reopened, truncated or closed. A
//    regular file there is flushed to the disk; where that fails, the run
//    fails, what it wrote staying in the file (as after a failed write
//    there, the bytes before the offset as they were).
//    A link of procfs (/proc/PID/fd/N of another process, /proc/PID/exe)
//    names what the kernel resolves it to, never its text: that is
//    opened through the link, as a shell's redirection opens it, and a
//    regular file there is written in place (3), having no name of its
//    own in that folder to be replaced by (a file removed since has none
//    at all). The kernel's refusals stand (ETXTBSY for a running
//    program's file).
//    macOS and the BSDs: /dev/fd names the process's descriptors.
//    Windows: a device (NUL, CON, a pipe by name) is written directly;
//    Windows names no descriptor of a process's own.
// 6. Symbolic links are followed as the kernel would (at most 40), each
//    relative to its own folder's descriptor, and stay as they are. All
//    work is relative to the target's folder, so that a path as long as
//    the kernel allows stays usable, through links too. Where the name
//    changes between a look at it and its opening (another run replaced
//    the file, it was removed, a link took its place), or as the new file
//    is put in place (a link, or a file the new one may not replace,
//    which is given the name back), it is resolved and looked at again, up
//    to ten times: a name that keeps changing fails the run only where the
//    tenth look finds it changed. Where the name changes hands again
//    while a file is given it back, that file takes it over whatever holds
//    it then, or, where that is refused, goes, as a later rename would
//    have replaced it (a folder made there meanwhile keeps the name, and
//    the file goes): the name ends holding one of the files that took
//    it, as some order of the renames would have left it, and nothing is
//    left beside it. The kernel judges every link before it is followed:
//    it is opened as the last link of a path
//    (O_PATH), and one the kernel refuses (Linux's fs.protected_symlinks,
//    in a sticky folder that others may write: /tmp) fails the run with
//    nothing touched. In a sticky folder that others may write (or its
//    group may), an old file, FIFO or device is opened as a shell's
//    redirection opens it, with O_CREAT, so that the kernel's guards of
//    such folders judge it too (fs.protected_regular, protected_fifos): a
//    regular file to be replaced by a rename is opened so, for writing,
//    and closed, before anything is made. The settings are never read;
//    the answer is the kernel's, by the ids it compares, in a user
//    namespace and on an idmapped mount too (where stat shows an id not
//    mapped there as the overflow id), and where /proc/sys cannot be read.
//    macOS and the BSDs: the kernel guards no link beyond its usual
//    rules, and a link is followed without that open.
//    Windows: the system follows the links (symbolic links, junctions);
//    the file replaced is the one the path finally names.
// 7. SIGINT, SIGTERM and SIGHUP (the stop signals) are held while a
//    temporary file exists or a file is written in place: blocked on every
//    thread but the writer's workers, so that one sent to the process
//    stays pending for all to see, or is taken by a worker. A worker lets
//    the stops in from its start to its end, and the one that looks for
//    stops lets in one pending on it: one sent to a single thread (tgkill)
//    reaches a handler at once, wherever that thread is, and the handler
//    notes it in its signal's disposition, which every thread sees and
//    which outlives the thread. (The kernel itself drops a signal sent to
//    a thread in the instant it exits: from its last instruction of ours
//    until it is gone, no code of ours runs.) The writer stops soon after
//    one came, the temporary file is removed (a file written in place is
//    emptied), and unholding lets the signal end the process as it would
//    have.
//    A stop that comes after the last look for one, once the rename is
//    under way, is too late: the run ends as the completed write it is
//    (0, or 1 where the folder's flush then fails), so that a stopped
//    run's status always means the old file was kept. A stop signal the
//    caller ignores (nohup) or blocks is no request to stop. SIGXFSZ is
//    ignored throughout, so that a file-size limit is a failed write.
//    Windows: the stops are the console's events (Ctrl-C, Ctrl-Break, the
//    console closed, the user logged off, the system shut down), which a
//    console handler, set for the whole run, notes while they are held.
//    A stopped run ends with status STATUS_CONTROL_C_EXIT, also where
//    nothing is held (a device written directly; wine's own default would
//    end it with 0), and a stop after the commit is too late, as above.
//    On a close, the system ends the process as the handler returns: the
//    handler waits for the clean-up (up to the system's five seconds)
//    first. A process started with Ctrl-C ignored receives none.
// 8. Out of memory (std::bad_alloc) anywhere in a replace unwinds through
//    it with the temporary file removed and the signals unheld.
// Not held: a signal that ends the process at once (SIGKILL, SIGUSR1)
// leaves the old file whole, but may leave a named temporary file beside
// it: at any time where temporary files are named, and in the instant
// between naming a complete unnamed one and the rename where they are not;
// and in the instant after an exchange has put the new file in place, the
// old file under the temporary's name, until it is removed. A file given
// the name back that can be neither renamed nor removed (the file system
// failing in that instant) stays under the temporary's name.
#pragma once

#include <cstdint>
#include <functional>

#include "os/stops.h"

namespace dtmfgen {

// Writes the whole file to fd, open for writing at offset 0 (or, for a
// descriptor of ours, where it stands: rule 5). stops are the signals that
// ask it to stop; with header_last, fd can seek, and the writer makes sure
// that a file cut short never claims more than it holds. True when every
// byte was written; false when a write failed or a stop came.
using Writer = std::function<bool(int fd, const sys::Stops& stops, bool header_last)>;

// Writes the file named meno with write, which writes size bytes, by the
// rules above. Returns 0 when the file was written and closed, 1
// otherwise.
int replace(const char* meno, std::uint64_t size, const Writer& write);

} // namespace dtmfgen
