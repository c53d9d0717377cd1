// Preloaded into the program by the tests, for what the system layer's
// table of calls (os/os.h) cannot make: a kernel's events at a given
// call, and counts of what a whole process does.
//  - The Nth call of close, N from DTMFGEN_FAIL_CLOSE, counted from the
//    start of the process, closes the descriptor and then reports a
//    failure (EIO), as a file system that reports a lost write on close
//    does; every other call goes through. Where DTMFGEN_COUNT_CLOSE names a
//    file, the number of calls made is written there at exit.
//  - Where DTMFGEN_STOP_AT_RENAME names a signal number, renameat sends
//    that signal to the process just before it renames: a stop that comes
//    in the last instant of a replace. DTMFGEN_STOP_AT_EXIT sends it as the
//    process ends (at exit), after the file is in place.
//  - Where DTMFGEN_MOVE_AT_RENAME names a file, the first rename moves it
//    onto the name the rename is for, just before: a file moved there in
//    the last instant. With DTMFGEN_LINK_AT_RENAME, a symbolic link to what
//    it names takes that name instead. Where DTMFGEN_REMOVE_AT_RENAME
//    names N, the Nth rename first removes the name it is for (as another
//    process may, between an exchange and the exchange back). Where
//    DTMFGEN_THIRD_AT_RENAME names N, the Nth rename first moves the file
//    DTMFGEN_THIRD names onto that name: a third file that takes it while
//    an exchange is undone.
//  - Where DTMFGEN_MOVE_AT_OPEN names a file, the first openat for writing
//    alone without O_CREAT (a FIFO's or a device's open) first moves it
//    onto the name it opens: a file that took the name of a FIFO between
//    the look and the open.
//  - Where DTMFGEN_COUNT_FOLDER_FSYNC names a file, the number of fsync
//    calls on folders that succeeded is written there at exit. Where
//    DTMFGEN_COUNT_LOOKS does, the number of folders opened as a path is
//    found from its start (openat of the working folder, or of an
//    absolute path, with O_PATH | O_DIRECTORY): a replace's looks at its
//    name.
//  - With DTMFGEN_KILL_AT_WRITE set, the first writev to a regular file
//    kills the process (SIGKILL) before it writes a byte; with
//    DTMFGEN_KILL_AT_PWRITE, the first pwrite does (the first word
//    written again, or the header written last). Where
//    DTMFGEN_STOP_AT_WRITE names a signal number, the first writev to a
//    regular file sends it to the process instead, and writes go on; the
//    bytes that writev calls to regular files are given after that one are
//    written where DTMFGEN_COUNT_LATER_WRITES names a file, as each is
//    made (the stop may end the process without its exit). Where
//    DTMFGEN_PAUSE_AT_WRITE names N, the Nth such call first sleeps a
//    second: the run stands still in the middle of its file.
//  - Where DTMFGEN_CREATED_MODES names a file, the permission bits of
//    every file made by openat with O_CREAT | O_EXCL under a name starting
//    with '.' (the program's temporaries) are added to it, in octal, as it
//    was made.
//  - With DTMFGEN_REMOVE_AT_CREATING_OPEN set, the first openat with
//    O_CREAT but not O_EXCL (an old file opened as the shell's `>` opens
//    it) first removes the name it opens: the file gone in the instant
//    before an open that may make one.
//  - Where DTMFGEN_LOG_CALLS names a file, each rename and each
//    pthread_join adds a line to it ("rename", "join"), in the order they
//    are made.
//  - Where DTMFGEN_COW_ROOM names N, the files are on a file system that
//    copies every block written over (btrfs, or the type that
//    DTMFGEN_FS_TYPE names, such as 0x794c7630 for an overlay) with N bytes
//    free: fstatfs says so, and a write to a regular file that would take
//    the bytes written so far past N finds no space (ENOSPC).
//  - Where DTMFGEN_QUOTA is "u:LIMIT:USED" (or "g:..."), every user (or
//    group) has a quota of LIMIT bytes, USED of them used: quotactl's
//    Q_GETQUOTA says so; of the other kind none are on (ESRCH).
//  - With DTMFGEN_SLOW_MASK set, a thread other than the first sleeps 20 ms
//    after each change of its signal mask that lets signals in or sets
//    it: a stop sent to it then comes in that instant.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

unsigned long calls = 0;
unsigned long folder_flushes = 0;
unsigned long looks = 0;          // paths found from their start
unsigned long regular_writes = 0; // writev calls to regular files
unsigned long later_bytes = 0;    // given to those after the first

// Whether fd is a folder, or a regular file, by the system's own fstat.
bool is(int fd, mode_t type) {
    struct stat st {};
    return syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) == 0 &&
           (st.st_mode & S_IFMT) == type;
}

// DTMFGEN_COW_ROOM's figure (0 where it is not set), and the bytes written
// to regular files against it.
unsigned long long cow_room() {
    static const unsigned long long room = [] {
        const char* s = std::getenv("DTMFGEN_COW_ROOM");
        return s != nullptr ? std::strtoull(s, nullptr, 10) : 0ULL;
    }();
    return room;
}
unsigned long long cow_written = 0;

// True where n more bytes written to fd find no space.
bool no_room_for(int fd, unsigned long long n) {
    if (cow_room() == 0 || !is(fd, S_IFREG))
        return false;
    if (__atomic_add_fetch(&cow_written, n, __ATOMIC_RELAXED) <= cow_room())
        return false;
    errno = ENOSPC;
    return true;
}

// The system's own close, which this file's close stands in front of.
int real_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

// Writes the n bytes of text to the file at path, made or opened with how
// (O_TRUNC or O_APPEND).
void write_to(const char* path, int how, const char* text, int n) {
    const int fd = open(path, O_WRONLY | O_CREAT | how | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t w = write(fd, text, static_cast<std::size_t>(n));
        real_close(fd);
    }
}

// Writes the count where DTMFGEN_COUNT_CLOSE says, at exit.
struct Count {
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    Count() = default;
    ~Count() {
        if (const char* s = std::getenv("DTMFGEN_STOP_AT_EXIT"); s != nullptr)
            kill(getpid(), std::atoi(s));
        put("DTMFGEN_COUNT_CLOSE", calls);
        put("DTMFGEN_COUNT_FOLDER_FSYNC", folder_flushes);
        put("DTMFGEN_COUNT_LOOKS", looks);
    }
    static void put(const char* where, const unsigned long& count) {
        const char* path = std::getenv(where);
        if (path == nullptr)
            return;
        char text[32];
        const int n =
            std::snprintf(text, sizeof text, "%lu\n", __atomic_load_n(&count, __ATOMIC_RELAXED));
        write_to(path, O_TRUNC, text, n);
    }
} count_at_exit;

} // namespace

// The C library declares these with its own reserved parameter names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" int close(int fd) {
    static const unsigned long n = [] {
        const char* s = std::getenv("DTMFGEN_FAIL_CLOSE");
        return s != nullptr ? std::strtoul(s, nullptr, 10) : 0UL;
    }();
    const int r = real_close(fd);
    if (__atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED) != n || r != 0)
        return r;
    errno = EIO;
    return -1;
}

namespace {
// One line of DTMFGEN_LOG_CALLS's log.
void log_call(const char* what, int n) {
    if (const char* path = std::getenv("DTMFGEN_LOG_CALLS"); path != nullptr)
        write_to(path, O_APPEND, what, n);
}

// What comes in the last instant before a rename onto the name to in the
// folder dir.
void last_instant(int dir, const char* to) {
    log_call("rename\n", 7);
    if (const char* s = std::getenv("DTMFGEN_STOP_AT_RENAME"); s != nullptr)
        kill(getpid(), std::atoi(s));
    static unsigned long renames = 0;
    const unsigned long nth = __atomic_add_fetch(&renames, 1, __ATOMIC_RELAXED);
    const auto at = [nth](const char* count) {
        const char* s = std::getenv(count);
        return s != nullptr && std::strtoul(s, nullptr, 10) == nth;
    };
    if (at("DTMFGEN_REMOVE_AT_RENAME"))
        unlinkat(dir, to, 0);
    if (const char* f = std::getenv("DTMFGEN_THIRD"); f != nullptr && at("DTMFGEN_THIRD_AT_RENAME"))
        syscall(SYS_renameat2, AT_FDCWD, f, dir, to, 0);
    static bool moved = false;
    if (__atomic_exchange_n(&moved, true, __ATOMIC_RELAXED))
        return;
    if (const char* f = std::getenv("DTMFGEN_MOVE_AT_RENAME"); f != nullptr)
        syscall(SYS_renameat2, AT_FDCWD, f, dir, to, 0);
    if (const char* l = std::getenv("DTMFGEN_LINK_AT_RENAME");
        l != nullptr && symlinkat(l, dir, ".link.shim") == 0)
        syscall(SYS_renameat2, dir, ".link.shim", dir, to, 0);
}
} // namespace

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
    last_instant(to_dir, to);
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    last_instant(to_dir, to);
#ifdef SYS_renameat
    return static_cast<int>(syscall(SYS_renameat, from_dir, from, to_dir, to));
#else // the newer architectures have renameat2 alone
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
#endif
}
extern "C" int fsync(int fd) {
    const int r = static_cast<int>(syscall(SYS_fsync, fd));
    if (r == 0 && is(fd, S_IFDIR))
        __atomic_add_fetch(&folder_flushes, 1, __ATOMIC_RELAXED);
    return r;
}

extern "C" int pthread_join(pthread_t thread, void** result) {
    log_call("join\n", 5);
    using Join = int (*)(pthread_t, void**);
    static const auto real = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
    return real(thread, result);
}

extern "C" int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    // The kernel's mask is the first 64 signals: the size of its set.
    if (syscall(SYS_rt_sigprocmask, how, set, old, 8) != 0)
        return errno;
    if (set != nullptr && how != SIG_BLOCK && std::getenv("DTMFGEN_SLOW_MASK") != nullptr &&
        syscall(SYS_gettid) != getpid()) {
        const timespec wait{0, 20000000};
        nanosleep(&wait, nullptr);
    }
    return 0;
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (is(fd, S_IFREG)) {
        const unsigned long n = __atomic_add_fetch(&regular_writes, 1, __ATOMIC_RELAXED);
        if (std::getenv("DTMFGEN_KILL_AT_WRITE") != nullptr)
            kill(getpid(), SIGKILL);
        if (const char* s = std::getenv("DTMFGEN_PAUSE_AT_WRITE");
            s != nullptr && n == std::strtoul(s, nullptr, 10)) {
            const timespec second{1, 0};
            nanosleep(&second, nullptr);
        }
        if (const char* s = std::getenv("DTMFGEN_STOP_AT_WRITE"); s != nullptr) {
            if (n == 1)
                kill(getpid(), std::atoi(s));
            for (int k = 0; n > 1 && k < count; ++k)
                __atomic_add_fetch(&later_bytes, iov[k].iov_len, __ATOMIC_RELAXED);
            Count::put("DTMFGEN_COUNT_LATER_WRITES", later_bytes);
        }
    }
    unsigned long long n = 0;
    for (int k = 0; k < count; ++k)
        n += iov[k].iov_len;
    if (no_room_for(fd, n))
        return -1;
    return syscall(SYS_writev, fd, iov, count);
}

// pwrite (pwrite64 to the linker).
extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    if (std::getenv("DTMFGEN_KILL_AT_PWRITE") != nullptr)
        kill(getpid(), SIGKILL);
    if (no_room_for(fd, size))
        return -1;
    return syscall(SYS_pwrite64, fd, data, size, at);
}

// fstatfs (fstatfs64 to the linker).
extern "C" int fstatfs(int fd, struct statfs* fs) {
    if (syscall(SYS_fstatfs, fd, fs) != 0)
        return -1;
    if (cow_room() != 0) {
        constexpr long btrfs = 0x9123683e;
        const char* type = std::getenv("DTMFGEN_FS_TYPE");
        fs->f_type = type != nullptr ? std::strtol(type, nullptr, 0) : btrfs;
        const unsigned long long spent = __atomic_load_n(&cow_written, __ATOMIC_RELAXED);
        const unsigned long long left = spent < cow_room() ? cow_room() - spent : 0;
        fs->f_bavail = left / static_cast<unsigned long long>(fs->f_bsize);
    }
    return 0;
}

extern "C" int quotactl(int cmd, const char* special, int id, char* addr) {
    const char* q = std::getenv("DTMFGEN_QUOTA");
    const auto command = static_cast<unsigned>(cmd);
    if (q == nullptr || command >> SUBCMDSHIFT != Q_GETQUOTA)
        return static_cast<int>(syscall(SYS_quotactl, cmd, special, id, addr));
    const unsigned kind = q[0] == 'g' ? GRPQUOTA : USRQUOTA;
    if ((command & SUBCMDMASK) != kind) {
        errno = ESRCH;
        return -1;
    }
    char* rest = nullptr;
    const unsigned long long limit = std::strtoull(q + 2, &rest, 10);
    struct dqblk d {};
    d.dqb_bhardlimit = limit / 1024;
    d.dqb_curspace = std::strtoull(rest + 1, nullptr, 10);
    d.dqb_valid = QIF_ALL;
    std::memcpy(addr, &d, sizeof d);
    return 0;
}

// openat (openat64 to the linker, as fstat below).
extern "C" int openat(int dir, const char* name, int flags, ...) {
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    static bool removed = false;
    if ((flags & (O_CREAT | O_EXCL)) == O_CREAT &&
        std::getenv("DTMFGEN_REMOVE_AT_CREATING_OPEN") != nullptr &&
        !__atomic_exchange_n(&removed, true, __ATOMIC_RELAXED))
        unlinkat(dir, name, 0);
    static bool moved = false;
    if (const char* f = std::getenv("DTMFGEN_MOVE_AT_OPEN");
        f != nullptr && (flags & (O_ACCMODE | O_CREAT)) == O_WRONLY &&
        (flags & O_TMPFILE) != O_TMPFILE && !__atomic_exchange_n(&moved, true, __ATOMIC_RELAXED))
        syscall(SYS_renameat2, AT_FDCWD, f, dir, name, 0);
    const int fd = static_cast<int>(syscall(SYS_openat, dir, name, flags, mode));
    if (dir == AT_FDCWD && (flags & (O_PATH | O_DIRECTORY)) == (O_PATH | O_DIRECTORY))
        __atomic_add_fetch(&looks, 1, __ATOMIC_RELAXED);
    const char* log = std::getenv("DTMFGEN_CREATED_MODES");
    struct stat st {};
    if (fd >= 0 && log != nullptr && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) &&
        name[0] == '.' && syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) == 0) {
        char text[16];
        const int n = std::snprintf(text, sizeof text, "%o\n", st.st_mode & 07777u);
        write_to(log, O_APPEND, text, n);
    }
    return fd;
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
