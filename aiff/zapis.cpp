// Opening and closing the output file: how zapis() makes sure that a failed,
// interrupted or concurrent run never damages what was there, nor widens
// who may read or write it.
//
// The rule. A regular file, or a name where nothing exists yet, is replaced
// by a rename: the signal is written into a new file beside it (unnamed,
// O_TMPFILE, where the file system has them, else `.NAME.PID-K`), which is
// flushed to the disk and only then renamed over the name. That is done
// only where the new file can carry everything of the old one's identity
// that bears on access: its owner and group, its permission bits, and
// every extended attribute (the ACL, system.posix_acl_access, and security
// labels among them). Where one of them cannot be carried over (another
// user's file, an attribute that is refused), where the folder keeps its
// names (append-only or immutable), or where the rename is refused (a
// bind-mounted file: EBUSY or EXDEV; a sticky folder: EPERM), the file is
// written in place, as a shell's redirection would: opened without
// truncating, locked against other runs writing it in place (an exclusive
// open-file-description lock, which does not meet a flock(1) lock the
// caller may hold), only then truncated, and its header written last, so
// that a run cut short leaves no file claiming more samples than it holds.
// A read-only folder with a writable file is written in place too.
//
// No instant is wider than the old file: the new file starts readable by
// its owner alone (0600), takes the old owner and group, then the old
// extended attributes (the ACL sets the group bits to its mask as it
// comes), then the old permission bits. A new name gets what touch would
// give it: the kernel applies the umask or the folder's default ACL at
// creation, and no bits are set after it.
//
// Everything happens relative to a descriptor of the target's folder, so
// that a path as long as the kernel allows stays usable.
//
// SIGINT, SIGTERM and SIGHUP are held while a temporary file exists or a
// file is written in place; the writer stops within 4 MiB once one is
// pending, the temporary file is removed (a file written in place is
// emptied), and unholding lets the signal end the process as it would
// have. A signal that the caller ignores (nohup) or blocks is no request to
// stop and is left as it is. SIGXFSZ is ignored, so that a file-size limit
// is a failed write.
//
// Anything that is not a regular file (a device, a FIFO), and any name that
// reaches a descriptor of this process (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N), is written directly and left alone on failure.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aiff/aiff.h"

namespace dtmfgen {

namespace {

// The folder and the last component of path.
std::string folder(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when path names a descriptor of this process: a number in
// /proc/<our pid>/fd or /proc/<our pid>/task/<tid>/fd, however reached
// (/dev/fd, /proc/self, /proc/thread-self).
bool descriptor_name(const std::string& path) {
    const std::string b = base(path);
    if (b.empty() || b.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char real[PATH_MAX];
    if (realpath(folder(path).c_str(), real) == nullptr)
        return false;
    const std::string dir = real;
    const std::string mine = "/proc/" + std::to_string(getpid()) + "/";
    return dir.starts_with(mine) && dir.ends_with("/fd");
}

struct Resolved {
    std::string path; // the name the links finally lead to; empty on failure
    bool descriptor;  // some hop is a name of a descriptor of ours
};

// Follows symbolic links from path as the kernel would, through at most 40
// of them (the links themselves stay as they are).
Resolved resolve(std::string path) {
    for (int hops = 0;; ++hops) {
        if (descriptor_name(path))
            return {path, true};
        struct stat l {};
        if (lstat(path.c_str(), &l) != 0 || !S_ISLNK(l.st_mode))
            return {path, false};
        if (hops == 40)
            return {{}, false}; // ELOOP
        char link[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof link)
            return {{}, false};
        const std::string to(link, static_cast<std::size_t>(n));
        const auto slash = path.rfind('/');
        if (to[0] == '/' || slash == std::string::npos) {
            path = to;
        } else {
            path.resize(slash + 1);
            path += to;
        }
    }
}

// The signals that stop a write: SIGINT, SIGTERM and SIGHUP, but for those
// the caller ignores or blocks.
sigset_t stop_signals() {
    sigset_t blocked;
    sigset_t stops;
    sigemptyset(&stops);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN &&
            sigismember(&blocked, sig) != 1)
            sigaddset(&stops, sig);
    }
    return stops;
}

// The stop signals held (when hold) and SIGXFSZ ignored, until unguard().
struct Guard {
    sigset_t old_mask;
    struct sigaction old_xfsz;
};

void guard(Guard& g, const sigset_t& stops, bool hold) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_BLOCK, hold ? &stops : &none, &g.old_mask);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGXFSZ, &ign, &g.old_xfsz);
}

// Unholding delivers a signal that came meanwhile: by then nothing of ours
// is left to clean up.
void unguard(const Guard& g) {
    sigaction(SIGXFSZ, &g.old_xfsz, nullptr);
    sigprocmask(SIG_SETMASK, &g.old_mask, nullptr);
}

// Writes a device, a FIFO or a descriptor's name, directly. Nothing is
// held there: a write into a stalled pipe must stay interruptible, and
// nothing would be left to clean up. A file-size limit still fails the
// write rather than ending the process.
int direct(const char* meno, const Signal& x, const sigset_t& stops) {
    Guard g{};
    guard(g, stops, false);
    const int fd = open(meno, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && Write_AIFF(fd, x, 44100, &stops);
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    unguard(g);
    return ok ? 0 : 1;
}

// The file `name` in the folder dir written in place. Another run writing
// it in place waits for the lock; the wait is not held, since nothing has
// been touched yet. On failure a file we created is removed if its name
// still names it, and any other emptied, so that no partial file claims
// the whole signal.
int in_place(int dir, const std::string& name, const Signal& x, const sigset_t& stops) {
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = fd >= 0;
    }
    if (fd < 0)
        return 1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
    while (fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    }
    // Without the lock (a file system that has none) the write goes ahead.
    Guard g{};
    guard(g, stops, true);
    bool ok = ftruncate(fd, 0) == 0 && Write_AIFF(fd, x, 44100, &stops, true);
    if (!ok) {
        struct stat mine {};
        struct stat now {};
        const bool same = fstat(fd, &mine) == 0 &&
                          fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                          now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
        if (!(created && same && unlinkat(dir, name.c_str(), 0) == 0)) [[maybe_unused]]
            const int emptied = ftruncate(fd, 0);
    }
    if (close(fd) != 0) // and the lock goes with the descriptor
        ok = false;
    unguard(g);
    return ok ? 0 : 1;
}

// A name for a temporary file beside name: at most 200 bytes of it, so
// that the name stays within the 255 bytes a file name may have.
std::string temp_name(const std::string& name, unsigned k) {
    std::string t = ".";
    t.append(name, 0, 200);
    t += '.';
    t += std::to_string(getpid());
    t += '-';
    t += std::to_string(k);
    return t;
}

// A temporary file in dir, for replacing name: unnamed where the file
// system allows it (named stays empty), else a new name, returned in
// named. mode is 0600 when it replaces a file, 0666 for a new one (less
// the umask, or as the folder's default ACL says).
int make_temp(int dir, const std::string& name, mode_t mode, std::string& named) {
    named.clear();
    if (access("/proc/self/fd", X_OK) == 0) {
        const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0 || errno == EACCES || errno == EPERM || errno == EROFS)
            return fd;
    }
    for (unsigned k = 0; k < 100; ++k) {
        const std::string t = temp_name(name, k);
        const int fd = openat(dir, t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            named = t;
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the unnamed temporary file fd a name beside name, in named.
bool link_temp(int fd, int dir, const std::string& name, std::string& named) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (unsigned k = 0; k < 100; ++k) {
        const std::string t = temp_name(name, k);
        if (linkat(AT_FDCWD, proc.c_str(), dir, t.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            named = t;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The names of the extended attributes that list(buffer, size) gives (as
// listxattr does), in names; false when they cannot be read.
template <class List> bool attribute_names(const List& list, std::vector<std::string>& names) {
    names.clear();
    std::vector<char> all;
    for (;;) {
        const ssize_t n = list(nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP; // a file system without them
        all.resize(static_cast<std::size_t>(n));
        const ssize_t got = n == 0 ? 0 : list(all.data(), all.size());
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

// Gives the new file fd the owner, group, extended attributes (the ACL
// among them) and permission bits of the old file st, whose attributes are
// read through the name from, in that order. False when any is refused.
bool carry_identity(int fd, const std::string& from, const struct stat& st) {
    struct stat mine {};
    if (fstat(fd, &mine) != 0)
        return false;
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        fchown(fd, st.st_uid, st.st_gid) != 0)
        return false; // a user may not give a file away
    std::vector<std::string> theirs;
    std::vector<std::string> ours;
    if (!attribute_names([&](char* b, std::size_t n) { return listxattr(from.c_str(), b, n); },
                         theirs) ||
        !attribute_names([&](char* b, std::size_t n) { return flistxattr(fd, b, n); }, ours))
        return false;
    for (const std::string& a : ours) // inherited from the folder (a default ACL)
        if (std::find(theirs.begin(), theirs.end(), a) == theirs.end() &&
            fremovexattr(fd, a.c_str()) != 0)
            return false;
    std::vector<char> value;
    for (const std::string& a : theirs) {
        const ssize_t n = getxattr(from.c_str(), a.c_str(), nullptr, 0);
        if (n < 0)
            return false;
        value.resize(static_cast<std::size_t>(n));
        const ssize_t got =
            n == 0 ? 0 : getxattr(from.c_str(), a.c_str(), value.data(), value.size());
        if (got != n || fsetxattr(fd, a.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    // The bits of the file replaced, without set-id and sticky bits.
    return fchmod(fd, st.st_mode & 0777) == 0;
}

// The outcome of a replace: written, failed, or to be written in place.
enum class Replaced { done, failed, in_place };

// Writes name in dir beside it and renames the result over it; old is the
// file replaced (null for a new name), path its full name.
Replaced replace(int dir, const std::string& name, const std::string& path, const Signal& x,
                 const struct stat* old, const sigset_t& stops) {
    int from = -1; // the old file, whose attributes are read through attrs
    std::string attrs = path;
    if (old != nullptr) {
        from = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat now {};
        if (from < 0 || fstat(from, &now) != 0 || now.st_ino != old->st_ino ||
            now.st_dev != old->st_dev) {
            if (from >= 0)
                close(from);
            return Replaced::failed; // replaced meanwhile
        }
        if (access("/proc/self/fd", X_OK) == 0)
            attrs = "/proc/self/fd/" + std::to_string(from);
    }
    Guard g{};
    guard(g, stops, true);
    std::string named;
    const int fd = make_temp(dir, name, old != nullptr ? 0600 : 0666, named);
    if (fd < 0) {
        const bool folder_closed = errno == EACCES || errno == EPERM;
        if (from >= 0)
            close(from);
        unguard(g);
        return folder_closed ? Replaced::in_place : Replaced::failed;
    }
    Replaced r = Replaced::failed;
    if (old != nullptr && !carry_identity(fd, attrs, *old)) {
        r = Replaced::in_place;
    } else if (Write_AIFF(fd, x, 44100, &stops) && fsync(fd) == 0 &&
               (!named.empty() || link_temp(fd, dir, name, named)) && !stop_pending(stops)) {
        // The data reaches the disk before the rename, so that a power cut
        // leaves the old file or the new one, never a new name for lost
        // data. An unnamed file is given its name only once it is complete.
        if (renameat(dir, named.c_str(), dir, name.c_str()) == 0) {
            named.clear();
            r = Replaced::done;
        } else if (errno == EBUSY || errno == EXDEV || errno == EPERM) {
            r = Replaced::in_place;
        }
    }
    if (close(fd) != 0 && r == Replaced::done)
        r = Replaced::failed; // renamed already; the data was flushed
    if (!named.empty())
        unlinkat(dir, named.c_str(), 0);
    if (from >= 0)
        close(from);
    unguard(g);
    return r;
}

// True when the folder keeps every name made in it (append-only or
// immutable): no temporary name could be removed again.
bool keeps_names(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false; // not readable: its flags are not ours to know
    int flags = 0;
    const bool got = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    return got && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

} // namespace

int zapis(const char* meno, const Signal& x) {
    if (!aiff_fits(sample_count(x)))
        return 1;
    const sigset_t stops = stop_signals();
    const Resolved r = resolve(meno);
    if (r.descriptor)
        return direct(meno, x, stops);
    if (r.path.empty() || r.path.back() == '/')
        return 1;
    struct stat st {};
    const bool exists = stat(r.path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return direct(meno, x, stops);
    if (!exists && errno != ENOENT)
        return 1;
    // A file the user may not write is not replaced either, though its
    // folder would allow the rename: it stays, as with a redirection.
    if (exists && faccessat(AT_FDCWD, r.path.c_str(), W_OK, AT_EACCESS) != 0)
        return 1;
    const std::string where = folder(r.path);
    const std::string name = base(r.path);
    const int dir = open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 1;
    struct stat d {};
    // A file on another device than its folder is a mount of its own.
    Replaced done = Replaced::in_place;
    if (!keeps_names(where) && fstat(dir, &d) == 0 && (!exists || d.st_dev == st.st_dev))
        done = replace(dir, name, r.path, x, exists ? &st : nullptr, stops);
    const int status = done == Replaced::done     ? 0
                       : done == Replaced::failed ? 1
                                                  : in_place(dir, name, x, stops);
    close(dir);
    return status;
}

} // namespace dtmfgen
