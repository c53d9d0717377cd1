// Hostile command lines and starved resources, run through the binary:
// every row ends with its defined status, prints nothing but the usage text
// where that is defined, and a refused row creates or changes no file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util.h"

namespace {

using testutil::Bytes;
namespace fs = std::filesystem;

using testutil::precious;

// "@" in a row stands for the output path, a file that already exists.
struct Row {
    std::vector<std::string> args;
    int status;
    std::optional<std::uint32_t> frames; // of the file written; none: untouched
};

void PrintTo(const Row& r, std::ostream* os) { testutil::print_args(r.args, os); }

class Hostile : public testutil::Scratch, public ::testing::WithParamInterface<Row> {};

TEST_P(Hostile, EndsAsDefinedAndTouchesOnlyWhatItWrites) {
    const Row& row = GetParam();
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    std::vector<std::string> argv = {"dtmfgen"};
    for (const auto& a : row.args)
        argv.push_back(a == "@" ? out : a);

    const testutil::Outcome r = testutil::spawn(DTMFGEN_BIN, argv);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "");
    const Bytes f = testutil::slurp(out);
    if (row.frames) {
        ASSERT_EQ(f.size(), 54 + 2 * std::size_t{*row.frames});
        EXPECT_EQ(testutil::be32(f, 22), *row.frames);
    } else {
        EXPECT_EQ(std::string(f.begin(), f.end()), precious);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

std::vector<Row> numeric_rows() {
    std::vector<Row> rows;
    // Not a number and infinity, in each form strtod takes, in every place.
    for (const char* bad : {"nan", "-nan", "NAN(123)", "nan(0x7ff)", "inf", "-inf", "infinity",
                            "-Infinity", "INF", "1e400", "-1e400", "0x1p1024"}) {
        rows.push_back({{"dtmf", "123", bad, ".1", "@"}, 1, {}});
        rows.push_back({{"dtmf", "123", ".1", bad, "@"}, 1, {}});
        rows.push_back({{"sin", bad, "1", "@"}, 1, {}});
        rows.push_back({{"sin", "2600", bad, "@"}, 1, {}});
    }
    const std::vector<Row> more = {
        // Huge finite numbers.
        {{"dtmf", "1", "1e308", "0", "@"}, 1, {}},
        {{"dtmf", "1", "0x1p1023", "0", "@"}, 1, {}},
        {{"sin", "2600", "1e308", "@"}, 1, {}},
        {{"sin", "1e308", "1", "@"}, 1, {}}, // the phase product overflows
        {{"sin", "0x1p1023", "1", "@"}, 1, {}},
        {{"sin", "-1e308", "1", "@"}, 1, {}},
        {{"sin", "-1e308", ".01", "@"}, 0, 441 + 10}, // 440 steps keep the product finite
        {{"sin", "1e300", ".01", "@"}, 0, 441 + 10},  // large, but every product finite
        {{"sin", "0x1p-3", ".01", "@"}, 0, 441 + 10},
        // Negative lengths are refused; negative zero is zero.
        {{"dtmf", "1", "-.1", ".1", "@"}, 1, {}},
        {{"dtmf", "1", ".1", "-1e-9", "@"}, 1, {}},
        {{"sin", "2600", "-1", "@"}, 1, {}},
        {{"dtmf", "1", "-0", "-0.0", "@"}, 0, 10},
        {{"sin", "-0", "-0", "@"}, 0, 10},
        {{"sin", "-2600", ".1", "@"}, 0, 4410 + 10},
        // The last count that fits 32 bits, and the first that does not.
        {{"dtmf", "", "48695.77431972789", "0", "@"}, 0, 10},
        {{"dtmf", "", "48695.77434240363", "0", "@"}, 1, {}},
        {{"dtmf", "", "0", "48695.77434240363", "@"}, 1, {}},
        {{"dtmf", "1", "48695.7743", "48695.7743", "@"}, 1, {}}, // their sum does not
        // The first signal longer than a file can hold (the last that fits
        // would take 17 GB of samples; its count is checked by the tests of
        // the limit itself).
        {{"sin", "1", "48695.77359410431", "@"}, 1, {}},
        {{"dtmf", "1", "48695.77359410431", "0", "@"}, 1, {}},
        {{"dtmf", "11", "24347.9", "0", "@"}, 1, {}},
        // A long key string with a tiny length.
        {{"dtmf", std::string(100000, '1'), "1e-5", "1e-5", "@"}, 0, 10},
        {{"dtmf", std::string(100000, '#'), ".0001", ".0001", "@"}, 0, 100000 * 8 + 10},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Numbers, Hostile, ::testing::ValuesIn(numeric_rows()));

const std::string long_name(5000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Paths, Hostile,
    ::testing::Values(Row{{"dtmf", "1", ".1", ".1", "/nonexistent-folder/x.aiff"}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", ""}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/tmp/" + long_name}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/tmp/" + std::string(300, 'b')}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/"}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/dev/full"}, 1, {}},
                      Row{{"sin", "2600", "1", "/dev/full"}, 1, {}},
                      Row{{"dtmf", "1", ".1", ".1", "/dev/null"}, 0, {}}));

TEST_F(Hostile, OutputPathThatIsAFolderIsLeftAlone) {
    fs::create_directory(path("folder"));
    const auto r =
        testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", "1", ".1", ".1", path("folder")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_directory(path("folder")));
    EXPECT_TRUE(fs::is_empty(path("folder")));
}

TEST_F(Hostile, StandardOutputAsTheFileGetsTheFileAlone) {
    const auto r =
        testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", "159#", ".05", ".05", "/dev/stdout"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 54u + 2 * (4 * 2 * 2205 + 10));
    EXPECT_EQ(r.out.substr(0, 4), "FORM");
}

TEST_F(Hostile, EveryByteAmongTheKeysSoundsOnlyForKeys) {
    std::string keys;
    for (int c = 1; c < 256; ++c)
        keys += static_cast<char>(c);
    const std::string out = path("bytes.aiff");
    const auto r = testutil::spawn(DTMFGEN_BIN, {"dtmfgen", "dtmf", keys, ".002", ".001", out});
    ASSERT_EQ(r.status, 0);
    const Bytes f = testutil::slurp(out);
    const std::size_t ton = 88;
    const std::size_t slot = ton + 44;
    ASSERT_EQ(f.size(), 54 + 2 * (255 * slot + 10));
    const std::string pad = "0123456789ABCD*#";
    // Silence is written as the word of the centre, which need not be 0 when
    // the extremes are not symmetric; the last spare sample is silence.
    const int quiet = testutil::word(f, 255 * slot + 9);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        bool sound = false;
        for (std::size_t i = 0; i < slot; ++i)
            sound = sound || testutil::word(f, k * slot + i) != quiet;
        EXPECT_EQ(sound, pad.find(keys[k]) != std::string::npos) << "byte " << k + 1;
    }
}

// The exit status of the command line args writing out, under lim.
int run_to(std::vector<std::string> args, const std::string& out, const testutil::Limits& lim = {},
           const std::string& program = DTMFGEN_BIN) {
    args.push_back(out);
    return testutil::run(args, lim, program);
}

// Long signals need no more memory than short ones: under an address-space
// limit far below what their samples would take (8 bytes each), where not
// every thread can have its stack, they are written whole, the same bytes
// as without the limit.
TEST_F(Hostile, LongSignalsFitInLittleAddressSpace) {
    // AddressSanitizer reserves terabytes of address space.
    if (testutil::address_sanitizer || testutil::thread_sanitizer)
        GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
    if (testutil::emulated)
        GTEST_SKIP() << "an address-space limit would bind the emulator, not the program";
    struct Case {
        std::vector<std::string> args;
        rlim_t limit;
        bool compare; // with a run without the limit
    };
    const std::string out = path("big.aiff");
    const std::string free = path("free.aiff");
    for (const Case& c :
         std::vector<Case>{{{"sin", "2600", "600"}, rlim_t{64} << 20, true}, // 212 MB of samples
                           {{"dtmf", "1", "300", "300"}, rlim_t{64} << 20, true},  // 106 MB
                           {{"sin", "2600", "3600"}, rlim_t{256} << 20, false}}) { // 1 h: 1270 MB
        EXPECT_EQ(run_to(c.args, out, {.address_space = c.limit}), 0)
            << c.args[0] << " " << c.args[2];
        const std::uint64_t ns =
            c.args[0] == "sin" ? 44100 * std::stoull(c.args[2]) + 10 : 44100 * 600 + 10;
        EXPECT_EQ(fs::file_size(out), 54 + 2 * ns);
        if (c.compare) {
            ASSERT_EQ(run_to(c.args, free), 0);
            EXPECT_EQ(testutil::slurp(out), testutil::slurp(free)) << c.args[0];
            fs::remove(free);
        }
        fs::remove(out);
    }
}

// The tasks (threads included) of the user uid, as RLIMIT_NPROC counts them.
rlim_t tasks_of(uid_t uid) {
    rlim_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream status(e.path() / "status");
        std::string key;
        rlim_t threads = 0;
        bool mine = false;
        while (status >> key) {
            if (key == "Uid:") {
                uid_t real = 0;
                status >> real;
                mine = real == uid;
            } else if (key == "Threads:") {
                status >> threads;
            }
        }
        n += mine ? threads : 0;
    }
    return n;
}

// Where no thread can be started, the calling thread renders alone; where
// only some can, it takes the shares of the others: the same file, exit
// 0, nothing printed.
TEST_F(Hostile, FewOrNoThreadsToBeHadIsNoFailure) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as nobody";
    if (testutil::emulated)
        GTEST_SKIP() << "the limit would bind the emulator's own threads";
    if (testutil::address_sanitizer || testutil::thread_sanitizer)
        GTEST_SKIP() << "the sanitizers need a thread of their own";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::permissions(dir, fs::perms::all);
    const std::string program = testutil::reachable_copy(DTMFGEN_BIN, dir);
    const std::string limited = path("limited.aiff");
    const std::string free = path("free.aiff");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"sin", "2600", "60"},
                                               {"dtmf", "0123456789ABCD*#", ".3", ".1"},
                                               {"dtmf", "5", "5", "0"}}) {
        ASSERT_EQ(run_to(args, free), 0);
        // Room for the program itself, and for no thread more, or 3.
        for (const rlim_t room : {1, 4}) {
            EXPECT_EQ(run_to(args, limited,
                             {.user = nobody->pw_uid, .processes = tasks_of(nobody->pw_uid) + room},
                             program),
                      0)
                << args[1] << ", room " << room;
            EXPECT_EQ(testutil::slurp(limited), testutil::slurp(free))
                << args[1] << ", room " << room;
        }
    }
}

// ---- limits and faults, on any number of threads ---------------------------------

// The program's file for args under lim on cpus CPUs, and its exit status.
struct Result {
    int status;
    Bytes file;
};

class Starved : public testutil::Scratch {
  protected:
    // In a folder of its own, which must hold nothing else afterwards.
    Result on(const std::vector<std::string>& args, unsigned cpus, testutil::Limits lim = {}) {
        const fs::path folder = dir / "run";
        fs::create_directory(folder);
        const std::string out = folder / "out.aiff";
        testutil::spit(out, precious);
        lim.cpus = cpus;
        const int status = run_to(args, out, lim);
        Result r{status, testutil::slurp(out)};
        if (status != 0) {
            EXPECT_TRUE(std::string(r.file.begin(), r.file.end()) == precious)
                << args[1] << ": exit " << status << ", " << r.file.size() << " bytes";
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        return r;
    }
};

// Wherever one thread can write a file, every thread count writes the same
// bytes, and where none can, each fails: the threads' stacks and buffers
// never take what the one thread needed.
TEST_F(Starved, AnAddressSpaceLimitGivesEveryThreadCountTheSameOutcome) {
    if (testutil::address_sanitizer || testutil::thread_sanitizer || testutil::emulated)
        GTEST_SKIP() << "an address-space limit binds the sanitizers' or the emulator's memory";
    if (dtmfgen::threads() < 2)
        GTEST_SKIP() << "needs two CPUs or more";
    const std::vector<std::vector<std::string>> lines = {
        {"sin", "2600", "60"}, {"dtmf", "5", "20", "0"}, {"dtmf", "0123456789ABCD*#", "3", "0"}};
    for (const auto& args : lines) {
        for (const rlim_t mib : {8, 10, 16, 24, 40}) {
            const testutil::Limits lim{.address_space = mib << 20};
            const Result one = on(args, 1, lim);
            for (const unsigned cpus : {2u, 0u}) {
                const Result many = on(args, cpus, lim);
                EXPECT_EQ(many.status, one.status) << args[1] << " " << mib << " MiB, " << cpus;
                EXPECT_TRUE(many.file == one.file) << args[1] << " " << mib << " MiB, " << cpus;
            }
        }
    }
}

// At the edge: the least address space in which one thread writes the file
// (found to 4 KiB, then 16 KiB more for the few KiB by which it varies from
// run to run with the layout of the process) writes it on every thread
// count, the same bytes. More threads may not need more memory.
TEST_F(Starved, TheLeastAddressSpaceForOneThreadHoldsEveryThreadCount) {
    if (testutil::address_sanitizer || testutil::thread_sanitizer || testutil::emulated)
        GTEST_SKIP() << "an address-space limit binds the sanitizers' or the emulator's memory";
    if (dtmfgen::threads() < 2)
        GTEST_SKIP() << "needs two CPUs or more";
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"sin", "2600", "60"},
                                               {"dtmf", "0123456789ABCD*#", ".3", ".1"},
                                               {"dtmf", "5", "20", "0"}}) {
        const auto at = [&](rlim_t kib, unsigned cpus) {
            return on(args, cpus, {.address_space = kib << 10});
        };
        rlim_t lo = 1024;  // KiB: fails
        rlim_t hi = 65536; // passes
        ASSERT_EQ(at(hi, 1).status, 0) << args[1];
        while (hi - lo > 4) {
            const rlim_t mid = (lo + hi) / 2 / 4 * 4;
            (at(mid, 1).status == 0 ? hi : lo) = mid;
        }
        const rlim_t edge = hi + 16;
        const Result one = at(edge, 1);
        ASSERT_EQ(one.status, 0) << args[1] << " at " << edge << " KiB";
        for (const unsigned cpus : {2u, 0u}) {
            const Result many = at(edge, cpus);
            EXPECT_EQ(many.status, 0) << args[1] << " at " << edge << " KiB on " << cpus;
            EXPECT_TRUE(many.file == one.file) << args[1] << " on " << cpus;
        }
    }
}

// A memory cgroup of the program's own (v2's memory.max or v1's
// memory.limit_in_bytes): the limit that one thread writes the file in
// holds it on every thread count.
TEST_F(Starved, AMemoryCgroupLimitGivesEveryThreadCountTheSameOutcome) {
    if (geteuid() != 0 || testutil::emulated || testutil::address_sanitizer ||
        testutil::thread_sanitizer)
        GTEST_SKIP() << "needs root to make a cgroup, and the program's own memory";
    if (dtmfgen::threads() < 2)
        GTEST_SKIP() << "needs two CPUs or more";
    const std::string name = "dtmfgen-test-" + std::to_string(getpid());
    // cgroup v1's memory hierarchy, or v2's where its memory controller is on.
    std::string root;
    std::string limit;
    std::string v2;
    std::getline(std::ifstream("/sys/fs/cgroup/cgroup.subtree_control"), v2);
    if (access("/sys/fs/cgroup/memory/memory.limit_in_bytes", W_OK) == 0) {
        root = "/sys/fs/cgroup/memory";
        limit = "memory.limit_in_bytes";
    } else if ((" " + v2 + " ").find(" memory ") != std::string::npos) {
        root = "/sys/fs/cgroup";
        limit = "memory.max";
    } else {
        GTEST_SKIP() << "no memory cgroup can be made here";
    }
    // On a tmpfs the file is held in memory, the cgroup's: its limit is
    // raised by as much.
    struct statfs where {};
    const bool in_memory = statfs(dir.c_str(), &where) == 0 && where.f_type == 0x01021994;
    int k = 0;
    const auto in_cgroup = [&](const std::vector<std::string>& args, unsigned cpus, long mib) {
        const std::string group = root + "/" + name + "-" + std::to_string(k++);
        if (mkdir(group.c_str(), 0755) != 0)
            return Result{-1, {}};
        const long file = in_memory ? static_cast<long>(on(args, 1).file.size()) : 0;
        std::ofstream(group + "/" + limit) << (mib << 20) + file;
        sync(); // what earlier runs left in the page cache is not this one's
        Result r = on(args, cpus, {.cgroup = group});
        rmdir(group.c_str());
        return r;
    };
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"sin", "2600", "60"}, {"dtmf", "5", "20", "0"}}) {
        for (const long mib : {6, 8}) {
            const Result one = in_cgroup(args, 1, mib);
            if (one.status == -1)
                GTEST_SKIP() << "cannot make a cgroup under " << root;
            EXPECT_EQ(one.status, 0) << args[1] << " " << mib << " MiB";
            for (const unsigned cpus : {2u, 0u}) {
                const Result many = in_cgroup(args, cpus, mib);
                EXPECT_EQ(many.status, one.status) << args[1] << " " << mib << " MiB, " << cpus;
                EXPECT_TRUE(many.file == one.file) << args[1] << " " << mib << " MiB, " << cpus;
            }
        }
    }
}

#ifdef DTMFGEN_FAIL_ALLOC
// Every allocation of a run failed in turn: each run ends in exit 1 (or 0
// where the program can do without what it asked for), prints nothing,
// leaves nothing beside the file, and the file is the old one or the whole
// new one.
TEST_F(Starved, EveryAllocationFailedInTurnEndsCleanly) {
    const std::string count = path("count");
    const std::string err = path("err");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"sin", "2600", "10"}, {"dtmf", "0123456789ABCD*#", ".3", ".1"}}) {
        // Counted as the runs below go: over an old file, whose replace
        // takes a few allocations more than a new name's.
        const Result counted = on(
            args, 0, {.env = {"LD_PRELOAD=" DTMFGEN_FAIL_ALLOC, "DTMFGEN_COUNT_ALLOC=" + count}});
        ASSERT_EQ(counted.status, 0);
        const Bytes whole = counted.file;
        const unsigned long calls = std::stoul([&] {
            const Bytes c = testutil::slurp(count);
            return std::string(c.begin(), c.end());
        }());
        fs::remove(count);
        ASSERT_GT(calls, 10u);
        int failures = 0;
        for (unsigned long n = 1; n <= calls; ++n) {
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const Result r = on(args, 0,
                                {.err = testutil::to_descriptor(e),
                                 .env = {"LD_PRELOAD=" DTMFGEN_FAIL_ALLOC,
                                         "DTMFGEN_FAIL_ALLOC=" + std::to_string(n)}});
            close(e);
            const Bytes said = testutil::slurp(err);
            fs::remove(err);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << args[1] << " #" << n << ": " << r.status;
            EXPECT_EQ(std::string(said.begin(), said.end()), "") << args[1] << " #" << n;
            if (r.status == 0) {
                EXPECT_TRUE(r.file == whole) << args[1] << " #" << n;
            }
            failures += r.status == 1 ? 1 : 0;
        }
        EXPECT_GT(failures, 0) << args[1];
    }
}
#endif

// The CPU time the running process pid has had, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long ticks = 0;
    for (int k = 1; k <= 15 && stat >> field; ++k)
        if (k == 14 || k == 15) // utime, stime
            ticks += std::stol(field);
    return ticks;
}

// Waits for pid to end, for at most seconds; its status, or -1 (then it is
// killed).
int finish_within(pid_t pid, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// A stop during the first pass (the extremes, before a byte is written)
// acts within a piece of work, not at the pass's end, seconds or minutes
// later.
struct Stop {
    std::vector<std::string> args;
    unsigned cpus;
};

void PrintTo(const Stop& s, std::ostream* os) {
    testutil::print_args(s.args, os);
    *os << "on " << s.cpus << " cpus";
}

class StopInFirstPass : public testutil::Scratch, public ::testing::WithParamInterface<Stop> {};

TEST_P(StopInFirstPass, ActsAtOnce) {
    if (testutil::emulated)
        GTEST_SKIP() << "the emulator's own start-up takes the time";
    const std::string out = path("out.aiff");
    testutil::spit(out, precious);
    std::vector<std::string> argv = {"dtmfgen"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    argv.push_back(out);
    const pid_t pid = testutil::start(DTMFGEN_BIN, argv,
                                      {.out = testutil::closed_output, .cpus = GetParam().cpus});
    // Well into the first pass, which takes minutes here.
    for (int i = 0; i < 2000 && cpu_ticks(pid) < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGTERM);
    EXPECT_EQ(finish_within(pid, 3), 128 + SIGTERM); // the pass itself takes 5 s to minutes
    EXPECT_EQ(testutil::slurp(out), Bytes(precious.begin(), precious.end()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Long, StopInFirstPass,
                         ::testing::Values(Stop{{"dtmf", "5", "48695", "0"}, 1},
                                           Stop{{"dtmf", "5", "48695", "0"}, 0},
                                           Stop{{"sin", "1000", "48695.7"}, 1},
                                           Stop{{"dtmf", "50", "24000", "0"}, 2}));

// The program's worker threads, as /proc lists them now (empty once it
// has ended).
std::vector<pid_t> workers_of(pid_t pid) {
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        if (const pid_t tid = std::stoi(t.path().filename()); tid != pid)
            tids.push_back(tid);
    return tids;
}

// A stop sent to one of the program's worker threads (tgkill), at a random
// moment of its first 70 ms and on every thread count, stops the run as
// one sent to the process does: the old file stays. The worker may be
// rendering, waiting for the others of its round or about to end.
TEST_F(Starved, AStopSentToAWorkerThreadStopsTheRun) {
    if (testutil::emulated || testutil::thread_sanitizer)
        GTEST_SKIP() << "the emulator's or the sanitizer's threads are not the program's";
    if (dtmfgen::threads() < 2)
        GTEST_SKIP() << "needs two CPUs or more, for workers";
    const std::string out = path("out.aiff");
    std::mt19937 random(20261225);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& args : std::vector<std::vector<std::string>>{{"sin", "2600", "3600"},
                                                                  {"dtmf", "5", "3600", "0"}}) {
        for (const unsigned cpus : {2u, 4u, 0u}) {
            for (int attempt = 0;
                 testutil::another_try(attempt, 20, start, std::chrono::seconds(60)); ++attempt) {
                testutil::spit(out, precious);
                std::vector<std::string> argv = {"dtmfgen"};
                argv.insert(argv.end(), args.begin(), args.end());
                argv.push_back(out);
                // Each worker waits 20 ms after it changes its signal mask,
                // where the shim is: a stop then comes in that instant.
                const pid_t pid = testutil::start(
                    DTMFGEN_BIN, argv,
                    {.out = testutil::closed_output,
                     .cpus = cpus,
#ifdef DTMFGEN_FILE_FAULTS
                     .env = {"LD_PRELOAD=" DTMFGEN_FILE_FAULTS, "DTMFGEN_SLOW_MASK=1"}
#endif
                    });
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 70000));
                // To a worker there is, or the next one to start; one that
                // ends before the signal reaches it is no target.
                bool sent = false;
                for (int i = 0; i < 20000 && !sent; ++i) {
                    const std::vector<pid_t> tids = workers_of(pid);
                    if (!tids.empty())
                        sent = syscall(SYS_tgkill, pid, tids[random() % tids.size()], SIGTERM) == 0;
                    else
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                ASSERT_TRUE(sent) << args[0] << ": no worker thread seen";
                EXPECT_EQ(finish_within(pid, 20), 128 + SIGTERM)
                    << args[0] << " on " << cpus << " cpus, attempt " << attempt;
                EXPECT_EQ(testutil::slurp(out), Bytes(precious.begin(), precious.end()))
                    << args[0] << " on " << cpus << " cpus, attempt " << attempt;
                EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
            }
        }
    }
}

// A stack limit (ulimit -s) gives every thread count the outcome of one
// thread, and never a crash: a run whose stack is too small for it runs
// on a stack of its own, the same bytes as without the limit.
class StackLimit : public Starved, public ::testing::WithParamInterface<rlim_t> {};

TEST_P(StackLimit, GivesEveryThreadCountTheOneThreadsOutcome) {
    if (testutil::emulated)
        GTEST_SKIP() << "the limit would bind the emulator, not the program";
    if (testutil::address_sanitizer || testutil::thread_sanitizer)
        GTEST_SKIP() << "the sanitizers' own start-up needs more stack";
    const testutil::Limits lim{.stack = GetParam() << 10};
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"sin", "2600", "60"},
                                               {"dtmf", "0123456789ABCD*#", ".3", ".1"},
                                               {"dtmf", "5", "5", "0"}}) {
        const Result free = on(args, 0);
        const Result one = on(args, 1, lim);
        EXPECT_EQ(one.status, 0) << args[1];
        EXPECT_EQ(one.file, free.file) << args[1];
        for (const unsigned cpus : {2u, 0u}) {
            const Result r = on(args, cpus, lim);
            EXPECT_EQ(r.status, one.status) << args[1] << " on " << cpus << " cpus";
            EXPECT_EQ(r.file, one.file) << args[1] << " on " << cpus << " cpus";
        }
    }
}

// In KiB: from the least the C library starts in, to just below the
// least that the run takes as room enough.
INSTANTIATE_TEST_SUITE_P(KiB, StackLimit,
                         ::testing::Values(rlim_t{20}, rlim_t{32}, rlim_t{48}, rlim_t{64},
                                           rlim_t{256}, (2 * dtmfgen::run_stack >> 10) - 4));

// On a 32-bit build, a file above 2 GB (and so above what a 32-bit size or
// offset holds): written whole, the same bytes as the 64-bit build's, whose
// digest is recorded. Where a 32-bit build runs natively (i386 on an x86-64
// kernel) this takes seconds; under qemu it would take minutes.
TEST_F(Hostile, AFileAboveTwoGigabytesOnAThirtyTwoBitBuild) {
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "a 64-bit build: every size fits";
#ifdef DTMFGEN_EMULATOR
    if (std::string(DTMFGEN_EMULATOR).find("qemu") != std::string::npos)
        GTEST_SKIP() << "under qemu it would take minutes";
#endif
    const std::string out = path("big.aiff");
    ASSERT_EQ(run_to({"sin", "1", "24400"}, out), 0);
    std::ifstream in(out, std::ios::binary);
    std::uint64_t h = 0xcbf29ce484222325; // FNV-1a, 64 bits
    std::uint64_t size = 0;
    std::vector<char> buf(std::size_t{1} << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(buf[i])) * 0x100000001b3;
        size += n;
    }
    EXPECT_EQ(size, 54 + 2 * std::uint64_t{1076040010});
    EXPECT_EQ(h, 0x61c95bfa8b7080b2u);
}

} // namespace
