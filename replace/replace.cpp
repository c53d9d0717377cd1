// The rules are listed in replace.h. The code follows them in order: the
// target is found (links followed relative to their folders), then written
// directly, by a rename, or in place.
#include "replace/replace.h"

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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace dtmfgen {

namespace {

// ---- the stop signals ---------------------------------------------------------

constexpr int stop_list[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals, but for those the caller ignores or blocks.
sigset_t stop_signals() {
    sigset_t blocked;
    sigset_t stops;
    sigemptyset(&stops);
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (const int sig : stop_list) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN &&
            sigismember(&blocked, sig) != 1)
            sigaddset(&stops, sig);
    }
    return stops;
}

// While it lives, the stops held (when hold) and SIGXFSZ ignored. Its end
// delivers a stop that came meanwhile: by then nothing of ours is left to
// clean up.
struct Held {
    sigset_t old_mask{};
    struct sigaction old_xfsz {};
    Held(const sigset_t& stops, bool hold) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_BLOCK, hold ? &stops : &none, &old_mask);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGXFSZ, &ign, &old_xfsz);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        sigaction(SIGXFSZ, &old_xfsz, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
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

// A folder descriptor (O_PATH) of folder(path), relative to dir for a
// relative path; -1 on failure.
int open_folder(int dir, const std::string& path) {
    const std::string f = folder(path);
    return openat(path[0] == '/' ? AT_FDCWD : dir, f.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// True when name in the folder dir is a descriptor of this process: a
// number in its fd folder, /proc/N/fd or /proc/N/task/T/fd, where /proc/N
// is what /proc/self is (in any PID namespace), however it was reached.
bool descriptor_name(int dir, const std::string& name) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char self[PATH_MAX];
    if (realpath("/proc/self", self) == nullptr)
        return false;
    const std::string at = "/proc/self/fd/" + std::to_string(dir);
    char where[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), where, sizeof where);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof where)
        return false;
    const std::string d(where, static_cast<std::size_t>(n));
    return d.starts_with(std::string(self) + "/") && d.ends_with("/fd");
}

struct Target {
    int dir = -1;            // the folder of the name the links finally lead to
    std::string name;        // that name in it
    bool descriptor = false; // some hop is a name of a descriptor of ours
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
        if (descriptor_name(t.dir, t.name)) {
            t.descriptor = true;
            return true;
        }
        if (t.name.empty())
            break; // a folder's name, ending in '/'
        struct stat l {};
        if (fstatat(t.dir, t.name.c_str(), &l, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(l.st_mode))
            return true;
        if (hops == 40)
            break; // ELOOP
        char link[PATH_MAX];
        const ssize_t n = readlinkat(t.dir, t.name.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof link)
            break;
        const std::string to(link, static_cast<std::size_t>(n));
        const int next = open_folder(t.dir, to);
        close(t.dir);
        t.dir = next;
        t.name = base(to);
    }
    if (t.dir >= 0)
        close(t.dir);
    return false;
}

// True when the folder keeps every name made in it (append-only or
// immutable): no temporary name could be removed again.
bool keeps_names(int dir) {
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false; // not readable: its flags are not ours to know
    int flags = 0;
    const bool got = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    return got && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

bool have_proc_fd() { return access("/proc/self/fd", X_OK) == 0; }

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

// Writes a device, a FIFO or a descriptor's name, directly. Nothing is
// held there: a write into a stalled pipe must stay interruptible, and
// nothing would be left to clean up.
int direct(const char* meno, const Writer& write, const sigset_t& stops) {
    const Held held(stops, false);
    Fd f(open(meno, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    bool ok = f.fd >= 0 && write(f.fd, stops, false);
    if (!f.release())
        ok = false;
    return ok ? 0 : 1;
}

// The file `name` in the folder dir written in place. Another run writing
// it in place waits for the lock; the wait is not held, since nothing has
// been touched yet. On failure a file we created is removed if its name
// still names it, and any other emptied.
int in_place(int dir, const std::string& name, const Writer& write, const sigset_t& stops) {
    Fd f(openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC));
    bool created = false;
    if (f.fd < 0 && errno == ENOENT) {
        f.fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = f.fd >= 0;
    }
    if (f.fd < 0)
        return 1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
    while (fcntl(f.fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    }
    // Without the lock (a file system that has none) the write goes ahead.
    const Held held(stops, true);
    bool ok = false;
    struct stat mine {};
    const bool known = fstat(f.fd, &mine) == 0;
    const auto undo = [&] {
        struct stat now {};
        const bool same = known && fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                          now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
        if (!(created && same && unlinkat(dir, name.c_str(), 0) == 0)) [[maybe_unused]]
            const int emptied = ftruncate(f.fd, 0);
    };
    try {
        ok = ftruncate(f.fd, 0) == 0 && write(f.fd, stops, true);
    } catch (...) {
        undo();
        throw;
    }
    if (!ok)
        undo();
    if (!f.release()) // and the lock goes with the descriptor
        ok = false;
    return ok ? 0 : 1;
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
    if (have_proc_fd()) {
        t.file.fd = openat(t.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (t.file.fd >= 0 || errno == EACCES || errno == EPERM || errno == EROFS)
            return t.file.fd >= 0;
    }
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
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", t.file.fd);
    for (unsigned k = 0; k < 100; ++k) {
        char n[256];
        temp_name(name, k, n);
        if (linkat(AT_FDCWD, proc, t.dir, n, AT_SYMLINK_FOLLOW) == 0) {
            std::memcpy(t.name, n, sizeof n);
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

// Where the old file's extended attributes are read: through the name of
// a descriptor on it (path), or, without /proc, through a descriptor open
// for reading (fd).
struct Source {
    std::string path;
    Fd fd;
};

// Gives the new file fd the owner, group, extended attributes (the ACL
// among them) and permission bits of the old file st, in that order. False
// when any is refused.
bool carry_identity(int fd, const Source& from, const struct stat& st) {
    struct stat mine {};
    if (fstat(fd, &mine) != 0)
        return false;
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        fchown(fd, st.st_uid, st.st_gid) != 0)
        return false; // a user may not give a file away
    const char* const p = from.path.c_str();
    const bool by_path = !from.path.empty();
    const auto get = [&](const char* a, void* b, std::size_t n) {
        return by_path ? getxattr(p, a, b, n) : fgetxattr(from.fd.fd, a, b, n);
    };
    std::vector<std::string> theirs;
    std::vector<std::string> ours;
    if (!attribute_names(
            [&](char* b, std::size_t n) {
                return by_path ? listxattr(p, b, n) : flistxattr(from.fd.fd, b, n);
            },
            theirs) ||
        !attribute_names([&](char* b, std::size_t n) { return flistxattr(fd, b, n); }, ours))
        return false;
    for (const std::string& a : ours) // inherited from the folder (a default ACL)
        if (std::find(theirs.begin(), theirs.end(), a) == theirs.end() &&
            fremovexattr(fd, a.c_str()) != 0)
            return false;
    std::vector<char> value;
    for (const std::string& a : theirs) {
        const ssize_t n = get(a.c_str(), nullptr, 0);
        if (n < 0)
            return false;
        value.resize(static_cast<std::size_t>(n));
        const ssize_t got = n == 0 ? 0 : get(a.c_str(), value.data(), value.size());
        if (got != n || fsetxattr(fd, a.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    // The bits of the file replaced, without set-id and sticky bits.
    return fchmod(fd, st.st_mode & 0777) == 0;
}

// The outcome of a replace: written, failed, to be written in place, or
// not begun because another run replaced the file meanwhile.
enum class Replaced { done, failed, in_place, changed };

// The old file st as it is now, through a descriptor (O_PATH) that stays
// on it, and where its attributes are read: done, or changed when it has
// been replaced meanwhile, or failed when its attributes cannot be reached.
Replaced hold_old(int dir, const std::string& name, const struct stat& st, Fd& old, Source& from) {
    old.fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat now {};
    if (old.fd < 0 || fstat(old.fd, &now) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev)
        return Replaced::changed;
    if (have_proc_fd()) {
        from.path = "/proc/self/fd/" + std::to_string(old.fd);
        return Replaced::done;
    }
    from.fd.fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat same {};
    if (from.fd.fd < 0 || fstat(from.fd.fd, &same) != 0)
        return Replaced::failed;
    return same.st_ino == st.st_ino && same.st_dev == st.st_dev ? Replaced::done
                                                                : Replaced::changed;
}

// Writes the temporary file whole, flushes it to the disk and gives it a
// name. The data reaches the disk before the rename, so that a power cut
// leaves the old file or the new one, never a new name for lost data; an
// unnamed file is named only once it is complete.
bool write_temp(Temp& t, const std::string& name, const Writer& write, const sigset_t& stops) {
    return write(t.file.fd, stops, false) && fsync(t.file.fd) == 0 &&
           (t.name[0] != '\0' || link_temp(t, name)) && !stop_pending(stops);
}

// Writes name in dir beside it and renames the result over it; old is the
// file replaced, or null for a new name.
Replaced by_rename(int dir, const std::string& name, const struct stat* old, const Writer& write,
                   const sigset_t& stops) {
    Fd kept; // the old file, whose attributes are read through from
    Source from;
    if (old != nullptr) {
        const Replaced held = hold_old(dir, name, *old, kept, from);
        if (held != Replaced::done)
            return held;
    }
    const Held held(stops, true);
    Temp t(dir);
    if (!make_temp(t, name, old != nullptr ? 0600 : 0666))
        return errno == EACCES || errno == EPERM ? Replaced::in_place : Replaced::failed;
    if (old != nullptr && !carry_identity(t.file.fd, from, *old))
        return Replaced::in_place;
    if (!write_temp(t, name, write, stops))
        return Replaced::failed;
    if (renameat(dir, t.name, dir, name.c_str()) != 0)
        return errno == EBUSY || errno == EXDEV || errno == EPERM ? Replaced::in_place
                                                                  : Replaced::failed;
    t.name[0] = '\0'; // it is the target now
    // Renamed already, the data flushed: a failed close is still a failure.
    return t.file.release() ? Replaced::done : Replaced::failed;
}

// The target found, written as the rules say. Where another run replaces
// the file between our look at it and our hold on it, it is looked at
// again: the identity to carry over is the new file's.
int write_target(const char* meno, const Target& t, const Writer& write, const sigset_t& stops) {
    for (int looks = 1;; ++looks) {
        struct stat st {};
        const bool exists = fstatat(t.dir, t.name.c_str(), &st, 0) == 0;
        if (exists && !S_ISREG(st.st_mode))
            return direct(meno, write, stops);
        if (!exists && errno != ENOENT)
            return 1;
        if (exists && faccessat(t.dir, t.name.c_str(), W_OK, AT_EACCESS) != 0)
            return 1;
        struct stat d {};
        // A file on another device than its folder is a mount of its own.
        Replaced done = Replaced::in_place;
        if (!keeps_names(t.dir) && fstat(t.dir, &d) == 0 && (!exists || d.st_dev == st.st_dev))
            done = by_rename(t.dir, t.name, exists ? &st : nullptr, write, stops);
        if (done == Replaced::changed && looks < 10)
            continue;
        return done == Replaced::done       ? 0
               : done == Replaced::in_place ? in_place(t.dir, t.name, write, stops)
                                            : 1;
    }
}

} // namespace

bool stop_pending(const sigset_t& stops) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return false;
    for (const int sig : stop_list) {
        if (sigismember(&stops, sig) != 1 || sigismember(&pending, sig) != 1)
            continue;
        // Taken here and sent to the process, where any thread that unholds
        // it gets it: one sent to a thread that ends would go with it.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        const timespec now{0, 0};
        if (sigtimedwait(&one, nullptr, &now) == sig)
            kill(getpid(), sig);
        return true;
    }
    return false;
}

int replace(const char* meno, const Writer& write) {
    const sigset_t stops = stop_signals();
    Target t;
    if (!resolve(meno, t))
        return 1;
    const Fd dir(t.dir);
    if (t.descriptor)
        return direct(meno, write, stops);
    return write_target(meno, t, write, stops);
}

} // namespace dtmfgen
