// The rules are listed in replace.h. The code follows them in order: the
// target is found (links followed relative to their folders), then written
// directly, by a rename, or in place. The calls that differ between
// systems are system.h's.
#include "replace/replace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "replace/system.h"

namespace dtmfgen {

// The stop signals that ask a run to stop, on a POSIX system.
struct Stops {
    sigset_t set;
};

namespace {

// ---- the stop signals ---------------------------------------------------------

constexpr int stop_list[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals, but for those the caller ignores or blocks.
Stops stop_signals() {
    sigset_t blocked;
    Stops stops{};
    sigemptyset(&stops.set);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (const int sig : stop_list) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN &&
            sigismember(&blocked, sig) != 1)
            sigaddset(&stops.set, sig);
    }
    return stops;
}

// While stops are held they are blocked on every thread of ours but the
// workers, so that one sent to the process stays pending for all to see
// (sigpending()) or reaches a worker. A stop that reaches a thread's
// handler (note()) turns its signal's disposition to noted(), which takes
// any further one: the kernel's disposition then records, for every
// thread, that it came. A worker lets the stops in from its start
// (let_in()), and a thread that looks for stops (stop_pending()) lets in
// one pending on it alone, so that a stop sent to one thread (tgkill)
// outlives it, wherever it was.
void noted(int /*sig*/) {}

void note(int sig) {
    const int saved = errno;
    struct sigaction now {};
    now.sa_handler = noted;
    sigfillset(&now.sa_mask);
    now.sa_flags = SA_RESTART;
    sigaction(sig, &now, nullptr);
    errno = saved;
}

// True when sig came while held, and was noted.
bool came(int sig) {
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == noted;
}

// While it lives, the stops held (when hold) and SIGXFSZ ignored. Its end
// gives each stop signal its old disposition back and lets a stop that
// came meanwhile end the process as it would have (by then nothing of ours
// is left to clean up), unless the file was committed: a run whose new
// file is in place has done what was asked, and ends as the completed
// write it is. Its stops are then ignored, pending ones dropped, for the
// rest of the process, on every thread: no stop can change its status
// after the commit, whichever thread the kernel gives it to.
struct Held {
    sigset_t stops{};
    bool hold;
    bool committed = false;
    sigset_t old_mask{};
    struct sigaction old_xfsz {};
    struct sigaction old_stop[std::size(stop_list)] = {};
    Held(const Stops& s, bool h) : stops(s.set), hold(h) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGXFSZ, &ign, &old_xfsz);
        pthread_sigmask(SIG_BLOCK, nullptr, &old_mask);
        if (!hold)
            return;
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        struct sigaction on {};
        on.sa_handler = note;
        on.sa_flags = SA_RESTART;
        on.sa_mask = stops;
        for (std::size_t k = 0; k < std::size(stop_list); ++k)
            if (sigismember(&stops, stop_list[k]) == 1)
                sigaction(stop_list[k], &on, &old_stop[k]);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        sigaction(SIGXFSZ, &old_xfsz, nullptr);
        if (!hold)
            return;
        bool noted_here[std::size(stop_list)] = {};
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        sigemptyset(&ignored.sa_mask);
        for (std::size_t k = 0; k < std::size(stop_list); ++k) {
            struct sigaction was {};
            // Too late once committed: ignored, which drops a pending one.
            if (sigismember(&stops, stop_list[k]) == 1 &&
                sigaction(stop_list[k], committed ? &ignored : &old_stop[k], &was) == 0)
                noted_here[k] = was.sa_handler == noted;
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); // a pending stop ends it here
        for (std::size_t k = 0; !committed && k < std::size(stop_list); ++k)
            if (noted_here[k])
                raise(stop_list[k]);
    }
};

// ---- the target ---------------------------------------------------------------

// The folder and the last component of path.
std::string folder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder descriptor of folder(path), relative to dir for a relative
// path; -1 on failure.
int open_folder(int dir, const std::string& path) {
    const std::string f = folder(path);
    return sys::open_folder(path[0] == '/' ? AT_FDCWD : dir, f.c_str());
}

struct Target {
    int dir = -1;        // the folder of the name the links finally lead to
    std::string name;    // that name in it
    int descriptor = -1; // the descriptor of ours that some hop names
};

// Follows symbolic links from meno as the kernel would, through at most 40
// of them, each relative to its folder; false on failure (t.dir then
// closed). The links themselves stay as they are.
bool resolve(const std::string& meno, Target& t) {
    if (meno.empty())
        return false;
    t.dir = open_folder(AT_FDCWD, meno);
    t.name = base(meno);
    for (int hops = 0; t.dir >= 0; ++hops) {
        t.descriptor = sys::descriptor_named(t.dir, t.name);
        if (t.descriptor >= 0)
            return true;
        if (t.descriptor == -2)
            break; // whether it is ours cannot be told
        if (t.name.empty())
            break; // a folder's name, ending in '/'
        struct stat l {};
        if (fstatat(t.dir, t.name.c_str(), &l, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(l.st_mode))
            return true;
        std::string to;
        if (hops == 40)
            break; // ELOOP
        if (!sys::link_text(t.dir, t.name.c_str(), to)) {
            if (errno == EINVAL || errno == ENOENT)
                continue; // no link any more: looked at again, as a hop
            break;
        }
        const int next = open_folder(t.dir, to);
        close(t.dir);
        t.dir = next;
        t.name = base(to);
    }
    if (t.dir >= 0)
        close(t.dir);
    return false;
}

// The outcome of one look at the target: written, failed, to be written
// in place, or not begun because the name changed meanwhile (another run
// replaced the file, a link took its place), so that it is looked at
// again.
enum class Replaced { done, failed, in_place, changed };

// ---- written directly, or in place ------------------------------------------------

// An open descriptor, closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    // Closes it now: false when the close reported a failure.
    bool release() {
        const int f = fd;
        fd = -1;
        return f < 0 || close(f) == 0;
    }
};

// Writes through a descriptor this process inherited (standard output
// under any of its names): at its offset, in its mode, never reopened,
// truncated or closed, so that what came before it stays.
int through(int fd, const Writer& write, const Stops& stops) {
    const Held held(stops, false);
    return write(fd, stops, false) ? 0 : 1;
}

// Writes a device or a FIFO, directly. Nothing is held there: a write into
// a stalled pipe must stay interruptible, and nothing would be left to
// clean up. changed when a regular file has taken the name meanwhile.
Replaced direct(int dir, const std::string& name, const Writer& write, const Stops& stops) {
    const Held held(stops, false);
    Fd f(openat(dir, name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (f.fd < 0)
        return errno == ENOENT || errno == ELOOP ? Replaced::changed : Replaced::failed;
    if (fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode))
        return Replaced::changed;
    bool ok = write(f.fd, stops, false);
    if (!f.release())
        ok = false;
    return ok ? Replaced::done : Replaced::failed;
}

// Closes f, a file written in place, as a check that everything reached
// the file system (a file system that reports its failures on close does
// so for every close of the file): its duplicate spare, taken before a
// byte was touched, is closed first, while undo can still empty the file.
// The last close cannot fail the run any more: what it would report, the
// first has.
bool close_in_place(Fd& f, Fd& spare, const std::function<void()>& undo) {
    if (!spare.release()) {
        undo();
        return false;
    }
    [[maybe_unused]] const bool closed = f.release();
    return true;
}

// Flushes the names in the folder dir to the disk: a rename, or a file
// made, outlasts a power cut once this returns. Where the folder cannot be
// opened for it (search permission alone) or the file system has no such
// flush, the names are as durable as the system makes them by itself.
void flush_folder(int dir) {
    const Fd f(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd >= 0) [[maybe_unused]]
        const bool flushed = sys::flush(f.fd);
}

// The file `name` in the folder dir written in place with the size bytes
// the writer writes. Another run writing it in place waits for the lock;
// the wait is not held, since nothing has been touched yet. The space is
// reserved before a byte of the old file is touched: where it cannot be,
// the old file stays whole and the run fails. On a failure after that, a
// file we created is removed if its name still names it, and any other
// emptied.
Replaced in_place(int dir, const std::string& name, std::uint64_t size, const Writer& write,
                  const Stops& stops) {
    // Open for reading too where the file allows it: where the file system
    // has no fallocate of its own (ext2, ext3), the C library reserves the
    // space by reading each block and writing back what it read.
    Fd f(openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0 && errno == EACCES)
        f.fd = openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    bool created = false;
    if (f.fd < 0 && errno == ENOENT) {
        f.fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = f.fd >= 0;
    }
    if (f.fd < 0) // a link, or a file made, since the look
        return errno == ELOOP || errno == EEXIST ? Replaced::changed : Replaced::failed;
    // Without the lock (a file system that has none) the write goes ahead.
    [[maybe_unused]] const bool locked = sys::lock_whole(f.fd);
    Held held(stops, true);
    struct stat mine {};
    if (fstat(f.fd, &mine) != 0 || !S_ISREG(mine.st_mode) ||
        size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return Replaced::failed;
    const auto remove_created = [&] {
        struct stat now {};
        return created && fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
               now.st_dev == mine.st_dev && now.st_ino == mine.st_ino &&
               unlinkat(dir, name.c_str(), 0) == 0;
    };
    // Every descriptor the commit needs (a spare for the checked close) is
    // taken, and the space reserved, before a byte is touched: too few
    // descriptors, like too little room, fail the run with the old file
    // whole.
    const auto len = static_cast<off_t>(size);
    Fd spare(dup(f.fd));
    if (spare.fd < 0 || sys::reserve(f.fd, len) != 0 ||
        !sys::room_to_overwrite(f.fd, std::min(len, mine.st_size))) {
        // Nothing of the old contents was touched; a size the attempt
        // grew is given back.
        if (!remove_created()) [[maybe_unused]]
            const int back = ftruncate(f.fd, mine.st_size);
        return Replaced::failed;
    }
    const std::function<void()> undo = [&] {
        if (!remove_created()) [[maybe_unused]]
            const int emptied = ftruncate(f.fd, 0);
    };
    // The file keeps at least its old length until the new contents are
    // whole, and only then is cut to theirs: whatever header it has at any
    // moment (the old one, the writer's that claims nothing, the new one)
    // claims no more than it holds.
    bool ok = false;
    try {
        ok = write(f.fd, stops, true) && ftruncate(f.fd, len) == 0 && sys::flush(f.fd);
    } catch (...) {
        undo();
        throw;
    }
    if (!ok)
        undo();
    // The lock goes with the descriptor.
    if (ok && !close_in_place(f, spare, undo))
        ok = false;
    if (ok && created)
        flush_folder(dir);
    held.committed = ok;
    return ok ? Replaced::done : Replaced::failed;
}
// ---- replaced by a rename -------------------------------------------------------

// A temporary file beside the target: its descriptor, and its name while
// it has one. It is removed when it goes out of scope with a name.
struct Temp {
    int dir;
    Fd file;
    char name[256] = {};
    explicit Temp(int d) : dir(d) {}
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    ~Temp() {
        if (name[0] != '\0')
            unlinkat(dir, name, 0);
    }
};

// The k-th name for a temporary file beside name, into out: `.NAME.PID-K`
// with at most 200 bytes of NAME, so that it stays within the 255 bytes a
// file name may have. Allocates nothing.
void temp_name(const std::string& name, unsigned k, char (&out)[256]) {
    std::snprintf(out, sizeof out, ".%.200s.%ld-%u", name.c_str(), static_cast<long>(getpid()), k);
}

// Makes t's file in its folder, for replacing name: unnamed where the file
// system allows it, else with a new name. mode is 0600 when it replaces a
// file, 0666 for a new one (less the umask, or as the folder's default ACL
// says). False when none can be made.
bool make_temp(Temp& t, const std::string& name, mode_t mode) {
    t.file.fd = sys::unnamed_file(t.dir, mode);
    if (t.file.fd >= 0 || errno == EACCES || errno == EPERM || errno == EROFS)
        return t.file.fd >= 0;
    for (unsigned k = 0; k < 100; ++k) {
        char n[256];
        temp_name(name, k, n);
        t.file.fd = openat(t.dir, n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (t.file.fd >= 0) {
            std::memcpy(t.name, n, sizeof n);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Gives t's unnamed file a name beside name. Allocates nothing, so that
// no failure can come between the link and t knowing its name.
bool link_temp(Temp& t, const std::string& name) {
    for (unsigned k = 0; k < 100; ++k) {
        char n[256];
        temp_name(name, k, n);
        if (sys::name_file(t.file.fd, t.dir, n)) {
            std::memcpy(t.name, n, sizeof n);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Why an identity could not be carried over: refused (another user's
// file, an attribute only its owner or the system may set, a file system
// without attributes), which a write in place answers; or failed (no
// space for an attribute, an I/O error), which fails the run.
Replaced refusal() {
    return errno == EPERM || errno == EACCES || errno == ENOTSUP || errno == EOPNOTSUPP
               ? Replaced::in_place
               : Replaced::failed;
}

// Gives the new file fd the owner, group, extended attributes (the ACL
// among them) and permission bits of the old file st, held by from, in
// that order, removing any it has that the old file lacks: done, or
// in_place or failed as refusal() says.
Replaced carry_identity(int fd, int from, const struct stat& st) {
    struct stat mine {};
    if (fstat(fd, &mine) != 0)
        return Replaced::failed;
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        fchown(fd, st.st_uid, st.st_gid) != 0)
        return refusal(); // a user may not give a file away
    if (const int e = sys::copy_attributes(from, fd); e != 0) {
        errno = e;
        return refusal();
    }
    // The bits of the file replaced, without set-id and sticky bits.
    return fchmod(fd, st.st_mode & 0777) == 0 ? Replaced::done : refusal();
}

// The old file st as it is now, through a descriptor that stays on it,
// through which its attributes are read: done, or changed when it has been
// replaced meanwhile, or failed when it cannot be held.
Replaced hold_old(int dir, const std::string& name, const struct stat& st, Fd& old) {
    old.fd = sys::hold_file(dir, name.c_str());
    struct stat now {};
    if (old.fd < 0)
        return errno == ENOENT || errno == ELOOP ? Replaced::changed : Replaced::failed;
    if (fstat(old.fd, &now) != 0)
        return Replaced::failed;
    return now.st_ino == st.st_ino && now.st_dev == st.st_dev ? Replaced::done : Replaced::changed;
}

// The identity of whatever regular file stands at the name now given to
// the temporary file fd, which carries that of old so far (none, where
// have is false): the file at the name may have been replaced while the
// new one was written. done when fd carries the identity of the file there,
// which old and have then say (have false: none is there); changed when
// something else than a regular file is there, or the name keeps changing.
Replaced carry_latest(int dir, const std::string& name, bool& have, struct stat& old, int fd) {
    for (int looks = 0; looks < 10; ++looks) {
        struct stat now {};
        if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            have = false;
            return errno == ENOENT ? Replaced::done : Replaced::failed;
        }
        if (!S_ISREG(now.st_mode))
            return Replaced::changed;
        if (have && now.st_dev == old.st_dev && now.st_ino == old.st_ino)
            return Replaced::done;
        if (faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) {
            if (errno == ENOENT)
                continue;
            return Replaced::failed;
        }
        Fd kept;
        const Replaced held = hold_old(dir, name, now, kept);
        if (held == Replaced::done) {
            have = true;
            old = now;
            return carry_identity(fd, kept.fd, now);
        }
        if (held != Replaced::changed)
            return held;
    }
    return Replaced::changed;
}

// Whether the files a and b have the same owner, group and permission
// bits: what the new file carries of the one it replaces, but for its
// extended attributes, which are not compared.
bool same_identity(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

// Puts the complete temporary file t (mine, as fstat gave it) over name,
// where the file last (none, where have is false) stands as far as the
// last look saw. Where the system can exchange two names at once, the name
// and t's are exchanged and what came out is looked at: the file last, or
// one whose owner, group and bits the new file carries, is replaced (it is
// removed with t's name); anything else, which took the name in the last
// instant (another user's file, a link), is put back, and the name is
// looked at again (changed). A new name is renamed to where nothing may
// be; a name that comes or goes meanwhile is tried again the other way, up
// to ten times. Elsewhere a plain rename: a file moved onto the name after
// the last look is then replaced with the identity of last.
Replaced put_in_place(Temp& t, const std::string& name, bool have, const struct stat& last,
                      const struct stat& mine) {
    const int dir = t.dir;
    int put = 0;
    for (int tries = 0; tries < 10; ++tries) {
        put = have ? sys::exchange(dir, t.name, name.c_str())
                   : sys::rename_new(dir, t.name, name.c_str());
        if (put == ENOENT || put == EEXIST) { // gone, or come, in the last instant
            have = put == EEXIST;
            continue;
        }
        if (put != 0)
            break;
        if (!have) {
            t.name[0] = '\0'; // it is the target now
            return Replaced::done;
        }
        struct stat out {};
        if (fstatat(dir, t.name, &out, AT_SYMLINK_NOFOLLOW) == 0 &&
            ((out.st_dev == last.st_dev && out.st_ino == last.st_ino) || same_identity(out, mine)))
            return Replaced::done; // t's name, the old file's now, goes with t
        struct stat back {};
        if (sys::exchange(dir, t.name, name.c_str()) == 0 &&
            fstatat(dir, t.name, &back, AT_SYMLINK_NOFOLLOW) == 0 && back.st_dev == mine.st_dev &&
            back.st_ino == mine.st_ino)
            return Replaced::changed; // put back; t's name is the new file's again
        // Not put back, or another file came meanwhile: what is under t's
        // name is not ours to remove.
        t.name[0] = '\0';
        return Replaced::changed;
    }
    if (put == ENOENT || put == EEXIST)
        return Replaced::changed;
    if (put != ENOSYS && put != EINVAL && put != ENOTSUP && put != EOPNOTSUPP)
        errno = put;
    else if (renameat(dir, t.name, dir, name.c_str()) == 0) {
        t.name[0] = '\0';
        return Replaced::done;
    }
    return errno == EBUSY || errno == EXDEV || errno == EPERM ? Replaced::in_place
                                                              : Replaced::failed;
}

// Writes name in dir beside it and renames the result over it; old is the
// file replaced, or null for a new name. The temporary file is written
// whole, flushed to the disk, given the identity of the file it replaces
// (the one at the name by then), named, and closed; only then is it
// renamed over the name, so that a power cut leaves the old file or the
// new one, and nothing after the rename can fail. An unnamed file is named
// only once it is complete.
Replaced by_rename(int dir, const std::string& name, const struct stat* old, const Writer& write,
                   const Stops& stops) {
    Fd kept; // the old file, whose attributes are read through it
    if (old != nullptr) {
        const Replaced held = hold_old(dir, name, *old, kept);
        if (held != Replaced::done)
            return held;
    }
    Held held(stops, true);
    Temp t(dir);
    if (!make_temp(t, name, old != nullptr ? 0600 : 0666))
        return errno == EACCES || errno == EPERM ? Replaced::in_place : Replaced::failed;
    if (old != nullptr) {
        const Replaced carried = carry_identity(t.file.fd, kept.fd, *old);
        if (carried != Replaced::done)
            return carried;
    }
    if (!write(t.file.fd, stops, false) || !sys::flush(t.file.fd) || stop_pending(stops))
        return Replaced::failed;
    struct stat last {};
    bool have = old != nullptr;
    if (have)
        last = *old;
    const Replaced latest = carry_latest(dir, name, have, last, t.file.fd);
    if (latest != Replaced::done)
        return latest;
    struct stat mine {};
    if (fstat(t.file.fd, &mine) != 0 || (t.name[0] == '\0' && !link_temp(t, name)) ||
        !t.file.release() || stop_pending(stops))
        return Replaced::failed;
    const Replaced put = put_in_place(t, name, have, last, mine);
    if (put != Replaced::done)
        return put;
    held.committed = true;
    if (t.name[0] != '\0' && unlinkat(dir, t.name, 0) == 0) // the old file, exchanged out
        t.name[0] = '\0';
    flush_folder(dir);
    return Replaced::done;
}

// One look at the target found, written as the rules say.
Replaced write_target(const Target& t, std::uint64_t size, const Writer& write,
                      const Stops& stops) {
    struct stat st {};
    const bool exists = fstatat(t.dir, t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return Replaced::failed;
    if (exists && S_ISLNK(st.st_mode))
        return Replaced::changed; // a link since it was resolved
    if (exists && !S_ISREG(st.st_mode))
        return direct(t.dir, t.name, write, stops);
    if (exists && faccessat(t.dir, t.name.c_str(), W_OK, AT_EACCESS) != 0)
        return errno == ENOENT ? Replaced::changed : Replaced::failed;
    struct stat d {};
    // A file that is a mount of its own is written in place. A folder
    // that cannot be looked at fails the run: in place answers a
    // name that cannot be replaced, never a failure.
    Replaced done = Replaced::in_place;
    if (!sys::keeps_names(t.dir)) {
        if (fstat(t.dir, &d) != 0)
            return Replaced::failed;
        if (!exists || !sys::own_mount(t.dir, t.name.c_str(), st, d))
            done = by_rename(t.dir, t.name, exists ? &st : nullptr, write, stops);
    }
    if (done == Replaced::in_place)
        return in_place(t.dir, t.name, size, write, stops);
    return done;
}

} // namespace

// From now on a stop sent to the calling thread reaches note(), where
// every thread sees it.
void let_in(const Stops& stops) noexcept { pthread_sigmask(SIG_UNBLOCK, &stops.set, nullptr); }

// A stop pending on the calling thread (or on the process) reaches note()
// for a moment's unblocking.
bool stop_pending(const Stops& stops) {
    sigset_t pending;
    if (sigpending(&pending) == 0)
        for (const int sig : stop_list)
            if (sigismember(&stops.set, sig) == 1 && sigismember(&pending, sig) == 1) {
                sigset_t mask;
                pthread_sigmask(SIG_UNBLOCK, &stops.set, &mask);
                pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            }
    for (const int sig : stop_list)
        if (sigismember(&stops.set, sig) == 1 && came(sig))
            return true;
    return false;
}

int replace(const char* meno, std::uint64_t size, const Writer& write) {
    const Stops stops = stop_signals();
    // The name is resolved again at every look: where another run replaces
    // the file, or a link takes its place, between a look and our hold on
    // it, it is looked at again, the identity to carry over being the new
    // file's.
    for (int looks = 1;; ++looks) {
        Target t;
        if (meno == nullptr || !resolve(meno, t))
            return 1;
        const Fd dir(t.dir);
        if (t.descriptor >= 0)
            return through(t.descriptor, write, stops);
        const Replaced done = write_target(t, size, write, stops);
        if (done != Replaced::changed || looks == 10)
            return done == Replaced::done ? 0 : 1;
    }
}

} // namespace dtmfgen
