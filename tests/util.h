// Helpers shared by the tests: signals and files as bytes, starting the
// program (in the emulator of a cross build), and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "aiff/aiff.h"
#include "core/parallel.h"
#include "core/signal.h"
#include "core/tone.h"

namespace testutil {

// The samples of a signal, in order, as one flat buffer.
inline std::vector<double> flat(const dtmfgen::Signal& x) {
    std::vector<double> v;
    for (const auto& r : x.runs) {
        if (r.block == dtmfgen::silent) {
            v.insert(v.end(), static_cast<std::size_t>(r.length), 0.0);
        } else {
            const auto& b = x.blocks[static_cast<std::size_t>(r.block)];
            EXPECT_EQ(b.size, r.length);
            const std::size_t at = v.size();
            v.resize(at + static_cast<std::size_t>(b.size));
            dtmfgen::render(b, 0, {v.data() + at, static_cast<std::size_t>(b.size)});
        }
    }
    return v;
}

// A signal of one block holding samples.
inline dtmfgen::Signal one_block(std::span<const double> samples) {
    dtmfgen::Signal x;
    const auto n = static_cast<std::int32_t>(samples.size());
    x.blocks.push_back({std::make_unique<double[]>(samples.size()), n});
    std::copy(samples.begin(), samples.end(), x.blocks[0].samples.get());
    x.runs.push_back({0, n});
    return x;
}

using Bytes = std::vector<unsigned char>;

inline Bytes slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 |
           std::uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}

// Signed 16-bit sample word k of a file.
inline int word(const Bytes& b, std::size_t k) {
    const auto v = static_cast<std::uint16_t>(b.at(54 + 2 * k) << 8 | b.at(55 + 2 * k));
    return static_cast<std::int16_t>(v);
}

// The file Write_AIFF writes for signal x at rate nfreq on the threads the
// process may use, through a file in memory.
inline Bytes render_signal(const dtmfgen::Signal& x, int nfreq = 44100) {
    const int fd = memfd_create("aiff", 0);
    EXPECT_GE(fd, 0);
    dtmfgen::Plan p = dtmfgen::aiff_plan(x, dtmfgen::threads());
    dtmfgen::Write_AIFF(fd, x, p, nfreq); // a refused signal gives an empty file
    Bytes out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    close(fd);
    return out;
}

// n pseudo-random characters of pad, the same on every platform.
inline std::string random_keys(std::size_t n, std::uint32_t seed, const std::string& pad) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245 + 12345;
        s += pad[(seed >> 16) % pad.size()];
    }
    return s;
}

// The C strings of args, as an argument vector for the entry function.
inline std::vector<const char*> c_strings(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return argv;
}

struct Outcome {
    int status;      // exit status, or 128 + the signal that ended it, as a shell says
    std::string out; // standard output
};

// The child's standard output: /dev/null (spawn() captures it instead),
// closed, or a descriptor of ours.
struct Output {
    enum Kind { discarded, closed, descriptor } kind = discarded;
    int fd = -1; // for a descriptor
};
inline constexpr Output closed_output{Output::closed};
inline Output to_descriptor(int fd) { return {Output::descriptor, fd}; }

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
};

#ifdef DTMFGEN_EMULATOR
inline constexpr bool emulated = true;
#else
inline constexpr bool emulated = false;
#endif

// Built for another target than this machine's (under an emulator or not:
// a static musl build runs here natively).
#ifdef DTMFGEN_CROSS_BUILT
inline constexpr bool cross_built = true;
#else
inline constexpr bool cross_built = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

// ThreadSanitizer keeps a thread of its own and a shadow of all memory.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitizer = true;
#else
inline constexpr bool thread_sanitizer = false;
#endif

// The fields of s between the separators sep (an empty field counts).
inline std::vector<std::string> fields(const std::string& s, char sep) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= s.size();) {
        const std::size_t end = std::min(s.find(sep, at), s.size());
        out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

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
        std::signal(SIGPIPE, SIG_DFL);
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
    const int capture = lim.out.kind == Output::discarded ? memfd_create("stdout", 0) : -1;
    if (capture >= 0)
        lim.out = to_descriptor(capture);
    const int status = finish(start(program, argv, lim));
    std::string out;
    if (capture >= 0) {
        out.resize(static_cast<std::size_t>(lseek(capture, 0, SEEK_END)));
        EXPECT_EQ(pread(capture, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        close(capture);
    }
    EXPECT_LT(status, 128) << program << " ended by signal " << status - 128;
    return {status, out};
}

#ifdef DTMFGEN_BIN
// The program's exit status for the words args after its name, run as
// program (DTMFGEN_BIN, or a copy of it) under lim; unless lim sends it
// elsewhere, nothing may be printed.
inline int run(const std::vector<std::string>& args, const Limits& lim = {},
               const std::string& program = DTMFGEN_BIN) {
    std::vector<std::string> argv = {"dtmfgen"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome r = spawn(program, argv, lim);
    EXPECT_EQ(r.out, "");
    return r.status;
}
#endif

// The file that a failed or stopped run must leave as it was.
inline const std::string precious = "precious";

// The words of a command line, the long ones cut short, for test names.
inline void print_args(const std::vector<std::string>& args, std::ostream* os) {
    for (const auto& a : args)
        *os << (a.size() > 24 ? a.substr(0, 24) + "..." : a) << " ";
}

// True when the tool is on PATH. A missing tool skips the calling test,
// naming it, or fails it when CI is set.
inline bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    return std::ranges::any_of(fields(path != nullptr ? path : "", ':'), [&](const std::string& d) {
        return access((std::filesystem::path(d) / tool).c_str(), X_OK) == 0;
    });
}

#define REQUIRE_TOOL(present, name)                                                                \
    do {                                                                                           \
        if (!(present)) {                                                                          \
            if (std::getenv("CI") != nullptr)                                                      \
                FAIL() << (name) << " is missing, and CI is set";                                  \
            GTEST_SKIP() << (name) << " is missing";                                               \
        }                                                                                          \
    } while (0)

// A fresh, empty folder for one test, removed after it.
class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dtmfgen-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }
    std::filesystem::path dir;
};

} // namespace testutil
