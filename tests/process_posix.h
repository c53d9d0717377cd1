// Starting programs on a POSIX system, for the tests: fork and exec, with
// the child set up as a test asks (limits, signals, users, cgroups), and
// files in memory. util.h includes it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

// A new empty file in memory, open for reading and writing; -1 on failure.
inline int memory_file() { return memfd_create("file", 0); }

// All of the file fd, which is closed.
inline std::string contents(int fd) {
    std::string out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    close(fd);
    return out;
}

// Landlock, by its numbers (Linux 6.2's; older headers lack the right to
// cut): the ABI of this kernel, 0 where it has none (or it is off).
inline int landlock_abi() {
#ifdef SYS_landlock_create_ruleset
    constexpr unsigned version = 1; // LANDLOCK_CREATE_RULESET_VERSION
    const long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, version);
    return v < 0 ? 0 : static_cast<int>(v);
#else
    return 0;
#endif
}

// Confines the calling process, and what it runs, to a Landlock sandbox
// that handles the right to cut a file (ABI 3) and grants it nowhere, as a
// sandbox that leaves no file to be cut would. False where it cannot.
inline bool forbid_cuts() {
#ifdef SYS_landlock_create_ruleset
    struct {
        std::uint64_t handled_access_fs = std::uint64_t{1} << 14; // LANDLOCK_ACCESS_FS_TRUNCATE
    } attr;
    const auto rules =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (rules < 0)
        return false;
    const bool confined = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                          syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    close(rules);
    return confined;
#else
    return false;
#endif
}

// How the child is set up before it runs the program.
struct Limits {
    rlim_t address_space = RLIM_INFINITY;
    rlim_t file_size = RLIM_INFINITY;
    rlim_t stack = 0;        // RLIMIT_STACK, when not 0
    bool ignore_xfsz = true; // a file-size limit then fails writes with EFBIG
    Output out = {};
    Output err = {};                   // its standard error: /dev/null or a descriptor
    uid_t user = 0;                    // switched to before exec when not 0 (and we are root)
    rlim_t processes = RLIM_INFINITY;  // RLIMIT_NPROC, set after switching user
    gid_t group = 0;                   // a supplementary group of the user, when not 0
    std::vector<int> ignored = {};     // signals the program starts with ignored
    std::vector<int> blocked = {};     // signals it starts with blocked
    bool pending = false;              // the blocked signals sent before it starts
    int read_fd = -1;                  // a descriptor (open for reading) it inherits as 3
    std::string cgroup = {};           // a cgroup folder it joins, when not empty
    unsigned cpus = 0;                 // bound to the first cpus CPUs of ours (0: all)
    std::vector<std::string> env = {}; // NAME=VALUE set in its environment
    bool no_arguments = false;         // started with an empty argument vector
    rlim_t files = RLIM_INFINITY;      // RLIMIT_NOFILE, set just before it starts
    bool no_cuts = false;              // in a sandbox that lets it cut no file (forbid_cuts)
};

struct Command {
    std::string file;              // what is executed
    std::vector<std::string> argv; // its argument vector
};

// What runs program with the argument vector argv. A program given by its
// path is one of ours, which a cross build runs in the emulator (qemu, whose
// -0 keeps argv[0], or the target's loader, whose --argv0 does); a program
// without a slash is a tool of this machine.
inline Command command(const std::string& program, const std::vector<std::string>& argv) {
#ifdef DTMFGEN_EMULATOR
    if (program.find('/') != std::string::npos) {
        Command c;
        for (const std::string& w : fields(DTMFGEN_EMULATOR, ' '))
            if (!w.empty())
                c.argv.push_back(w);
        c.file = c.argv.at(0);
        if (!argv.empty())
            c.argv.insert(c.argv.end(), {DTMFGEN_EMULATOR_ARGV0, argv[0]});
        c.argv.push_back(program);
        if (!argv.empty())
            c.argv.insert(c.argv.end(), argv.begin() + 1, argv.end());
        return c;
    }
#endif
    return {program, argv};
}

// The first n of the CPUs the calling thread may use.
inline cpu_set_t first_cpus(unsigned n) {
    cpu_set_t ours;
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof ours, &ours);
    for (int c = 0; c < CPU_SETSIZE && static_cast<unsigned>(CPU_COUNT(&set)) < n; ++c)
        if (CPU_ISSET(c, &ours))
            CPU_SET(c, &set);
    return set;
}

// Starts program (searched on PATH when it has no slash) with the argument
// vector argv, set up as lim says. Returns the child's pid.
inline pid_t start(const std::string& program, const std::vector<std::string>& argv,
                   const Limits& lim = {}) {
    const Command cmd = command(program, argv);
    std::vector<char*> v;
    v.reserve(cmd.argv.size() + 1);
    for (const auto& a : cmd.argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    const cpu_set_t cpus = first_cpus(lim.cpus);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(lim.err.kind == Output::descriptor ? lim.err.fd : null, 2) < 0)
            _exit(126);
        if (lim.out.kind == Output::closed)
            close(1);
        else if (dup2(lim.out.kind == Output::descriptor ? lim.out.fd : null, 1) < 0)
            _exit(126);
        if (null > 2)
            close(null);
        const rlimit as{lim.address_space, lim.address_space};
        const rlimit fs{lim.file_size, lim.file_size};
        std::signal(SIGXFSZ, lim.ignore_xfsz ? SIG_IGN : SIG_DFL);
        // The stops as a shell gives them, whatever a run in this process
        // left (a committed replace ignores them).
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            std::signal(sig, SIG_DFL);
        const rlimit st{lim.stack, lim.stack};
        if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_FSIZE, &fs) != 0 ||
            (lim.stack != 0 && setrlimit(RLIMIT_STACK, &st) != 0))
            _exit(126);
        if (lim.cpus != 0 && sched_setaffinity(0, sizeof cpus, &cpus) != 0)
            _exit(126);
        if (!lim.cgroup.empty()) {
            const int procs = open((lim.cgroup + "/cgroup.procs").c_str(), O_WRONLY);
            if (procs < 0 || write(procs, "0", 1) != 1)
                _exit(126);
            close(procs);
        }
        const gid_t groups[1] = {lim.group};
        if (lim.user != 0 && (setgroups(lim.group != 0 ? 1 : 0, groups) != 0 ||
                              setgid(lim.user) != 0 || setuid(lim.user) != 0))
            _exit(126);
        if (lim.read_fd >= 0 &&
            (lim.read_fd == 3 ? fcntl(3, F_SETFD, 0) : dup2(lim.read_fd, 3)) < 0)
            _exit(126);
        for (const int sig : lim.ignored)
            std::signal(sig, SIG_IGN);
        sigset_t block;
        sigemptyset(&block);
        for (const int sig : lim.blocked)
            sigaddset(&block, sig);
        sigprocmask(SIG_BLOCK, &block, nullptr);
        for (const int sig : lim.blocked)
            if (lim.pending)
                kill(getpid(), sig);
        const rlimit np{lim.processes, lim.processes};
        if (lim.processes != RLIM_INFINITY && setrlimit(RLIMIT_NPROC, &np) != 0)
            _exit(126);
        for (const std::string& e : lim.env)
            putenv(const_cast<char*>(e.c_str()));
        const rlimit nf{lim.files, lim.files};
        if (lim.files != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &nf) != 0)
            _exit(126);
        if (lim.no_cuts && !forbid_cuts())
            _exit(126);
        if (lim.no_arguments) {
            char* none[] = {nullptr};
            execve(cmd.file.c_str(), none, environ);
        } else {
            execvp(cmd.file.c_str(), v.data());
        }
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    return pid;
}

// Waits for the child pid; its status as a shell reports it.
inline int finish(pid_t pid) {
    int ws = 0;
    if (pid <= 0 || waitpid(pid, &ws, 0) != pid)
        return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Runs program to its end; its standard output is captured unless lim
// sends it elsewhere.
inline Outcome spawn(const std::string& program, const std::vector<std::string>& argv,
                     Limits lim = {}) {
    const int capture = lim.out.kind == Output::discarded ? memory_file() : -1;
    if (capture >= 0)
        lim.out = to_descriptor(capture);
    const int status = finish(start(program, argv, lim));
    const std::string out = capture >= 0 ? contents(capture) : std::string();
    EXPECT_LT(status, 128) << program << " ended by signal " << status - 128;
    return {status, out};
}

// True when the tool is on PATH. A missing tool skips the calling test,
// naming it, or fails it when CI is set.
inline bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    return std::ranges::any_of(fields(path != nullptr ? path : "", ':'), [&](const std::string& d) {
        return access((std::filesystem::path(d) / tool).c_str(), X_OK) == 0;
    });
}

} // namespace testutil
