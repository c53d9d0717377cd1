// The system layer (os.h) on a POSIX system: Linux, macOS, the BSDs. What
// differs between those is linux.cpp's and bsd.cpp's (os/posix.h).
//
//   the stop signals       a disposition that records a stop; held, let in
//   the target             found by folders' descriptors, links followed
//                          one at a time by the kernel's own rules
//   written directly, or in place   open, lock, reserve, cut
//   replaced by a rename   the temporary, the identity carried by fchown,
//                          the attributes and fchmod, the renames
//   a writer's output      writev, pwrite, lseek
//   threads and their stacks   a stack of our own with a guard page
//   memory                 mapped, in huge pages where linux.cpp asks
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "os/posix.h"

namespace dtmfgen::sys {

namespace {

constexpr int stop_list[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

// The stop signals a run honours, and what holding them changed.
struct Stops {
    sigset_t set{};
    sigset_t old_mask{};
    struct sigaction old_xfsz {};
    struct sigaction old_stop[std::size(stop_list)] = {};
    unsigned notes_at = 0; // notes' count as the stops were held
};

namespace {

// ---- the stop signals ---------------------------------------------------------

// Rule 7's record of a stop: the handler note() turns its signal's
// disposition to noted(), which takes any further one, so that the
// kernel's disposition records, for every thread and beyond the thread it
// reached, that it came.
//
// note() also counts the stops it records, so that a look for a stop asks
// the kernel only once one has been counted since its run held them: a
// look costs no call while none has come. The count is a hint, shared by
// every run of the process; the dispositions stay the record.
void noted(int /*sig*/) {}

std::atomic<unsigned> notes{0};
// Counted only where that takes no lock (a handler may not wait for one):
// elsewhere (armel) every look asks the kernel.
constexpr bool counted = std::atomic<unsigned>::is_always_lock_free;

void note(int sig) {
    const int saved = errno;
    struct sigaction now {};
    now.sa_handler = noted;
    sigfillset(&now.sa_mask);
    now.sa_flags = SA_RESTART;
    sigaction(sig, &now, nullptr);
    if constexpr (counted)
        notes.fetch_add(1);
    errno = saved;
}

// True when sig came while held, and was noted.
bool came(int sig) {
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == noted;
}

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
int open_parent(int dir, const std::string& path) {
    const std::string f = folder(path);
    return posix::open_folder(path[0] == '/' ? AT_FDCWD : dir, f.c_str());
}

void describe(const struct stat& st, Look& l) {
    l.kind = S_ISREG(st.st_mode) ? Kind::file : S_ISLNK(st.st_mode) ? Kind::link : Kind::other;
    l.volume = static_cast<std::uint64_t>(st.st_dev);
    l.index = static_cast<std::uint64_t>(st.st_ino);
    l.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    l.owner = static_cast<std::uint32_t>(st.st_uid);
    l.group = static_cast<std::uint32_t>(st.st_gid);
    l.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
}

// Why an identity could not be carried over: refused (another user's
// file, an attribute only its owner or the system may set, attributes
// that cannot be listed or set, an id that the user namespace or the
// mount does not map, as an owner, a group or in an ACL entry: EINVAL,
// EOVERFLOW); or failed (no space for an attribute, an I/O error).
Outcome refusal() {
    return errno == EPERM || errno == EACCES || errno == ENOTSUP || errno == EOPNOTSUPP ||
                   errno == EINVAL || errno == EOVERFLOW
               ? Outcome::refused
               : Outcome::failed;
}

// The k-th name for a temporary file beside name, into out: `.NAME.PID-K`
// with at most 200 bytes of NAME, so that it stays within the 255 bytes a
// file name may have. Allocates nothing.
void temp_name(const std::string& name, unsigned k, char (&out)[256]) {
    std::snprintf(out, sizeof out, ".%.200s.%ld-%u", name.c_str(), static_cast<long>(getpid()), k);
}

// A folder where the kernel guards the old files that an open which may
// create meets (Linux's fs.protected_regular and protected_fifos): sticky,
// and others may write it; or one that cannot be looked at. There the
// kernel is let judge (open_old()), by the ids it compares, which stat
// need not show in a user namespace or on an idmapped mount (an id not
// mapped there shows as the overflow id).
bool guarded(int dir) {
    struct stat d {};
    return os::fstat(dir, &d) != 0 ||
           ((d.st_mode & S_ISVTX) != 0 && (d.st_mode & (S_IWOTH | S_IWGRP)) != 0);
}

// The file name in the folder dir opened with flags, a link not followed
// but for one the kernel resolves (posix::kernel_links()); -1 on failure.
int open_at(int dir, const char* name, int flags) {
    const int fd = os::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0 || errno != ELOOP)
        return fd;
    if (posix::kernel_links(dir) != 1) {
        errno = ELOOP;
        return -1;
    }
    return os::openat(dir, name, flags | O_CLOEXEC, 0);
}

// The old file at p, which a look found as was, opened with flags (for
// writing) into fd as the shell's `>` would meet it: with O_CREAT (of mode
// 0) in a guarded folder, so that the kernel's guards judge it. done: fd
// is on was; changed: another file, or none, has taken the name since
// (one that the open itself made, empty and of mode 0, is removed again);
// failed, with errno set.
Outcome open_old(const Place& p, int flags, const Look& was, int& fd) {
    const bool create = guarded(p.dir);
    fd = open_at(p.dir, p.name.c_str(), flags | (create ? O_CREAT : 0));
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP ? Outcome::changed : Outcome::failed;
    struct stat st {};
    if (os::fstat(fd, &st) != 0) {
        const int e = errno;
        os::close(fd);
        fd = -1;
        errno = e;
        return Outcome::failed;
    }
    // A file made now may have the number of the one removed just before.
    const bool same = static_cast<std::uint64_t>(st.st_dev) == was.volume &&
                      static_cast<std::uint64_t>(st.st_ino) == was.index;
    const bool made = create && S_ISREG(st.st_mode) && st.st_size == 0 &&
                      (st.st_mode & 07777) == 0 && st.st_nlink == 1 && st.st_uid == geteuid() &&
                      !(same && was.mode == 0 && was.size == 0);
    if (same && !made)
        return Outcome::done;
    if (made)
        (void)remove_made(p, fd);
    os::close(fd);
    fd = -1;
    return Outcome::changed;
}

// An exchange or rename the system or the file system has not.
int unsupported(int e) {
    return e == ENOSYS || e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP ? ENOTSUP : e;
}

} // namespace

// ---- the stops ---------------------------------------------------------------

// The stop signals, but for those the caller ignores or blocks.
int with_stops(const std::function<int(Stops&)>& run) {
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
    return run(stops);
}

void hold(Stops& s, bool stops) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGXFSZ, &ign, &s.old_xfsz);
    pthread_sigmask(SIG_BLOCK, nullptr, &s.old_mask);
    if (!stops)
        return;
    s.notes_at = notes.load();
    pthread_sigmask(SIG_BLOCK, &s.set, nullptr);
    struct sigaction on {};
    on.sa_handler = note;
    on.sa_flags = SA_RESTART;
    on.sa_mask = s.set;
    for (std::size_t k = 0; k < std::size(stop_list); ++k)
        if (sigismember(&s.set, stop_list[k]) == 1)
            sigaction(stop_list[k], &on, &s.old_stop[k]);
}

// Each stop signal gets its old disposition back, and a stop that came
// meanwhile ends the process as it would have (by then nothing of ours is
// left to clean up), unless the file was committed. Then its stops are
// ignored, pending ones dropped, for the rest of the process, on every
// thread: no stop can change its status after the commit, whichever
// thread the kernel gives it to.
void unhold(Stops& s, bool stops, bool committed) {
    sigaction(SIGXFSZ, &s.old_xfsz, nullptr);
    if (!stops)
        return;
    bool noted_here[std::size(stop_list)] = {};
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    for (std::size_t k = 0; k < std::size(stop_list); ++k) {
        struct sigaction was {};
        // Too late once committed: ignored, which drops a pending one.
        if (sigismember(&s.set, stop_list[k]) == 1 &&
            sigaction(stop_list[k], committed ? &ignored : &s.old_stop[k], &was) == 0)
            noted_here[k] = was.sa_handler == noted;
    }
    pthread_sigmask(SIG_SETMASK, &s.old_mask, nullptr); // a pending stop ends it here
    for (std::size_t k = 0; !committed && k < std::size(stop_list); ++k)
        if (noted_here[k])
            raise(stop_list[k]);
}

// From now on a stop sent to the calling thread reaches note(), where
// every thread sees it.
void let_in(const Stops& stops) noexcept { pthread_sigmask(SIG_UNBLOCK, &stops.set, nullptr); }

// A stop pending on the calling thread (or on the process) reaches note()
// for a moment's unblocking; the dispositions are asked only once note()
// has counted a stop since the hold.
bool stop_pending(const Stops& stops) {
    sigset_t pending;
    if (sigpending(&pending) == 0)
        for (const int sig : stop_list)
            if (sigismember(&stops.set, sig) == 1 && sigismember(&pending, sig) == 1) {
                sigset_t mask;
                pthread_sigmask(SIG_UNBLOCK, &stops.set, &mask);
                pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            }
    if (counted && notes.load() == stops.notes_at)
        return false;
    for (const int sig : stop_list)
        if (sigismember(&stops.set, sig) == 1 && came(sig))
            return true;
    return false;
}

// ---- the target ---------------------------------------------------------------

// Follows symbolic links from meno as the kernel would, through at most 40
// of them, each relative to its folder; false on failure (p.dir then
// closed). The links themselves stay as they are.
bool find(const char* meno, Place& p, int& ours) {
    const std::string m = meno;
    ours = -1;
    if (m.empty())
        return false;
    p.dir = open_parent(AT_FDCWD, m);
    p.name = base(m);
    for (int hops = 0; p.dir >= 0; ++hops) {
        const bool number = !p.name.empty() && p.name.size() <= 9 &&
                            p.name.find_first_not_of("0123456789") == std::string::npos;
        ours = number ? posix::descriptor_named(p.dir, p.name) : -1;
        if (ours >= 0)
            return true;
        if (ours == -2)
            break; // whether it is ours cannot be told
        ours = -1;
        if (p.name.empty())
            break; // a folder's name, ending in '/'
        struct stat l {};
        if (os::fstatat(p.dir, p.name.c_str(), &l, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(l.st_mode))
            return true;
        std::string to;
        if (hops == 40)
            break; // ELOOP
        // A link the kernel resolves is opened as it resolves it (look()).
        const int resolved = posix::kernel_links(p.dir);
        if (resolved == 1)
            return true;
        if (resolved == -1)
            break; // cannot be told: failed, the folder closed
        if (!posix::may_follow(p.dir, p.name.c_str()))
            break; // EACCES, as the kernel refuses it
        if (!posix::link_text(p.dir, p.name.c_str(), to)) {
            if (errno == EINVAL || errno == ENOENT)
                continue; // no link any more: looked at again, as a hop
            break;
        }
        const int next = open_parent(p.dir, to);
        os::close(p.dir);
        p.dir = next;
        p.name = base(to);
    }
    ours = -1;
    if (p.dir >= 0)
        os::close(p.dir);
    p.dir = -1;
    return false;
}

// A link the kernel resolves (posix::kernel_links()) is what it names.
bool look(const Place& p, Look& l) {
    struct stat st {};
    l = {};
    const char* name = p.name.c_str();
    if (os::fstatat(p.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const int resolved = S_ISLNK(st.st_mode) ? posix::kernel_links(p.dir) : 0;
        if (resolved == -1 || (resolved == 1 && os::fstatat(p.dir, name, &st, 0) != 0))
            return false;
        describe(st, l);
    } else if (errno != ENOENT)
        return false;
    return true;
}

bool look_open(int fd, Look& l) {
    struct stat st {};
    l = {};
    if (os::fstat(fd, &st) != 0)
        return false;
    describe(st, l);
    return true;
}

// In a guarded folder, the open that writes it in place, made for the
// kernel to judge and closed: the kernel's guards and permissions at once
// (a lease being broken is no refusal).
Outcome may_write(const Place& p, const Look& l) {
    if (guarded(p.dir)) {
        int fd = -1;
        const Outcome opened = open_old(p, O_WRONLY | O_NONBLOCK | O_NOCTTY, l, fd);
        if (fd >= 0)
            os::close(fd);
        return opened == Outcome::failed && (errno == EAGAIN || errno == EWOULDBLOCK)
                   ? Outcome::done
                   : opened;
    }
    if (os::faccessat(p.dir, p.name.c_str(), W_OK, AT_EACCESS) == 0)
        return Outcome::done;
    return errno == ENOENT ? Outcome::changed : Outcome::failed;
}

// A folder that keeps its names, a file that is a mount of its own, or
// one that a link the kernel resolves names (a deleted file has no name to
// replace).
Outcome replaceable(const Place& p, const Look& l) {
    if (const int resolved = posix::kernel_links(p.dir); resolved != 0)
        return resolved == 1 ? Outcome::refused : Outcome::failed;
    if (posix::keeps_names(p.dir))
        return Outcome::refused;
    struct stat d {};
    if (os::fstat(p.dir, &d) != 0)
        return Outcome::failed;
    return l.kind == Kind::file &&
                   posix::own_mount(p.dir, p.name.c_str(), static_cast<dev_t>(l.volume), d.st_dev)
               ? Outcome::refused
               : Outcome::done;
}

bool close_file(int fd) { return os::close(fd) == 0; }

int duplicate(int fd) { return os::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// ---- written directly, or in place ------------------------------------------------

// Opened as the shell's `>` would meet it (open_old()), which the
// kernel's guards judge in a guarded folder; not where a regular file has
// taken the name meanwhile.
Outcome open_direct(const Place& p, int& fd) {
    Look was;
    if (!look(p, was))
        return Outcome::failed;
    if (was.kind == Kind::file || was.kind == Kind::none)
        return Outcome::changed;
    return open_old(p, O_WRONLY | O_NOCTTY, was, fd);
}

// Open for reading too where the file allows it: where the file system
// has no fallocate of its own (ext2, ext3), the C library reserves the
// space by reading each block and writing back what it read.
Outcome open_in_place(const Place& p, bool create, int& fd) {
    const char* name = p.name.c_str();
    if (create) {
        fd = os::openat(p.dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } else {
        fd = open_at(p.dir, name, O_RDWR);
        if (fd < 0 && errno == EACCES)
            fd = open_at(p.dir, name, O_WRONLY);
    }
    if (fd >= 0)
        return Outcome::done;
    // A link, a file made, or the file gone, since the look.
    return errno == ELOOP || errno == EEXIST || errno == ENOENT ? Outcome::changed
                                                                : Outcome::failed;
}

// A file-size limit below the new size refuses it here: where the new
// file is the shorter, the room within the old length never meets it, and
// the write that does comes after the file is cut. So does a file this
// descriptor may not cut (a sandbox that withholds the right, as
// Landlock's may): the kernel checks a cut to the length the file has,
// which changes none of it, as it checks any other.
bool reserve(int fd, std::uint64_t size, std::uint64_t old) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        !set_length(fd, old))
        return false;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > static_cast<std::uint64_t>(limit.rlim_cur))
        return false;
    const auto len = static_cast<off_t>(size);
    const std::uint64_t within = std::min(size, old);
    return posix::room_to_overwrite(fd, static_cast<off_t>(within),
                                    static_cast<off_t>(size - within)) &&
           posix::allocate(fd, len) == 0;
}

bool set_length(int fd, std::uint64_t size) {
    return size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
           os::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool remove_made(const Place& p, int fd) {
    struct stat mine {};
    struct stat now {};
    return os::fstat(fd, &mine) == 0 &&
           os::fstatat(p.dir, p.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == mine.st_dev && now.st_ino == mine.st_ino &&
           os::unlinkat(p.dir, p.name.c_str(), 0) == 0;
}

// Where the folder cannot be opened for it (search permission alone:
// EACCES) or the file system has no such flush (EINVAL), the names are as
// durable as the system makes them by itself, and that is no failure.
bool flush_folder(const Place& p) {
    const int f = os::openat(p.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f < 0)
        return errno == EACCES;
    const bool flushed = flush(f) || errno == EINVAL;
    os::close(f);
    return flushed;
}

// ---- replaced by a rename -------------------------------------------------------

// Unnamed where the file system allows it (O_TMPFILE), else with a new
// name. The mode is 0600 when it replaces a file, 0666 for a new one (less
// the umask, or as the folder's default ACL says). Room for the name it
// may get later is taken now, so that naming it allocates nothing.
Outcome make_temp(const Place& p, bool replacing, Temp& t) {
    const mode_t mode = replacing ? 0600 : 0666;
    t.name.reserve(256);
    t.fd = posix::unnamed_file(p.dir, mode);
    if (t.fd < 0 && errno != EACCES && errno != EPERM && errno != EROFS)
        for (unsigned k = 0; k < 100; ++k) {
            char n[256];
            temp_name(p.name, k, n);
            t.fd = os::openat(p.dir, n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (t.fd >= 0) {
                t.name = n;
                break;
            }
            if (errno != EEXIST)
                break;
        }
    if (t.fd >= 0)
        return Outcome::done;
    return errno == EACCES || errno == EPERM ? Outcome::refused : Outcome::failed;
}

// Gives an unnamed file a name beside p's. A folder that lets a file be
// made unnamed may still refuse it a name (Landlock without the right to
// make files): that folder refuses a new file, as make_temp() says.
Outcome complete_temp(const Place& p, Temp& t) {
    if (!t.name.empty())
        return Outcome::done;
    for (unsigned k = 0; k < 100; ++k) {
        char n[256];
        temp_name(p.name, k, n);
        if (posix::name_file(t.fd, p.dir, n)) {
            t.name = n; // within the room make_temp() took
            return Outcome::done;
        }
        if (errno != EEXIST)
            return errno == EACCES || errno == EPERM ? Outcome::refused : Outcome::failed;
    }
    return Outcome::failed;
}

void remove_temp(const Place& p, Temp& t) noexcept {
    if (!t.name.empty())
        os::unlinkat(p.dir, t.name.c_str(), 0);
    if (t.fd >= 0)
        os::close(t.fd);
    t.fd = -1;
}

Outcome keep_file(const Place& p, int& fd) {
    fd = posix::open_kept(p.dir, p.name.c_str());
    if (fd >= 0)
        return Outcome::done;
    return errno == ENOENT || errno == ELOOP ? Outcome::changed : Outcome::failed;
}

namespace {

// The names of the extended attributes of the file fd (or kept by fd)
// into names; false when they cannot be read, errno then as the listing
// left it.
bool attribute_names(int fd, std::vector<std::string>& names) {
    names.clear();
    std::vector<char> all;
    for (;;) {
        const ssize_t n = posix::list_attributes(fd, nullptr, 0);
        if (n < 0)
            return false;
        all.resize(static_cast<std::size_t>(n));
        const ssize_t got = n == 0 ? 0 : posix::list_attributes(fd, all.data(), all.size());
        if (got >= 0) {
            all.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) // grown meanwhile: again
            return false;
    }
    for (std::size_t at = 0; at < all.size();) {
        const std::string one(all.data() + at);
        names.push_back(one);
        at += one.size() + 1;
    }
    return true;
}

// The names of the attributes of the old file (kept by from) and of the
// new one (fd) into theirs and ours; false
// where they cannot be told, errno then as the listing that failed left
// it. A listing refused with EOPNOTSUPP means a file system without
// attributes only where the other file's listing is refused so too and
// acl_unsupported() finds that the old file's ACL cannot be read either (the
// kernel reads it so to enforce it): both files then have none. A file
// system that refuses the listing but keeps an ACL (FUSE without
// listxattr), or a filter that refuses the listing alone (seccomp), is
// not one: what such a file carries is not known, never taken as nothing.
bool both_names(int from, int fd, std::vector<std::string>& theirs,
                std::vector<std::string>& ours) {
    const auto unlisted = [](int e) { return e == ENOTSUP || e == EOPNOTSUPP; };
    const bool old_known = attribute_names(from, theirs);
    const int old_error = errno;
    const bool new_known = attribute_names(fd, ours);
    if (old_known && new_known)
        return true;
    if (!old_known && !new_known && unlisted(old_error) && unlisted(errno) &&
        posix::acl_unsupported(from))
        return true; // none, both empty
    if (!old_known)
        errno = old_error;
    return false;
}

// Gives the file fd the extended attributes of the file kept by from, its
// ACL among them, and removes those fd has that from lacks (a folder's
// default ACL): 0, or the errno of what failed (EPERM, EACCES or
// EOPNOTSUPP where it was refused, or the attributes of either file
// cannot be listed: both_names()).
int copy_attributes(int from, int fd) {
    std::vector<std::string> theirs;
    std::vector<std::string> ours;
    if (!both_names(from, fd, theirs, ours))
        return errno;
    for (const std::string& a : ours)
        if (std::find(theirs.begin(), theirs.end(), a) == theirs.end() &&
            posix::remove_attribute(fd, a.c_str()) != 0)
            return errno;
    std::vector<char> value;
    for (const std::string& a : theirs) {
        const ssize_t n = posix::get_attribute(from, a.c_str(), nullptr, 0);
        if (n < 0)
            return errno;
        value.resize(static_cast<std::size_t>(n));
        const ssize_t got =
            n == 0 ? 0 : posix::get_attribute(from, a.c_str(), value.data(), value.size());
        if (got != n)
            return got < 0 ? errno : EIO; // changed meanwhile
        if (posix::set_attribute(fd, a.c_str(), value.data(), value.size()) != 0)
            return errno;
    }
    return posix::copy_acl(from, fd);
}

} // namespace

// The owner and group, then the extended attributes (the ACL among them),
// then the permission bits, without set-id and sticky bits, removing any
// attribute the new file has that the old one lacks.
Outcome carry_identity(int fd, int old, const Look& l) {
    struct stat mine {};
    if (os::fstat(fd, &mine) != 0)
        return Outcome::failed;
    const auto uid = static_cast<uid_t>(l.owner);
    const auto gid = static_cast<gid_t>(l.group);
    // A user may not give a file away (EPERM); an owner or group that the
    // user namespace or the mount does not map (shown as the overflow id)
    // cannot be given at all (EINVAL, EOVERFLOW).
    if ((mine.st_uid != uid || mine.st_gid != gid) && os::fchown(fd, uid, gid) != 0)
        return refusal();
    if (const int e = copy_attributes(old, fd); e != 0) {
        errno = e;
        return refusal();
    }
    return os::fchmod(fd, static_cast<mode_t>(l.mode & 0777)) == 0 ? Outcome::done : refusal();
}

int exchange(const Place& p, Temp& t) {
    return unsupported(posix::rename_exchange(p.dir, t.name.c_str(), p.name.c_str()));
}

int rename_new(const Place& p, Temp& t) {
    const int e = unsupported(posix::rename_noreplace(p.dir, t.name.c_str(), p.name.c_str()));
    if (e == 0)
        t.name.clear();
    return e;
}

int rename_over(const Place& p, Temp& t) {
    if (os::renameat(p.dir, t.name.c_str(), p.dir, p.name.c_str()) != 0)
        return errno;
    t.name.clear();
    return 0;
}

bool remove_name(const Place& p, const std::string& name) {
    return os::unlinkat(p.dir, name.c_str(), 0) == 0;
}

// ---- a writer's output ----------------------------------------------------------

bool write_parts(int fd, std::span<Part> parts) {
    constexpr std::size_t most = 256; // parts a call
    while (!parts.empty()) {
        iovec iov[most];
        const std::size_t n = std::min(parts.size(), most);
        for (std::size_t k = 0; k < n; ++k)
            iov[k] = {const_cast<unsigned char*>(parts[k].data), parts[k].size};
        const ssize_t r = os::writev(fd, iov, static_cast<int>(n));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // What the system took, off the front.
        auto left = static_cast<std::size_t>(r);
        while (!parts.empty() && left >= parts.front().size) {
            left -= parts.front().size;
            parts = parts.subspan(1);
        }
        if (!parts.empty()) {
            parts.front().data += left;
            parts.front().size -= left;
        }
    }
    return true;
}

std::int64_t offset_of(int fd) { return os::lseek(fd, 0, SEEK_CUR); }

bool write_at(int fd, const unsigned char* data, std::size_t size, std::int64_t at) {
    return os::pwrite(fd, data, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

bool rewritable(int fd) {
    struct stat st {};
    const int flags = os::fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_APPEND) == 0 && (flags & O_ACCMODE) != O_RDONLY &&
           os::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool set_offset(int fd, std::int64_t at) {
    return os::lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at);
}

// ---- threads and their stacks -------------------------------------------------------

static_assert(sizeof(pthread_t) <= sizeof(Worker::id) && alignof(pthread_t) <= 8);

namespace {

struct Waits {
    std::mutex m;
    std::condition_variable turned[2];
};
static_assert(sizeof(Waits) <= sizeof(Turns::bytes) && alignof(Waits) <= alignof(Turns));

Waits& waits(Turns& t) { return *std::launder(reinterpret_cast<Waits*>(t.bytes)); }

} // namespace

void open_turns(Turns& t) { new (t.bytes) Waits; }
void close_turns(Turns& t) noexcept { waits(t).~Waits(); }
void lock_turns(Turns& t) { waits(t).m.lock(); }
void unlock_turns(Turns& t) { waits(t).m.unlock(); }
void wake_turn(Turns& t, unsigned which) { waits(t).turned[which].notify_one(); }

void wait_turn(Turns& t, unsigned which) {
    std::unique_lock<std::mutex> held(waits(t).m, std::adopt_lock);
    waits(t).turned[which].wait(held);
    held.release(); // still held, by the caller
}

namespace {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// size, at least what the C library needs, in whole pages.
std::size_t stack_size(std::size_t size) {
    const std::size_t page = page_size();
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    return (std::max(size, least) + page - 1) / page * page;
}

} // namespace

bool start_worker(Worker& w, void* (*body)(void*), void* arg, std::size_t wanted) {
    const std::size_t page = page_size();
    const std::size_t size = stack_size(wanted);
    // The stack, with a guard page below it; ours, so that no cache of
    // the C library's keeps it once the thread is joined.
    void* const map =
        os::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, posix::stack_flags(), -1, 0);
    if (map == MAP_FAILED)
        return false;
    pthread_attr_t attr;
    pthread_t id{};
    bool ok = os::mprotect(map, page, PROT_NONE) == 0 && pthread_attr_init(&attr) == 0;
    if (ok) {
        ok = pthread_attr_setstack(&attr, static_cast<char*>(map) + page, size) == 0 &&
             os::pthread_create(&id, &attr, body, arg) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        os::munmap(map, size + page);
        return false;
    }
    std::memcpy(w.id, &id, sizeof id);
    w.stack = map;
    w.size = size;
    return true;
}

void join_worker(Worker& w) {
    pthread_t id;
    std::memcpy(&id, w.id, sizeof id);
    pthread_join(id, nullptr);
    os::munmap(w.stack, w.size + page_size());
}

long long stack_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_STACK, &r) != 0 || r.rlim_cur == RLIM_INFINITY ||
        r.rlim_cur > static_cast<rlim_t>(LLONG_MAX))
        return -1;
    return static_cast<long long>(r.rlim_cur);
}

// ---- memory ------------------------------------------------------------------------------

namespace {

// size in whole huge pages (or whole pages, where the system has none).
std::size_t in_pages(std::size_t size) {
    const std::size_t unit = std::max(posix::huge_page(), page_size());
    return (size + unit - 1) / unit * unit;
}

} // namespace

// Mapped a huge page larger than asked, and trimmed to the alignment.
void* take_pages(std::size_t size) {
    const std::size_t whole = in_pages(size);
    const std::size_t align = posix::huge_page();
    const std::size_t extra = align > page_size() ? align : 0;
    void* const map =
        os::mmap(nullptr, whole + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    // The bytes before the alignment, counted from the address; the
    // pointers stay the mapping's own.
    const auto at = reinterpret_cast<std::uintptr_t>(map);
    const std::size_t before = extra == 0 ? 0 : (align - at % align) % align;
    char* const p = static_cast<char*>(map) + before;
    if (before > 0)
        os::munmap(map, before);
    if (extra > before)
        os::munmap(p + whole, extra - before);
    posix::ask_huge_pages(p, whole);
    return p;
}

void give_pages(void* p, std::size_t size) noexcept {
    if (p != nullptr)
        os::munmap(p, in_pages(size));
}

} // namespace dtmfgen::sys
