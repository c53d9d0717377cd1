// Preloaded into the program by the tests, two faults of the file calls:
//  - The Nth call of close, N from DTMFGEN_FAIL_CLOSE, counted from the
//    start of the process, closes the descriptor and then reports a
//    failure (EIO), as a file system that reports a lost write on close
//    does; every other call goes through. Where DTMFGEN_COUNT_CLOSE names a
//    file, the number of calls made is written there at exit.
//  - Where DTMFGEN_STOP_AT_RENAME names a signal number, renameat sends
//    that signal to the process just before it renames: a stop that comes
//    in the last instant of a replace.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

unsigned long calls = 0;

// The system's own close, which this file's close stands in front of.
int real_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

// Writes the count where DTMFGEN_COUNT_CLOSE says, at exit.
struct Count {
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    Count() = default;
    ~Count() {
        const char* path = std::getenv("DTMFGEN_COUNT_CLOSE");
        if (path == nullptr)
            return;
        char text[32];
        const int n =
            std::snprintf(text, sizeof text, "%lu\n", __atomic_load_n(&calls, __ATOMIC_RELAXED));
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t w = write(fd, text, static_cast<std::size_t>(n));
            real_close(fd);
        }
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

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (const char* s = std::getenv("DTMFGEN_STOP_AT_RENAME"); s != nullptr)
        kill(getpid(), std::atoi(s));
#ifdef SYS_renameat
    return static_cast<int>(syscall(SYS_renameat, from_dir, from, to_dir, to));
#else // the newer architectures have renameat2 alone
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
#endif
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
