// Long blocks rendered in pieces, their extremes found without rendering
// them, and the files written on any number of threads: every one the same
// bits as the plain rendering.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/block.h"
#include "core/kernels.h"
#include "core/tone.h"
#include "crew/parallel.h"
#include "lines.h"
#include "reference.h"
#include "synth/synth.h"
#include "util.h"
#include "writer/writer.h"

namespace {

std::uint64_t exponent(double x) { return std::bit_cast<std::uint64_t>(x) >> 52; }

// ---- the phase at any index ------------------------------------------------

struct Step {
    const char* name;
    double step;
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class PhaseAt : public ::testing::TestWithParam<Step> {};

// One sequential sum up to 2^31 steps, checked on both sides of every
// binade boundary it crosses and at a few thousand random indices. Under an
// emulator, whose additions are slow, up to 2^29.
TEST_P(PhaseAt, IsTheSequentialSumEverywhereUpTo2To31) {
    const double step = GetParam().step;
    constexpr std::uint64_t end = std::uint64_t{1} << (testutil::emulated ? 29 : 31);
    std::mt19937_64 gen(5);
    std::vector<std::uint64_t> random(3000);
    for (auto& i : random)
        i = gen() % end;
    std::sort(random.begin(), random.end());
    auto next_random = random.begin();
    double foo = 0.0;
    std::uint64_t check_until = 0; // indices after a boundary still to check
    double before[3] = {0, 0, 0};  // the phases at i - 3 .. i - 1
    int boundaries = 0;
    for (std::uint64_t i = 0; i <= end; ++i) {
        bool check = i < 64 || i <= check_until;
        if (i > 0 && exponent(foo) != exponent(before[2])) {
            ++boundaries;
            check_until = i + 3;
            check = true;
            for (int k = 0; k < 3; ++k) {
                if (i >= static_cast<std::uint64_t>(3 - k)) {
                    ASSERT_EQ(dtmfgen::phase_at(step, i - 3 + k), before[k]) << i - 3 + k;
                }
            }
        }
        while (next_random != random.end() && *next_random == i) {
            check = true;
            ++next_random;
        }
        if (check) {
            ASSERT_EQ(dtmfgen::phase_at(step, i), foo) << i;
        }
        before[0] = before[1];
        before[1] = before[2];
        before[2] = foo;
        foo += step;
    }
    EXPECT_GT(boundaries, 18); // from 1e-4 to 7.6e4 (to 3e5 natively)
}

INSTANTIATE_TEST_SUITE_P(BothSteps, PhaseAt,
                         ::testing::Values(Step{"burst", ref::burst_step},
                                           Step{"sine", ref::sine_step}),
                         testutil::by_name);

TEST(PhaseAt, HandlesStepsThatTieAndStepsThatStall) {
    // A step of 1.5 units of the grid at 2^0: every sum in [1, 2) is a tie.
    // A step below half a unit: the sum stops moving.
    for (const double step : {0x1.8p-52, 0x1p-60, 0.75, 3.0, 1e-300})
        for (const std::uint64_t n : {0, 1, 2, 3, 1000, 100000, 1234567}) {
            double foo = 0.0;
            for (std::uint64_t i = 0; i < n; ++i)
                foo += step;
            ASSERT_EQ(dtmfgen::phase_at(step, n), foo) << step << " " << n;
        }
}

// ---- pieces of a block -----------------------------------------------------

struct Cut {
    const char* what;
    dtmfgen::Tone tone;
    std::int32_t size;
    std::vector<std::pair<std::int64_t, std::size_t>> pieces; // (first sample, count)
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.what; }

class Pieces : public ::testing::TestWithParam<Cut> {};

TEST_P(Pieces, AreTheWholeBlocksSamples) {
    const Cut& c = GetParam();
    std::vector<double> whole(static_cast<std::size_t>(c.size));
    if (c.tone.burst) {
        dtmfgen::dvojton(whole, 0, c.tone.fa, c.tone.fb, c.size);
    } else {
        const auto plain = ref::sine(c.tone.fa, c.size);
        std::copy(plain.begin(), plain.end() - 10, whole.begin());
    }
    const dtmfgen::Block b{nullptr, c.size, c.tone};
    auto pieces = c.pieces;
    // And at both sides of every binade boundary of the phase.
    const double step = c.tone.burst ? ref::burst_step : ref::sine_step;
    double foo = 0;
    for (std::int32_t i = 1; i < c.size; ++i) {
        const double next = foo + step;
        if (exponent(next) != exponent(foo))
            pieces.emplace_back(
                std::max(0, i - 2),
                std::min<std::size_t>(5, static_cast<std::size_t>(c.size - std::max(0, i - 2))));
        foo = next;
    }
    for (const auto& [a, n] : pieces) {
        std::vector<double> got(n);
        dtmfgen::render(b, a, got);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]),
                      std::bit_cast<std::uint64_t>(whole[static_cast<std::size_t>(a) + i]))
                << "piece at " << a << ", sample " << a + static_cast<std::int64_t>(i);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pieces,
    ::testing::Values(
        Cut{"long burst",
            {true, 770, 1336},
            300000,
            {{0, 300000},
             {0, 1},
             {1, 29},
             {17, 40},
             {29, 2},
             {30, 1},
             {299970, 30},
             {299969, 31},
             {123457, 77777},
             {299999, 1}}},
        Cut{"burst of 59, ramps overlapping", {true, 941, 1633}, 59, {{0, 59}, {28, 3}, {30, 29}}},
        Cut{"burst shorter than a ramp", {true, 697, 1209}, 17, {{0, 17}, {5, 7}, {16, 1}}},
        Cut{"burst of one sample", {true, 852, 1477}, 1, {{0, 1}}},
        Cut{"sine",
            {false, 2600, 0},
            400000,
            {{0, 400000}, {1, 1}, {65535, 3}, {131071, 65537}, {399999, 1}}},
        Cut{"sine far past the rate", {false, 1e5, 0}, 200000, {{3, 199990}, {77, 1}}}),
    [](const auto& info) {
        std::string s = info.param.what;
        for (char& ch : s)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return s;
    });

// ---- the extremes of a sine ------------------------------------------------

// Frequencies and stretches of samples that make the shortcut work hard:
// samples landing (nearly) on the peaks, many samples of like value near a
// slow peak, phases beyond the reduction's range, no peak in a chunk.
struct Stretch {
    double f;
    std::int64_t a;
    std::size_t n;
};

// The extremes the kernel finds for the stretch against those of its
// rendered samples, bit for bit.
void expect_extremes(const Stretch& t) {
    const auto [f, a, n] = t;
    std::vector<double> s(n);
    dtmfgen::vlna_piece(f, a, s);
    const auto [lo, hi] = ref::extremes(s);
    const auto [flo, fhi] = dtmfgen::vlna_extremes(f, a, n);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(flo), std::bit_cast<std::uint64_t>(lo)) << f << " " << a;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fhi), std::bit_cast<std::uint64_t>(hi)) << f << " " << a;
}

class SineExtremes : public ::testing::TestWithParam<Stretch> {};

TEST_P(SineExtremes, AreThoseOfTheRenderedSamples) { expect_extremes(GetParam()); }

// A frequency whose phase advances by pi/2 per sample (the samples sit on
// peak, zero, trough, zero), and one whose phase product reaches x at
// sample a (2^32 is where the kernel hands back to the library).
const double quarter = std::acos(0.0) / ref::sine_step;
double reaching(double x, std::int64_t a) {
    return x / dtmfgen::phase_at(ref::sine_step, static_cast<std::uint64_t>(a));
}

std::vector<Stretch> stretches() {
    std::vector<Stretch> v = {
        {2600, 0, 26460},
        {2600, 26459000, 100000},
        {697, 1, 2047},
        {-941, 300000, 5000},
        {0, 0, 4096},
        {1e-3, 0, 10000},
        {1e-3, 1000000000, 5000},
        {0.5, 0, 44100},
        {quarter, 0, 100000},
        {quarter, 777777, 3000},
        {2 * quarter, 0, 9000},
        {22050, 5, 20000},
        {1e5, 0, 100000},
        {1e5, 30000000, 4096},
        {1e300, 0, 441},
        {reaching(0x1p30, 100000), 100000 - 1024, 2048},
        {-reaching(0x1p30, 5000000), 4999000, 3000},
        {reaching(0x1p32, 100000), 100000 - 1024, 2048},
        {-reaching(0x1p32, 2000000000), 2000000000 - 5000, 9000},
    };
    return v;
}

INSTANTIATE_TEST_SUITE_P(Adversarial, SineExtremes, ::testing::ValuesIn(stretches()));

// And 200 drawn at random, the same on every platform, in one test.
TEST(SineExtremesDrawn, AreThoseOfTheRenderedSamples) {
    std::mt19937_64 gen(11);
    for (int k = 0; k < 200; ++k) {
        const double f = std::ldexp(static_cast<double>(gen() % 1000000) / 1e6 + 0.5,
                                    static_cast<int>(gen() % 18) - 2); // 0.125 Hz to 98 kHz
        const double signed_f = (gen() & 1) != 0 ? f : -f;
        const auto a = static_cast<std::int64_t>(gen() % 2000000000);
        expect_extremes({signed_f, a, 1 + static_cast<std::size_t>(gen() % 9000)});
    }
}

// ---- threads ---------------------------------------------------------------

// The calling thread limited to the first n CPUs it may use (all for 0),
// as taskset would start the program; restored at the end of the scope.
// On Windows, the process's mask, as start /affinity would.
#ifdef _WIN32
struct Cpus {
    DWORD_PTR old = 0;
    explicit Cpus(unsigned n) {
        DWORD_PTR all = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &old, &all);
        DWORD_PTR set = 0;
        for (DWORD_PTR bit = 1; bit != 0 && static_cast<unsigned>(std::popcount(set)) < n;
             bit <<= 1)
            if ((old & bit) != 0)
                set |= bit;
        if (n != 0)
            SetProcessAffinityMask(GetCurrentProcess(), set);
    }
    ~Cpus() { SetProcessAffinityMask(GetCurrentProcess(), old); }
    Cpus(const Cpus&) = delete;
    Cpus& operator=(const Cpus&) = delete;
};
#else
struct Cpus {
    cpu_set_t old{};
    explicit Cpus(unsigned n) {
        sched_getaffinity(0, sizeof old, &old);
        if (n == 0)
            return;
        const cpu_set_t set = testutil::first_cpus(n);
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Cpus() { sched_setaffinity(0, sizeof old, &old); }
    Cpus(const Cpus&) = delete;
    Cpus& operator=(const Cpus&) = delete;
};
#endif

TEST(Threads, DoEveryPieceOnceAndKeepTheirNumber) {
    // Less work than threads, or none, is no reason to use fewer later.
    // One crew for every job, as a run has.
    dtmfgen::Crew crew;
    dtmfgen::start_crew(crew, 8);
    for (const std::size_t count : {0, 1, 3, 8, 1000}) {
        std::vector<int> done(count);
        EXPECT_TRUE(dtmfgen::parallel(crew, count, [&](std::size_t k) {
            ++done[k];
            return true;
        })) << count;
        EXPECT_EQ(std::count(done.begin(), done.end(), 1), static_cast<long>(count));
    }
    std::vector<int> done(15); // 5 rounds of 3
    EXPECT_TRUE(dtmfgen::in_rounds(
        crew, 3, 5,
        [&](std::size_t n, std::size_t j) {
            ++done[n * 3 + j];
            return true;
        },
        [](std::size_t) { return true; }));
    EXPECT_EQ(std::count(done.begin(), done.end(), 1), 15);
}

TEST(Threads, FollowTheAffinityMask) {
    const unsigned all = dtmfgen::threads();
    EXPECT_GE(all, 1u);
    {
        const Cpus one(1);
        EXPECT_EQ(dtmfgen::threads(), 1u);
    }
    if (all >= 2) {
        const Cpus two(2);
        EXPECT_EQ(dtmfgen::threads(), 2u);
    }
    EXPECT_EQ(dtmfgen::threads(), all);
}

// The threads a signal is worth: one for each whole 2^19 samples that its
// passes render, at least 1 and at most 64. Pass 1 scans each block in
// use once (of a sine on bounds, only its prefix); pass 2 renders a held
// block once, a described block once per run.
struct Work {
    std::vector<std::string> args; // dtmf KEYS TONE PAUSE or sin F SECONDS
    unsigned threads;
};

void PrintTo(const Work& w, std::ostream* os) { testutil::print_args(w.args, os); }

class Worth : public ::testing::TestWithParam<Work> {};

TEST_P(Worth, AThreadForEachWholeShareOfItsWork) {
    std::int32_t ns = 0;
    const auto x = lines::generate({GetParam().args, 0}, ns);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(dtmfgen::aiff_threads(*x), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(Signals, Worth,
                         ::testing::Values(
                             // Nothing to render.
                             Work{{"sin", "2600", "0"}, 1},
                             // A sine on bounds: a prefix of 73728 of its 529200 samples, then
                             // pass 2: 602928 (1.15 shares).
                             Work{{"sin", "2600", "12"}, 1},
                             // 116736 and 1323000: 2.74 shares.
                             Work{{"sin", "2600", "30"}, 2},
                             // A burst of 2646000 samples: both passes whole (10.09 shares).
                             Work{{"dtmf", "1", "60", "0"}, 10},
                             // A described burst of 132300 samples, scanned once and rendered
                             // for each of its 8 runs: 9 times over (2.27 shares).
                             Work{{"dtmf", "11111111", "3", "0"}, 2},
                             // A held burst of 44100 samples in 100 runs: scanned and rendered
                             // once, its words written again for the rest.
                             Work{{"dtmf", std::string(100, '1'), "1", "0"}, 1},
                             // 2 x 44.1 million samples: the most.
                             Work{{"sin", "2600", "1000"}, dtmfgen::max_threads}));

#ifndef _WIN32
// The most threads the running process pid had at once, sampled until it
// ends.
unsigned most_threads(pid_t pid) {
    unsigned most = 0;
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        unsigned n = 0;
        while (status >> key)
            if (key == "Threads:" && status >> n)
                break;
        int ws = 0;
        if (n == 0 || waitpid(pid, &ws, WNOHANG) != 0) // ended (a zombie has 1)
            return most;
        most = std::max(most, n);
    }
}

// A cgroup of the program's own with a quota of two CPUs (v2's cpu.max or
// v1's cpu.cfs_quota_us): it starts no more threads than two CPUs can run
// (two and itself), yet more than one.
#endif

TEST(Threads, FollowACgroupQuota) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: cgroups";
#else
    if (geteuid() != 0 || testutil::emulated || testutil::thread_sanitizer)
        GTEST_SKIP() << "needs root to make a cgroup, and the program's own threads";
    if (dtmfgen::threads() < 4)
        GTEST_SKIP() << "needs 4 CPUs or more, to tell a quota of 2 from them";
    const std::string name = "dtmfgen-test-" + std::to_string(getpid());
    std::string dir;
    bool set = false;
    for (const auto& [root, file, quota] :
         {std::tuple{"/sys/fs/cgroup", "cpu.max", "200000 100000"},
          std::tuple{"/sys/fs/cgroup/cpu", "cpu.cfs_quota_us", "200000"}}) {
        dir = std::string(root) + "/" + name;
        if (mkdir(dir.c_str(), 0755) != 0)
            continue;
        if (access((dir + "/cgroup.procs").c_str(), W_OK) != 0) { // a plain folder, not a cgroup
            rmdir(dir.c_str());
            continue;
        }
        std::ofstream(dir + "/" + file) << quota;
        std::ifstream back(dir + "/" + file);
        std::string got;
        set = std::getline(back, got) && got == quota;
        if (set)
            break;
        rmdir(dir.c_str());
    }
    if (!set)
        GTEST_SKIP() << "no cgroup with a CPU quota can be made here";
    const auto run = [](const testutil::Limits& lim) {
        return most_threads(
            testutil::start(DTMFGEN_BIN, {"dtmfgen", "sin", "2600", "600", "/dev/null"}, lim));
    };
    const unsigned quota = run({.out = testutil::closed_output, .cgroup = dir});
    const unsigned free = run({.out = testutil::closed_output});
    rmdir(dir.c_str());
    EXPECT_GE(quota, 2u);
    EXPECT_LE(quota, 3u);
    EXPECT_GT(free, 3u);
#endif
}

#ifdef __linux__
// A made-up cgroup tree: what /proc/self/cgroup says of the process, and
// the files of the hierarchies under their root (/sys/fs/cgroup); what the
// cgroups allow, and the threads that leaves on 14 CPUs.
struct Tree {
    const char* name;
    const char* own;
    std::vector<std::pair<std::string, std::string>> files; // under the root
    unsigned cpus;
    long long room;
    unsigned threads;
};

void PrintTo(const Tree& t, std::ostream* os) { *os << t.name; }

class Cgroups : public testutil::Scratch, public ::testing::WithParamInterface<Tree> {};

TEST_P(Cgroups, LeaveTheThreadsTheirSmallestLimitsAllow) {
    const Tree& t = GetParam();
    const std::filesystem::path root = path("cgroup");
    for (const auto& [name, text] : t.files) {
        std::filesystem::create_directories((root / name).parent_path());
        testutil::spit(root / name, text);
    }
    testutil::spit(path("own"), t.own);
    const dtmfgen::sys::Limits l = dtmfgen::sys::cgroup_limits(path("own"), root.string());
    EXPECT_EQ(l.cpus, t.cpus);
    EXPECT_EQ(l.room, t.room);
    EXPECT_EQ(dtmfgen::threads(dtmfgen::max_threads, 14, l), t.threads);
}

// cgroup v2: one hierarchy, under the root or, beside v1's, root/unified.
const char* const v2 = "0::/user.slice/run\n";
// 12 MiB for the run and 256 KiB for each thread beside the first.
constexpr long long second = (12LL << 20) + (256LL << 10);
constexpr long long current = 100LL << 20; // the memory the cgroup holds

INSTANTIATE_TEST_SUITE_P(
    Trees, Cgroups,
    ::testing::Values(Tree{"v2_none",
                           v2,
                           {{"cgroup.controllers", "cpu memory\n"},
                            {"user.slice/run/cpu.max", "max 100000\n"},
                            {"user.slice/run/memory.max", "max\n"},
                            {"user.slice/run/memory.current", "5000000\n"}},
                           0,
                           -1,
                           14},
                      Tree{"v2_a_cpu_and_a_half",
                           v2,
                           {{"cgroup.controllers", ""},
                            {"user.slice/run/cpu.max", "150000 100000\n"}},
                           2,
                           -1,
                           2},
                      Tree{"v2_a_parents_quota",
                           v2,
                           {{"cgroup.controllers", ""},
                            {"user.slice/cpu.max", "150000 100000\n"},
                            {"user.slice/run/cpu.max", "max 100000\n"}},
                           2,
                           -1,
                           2},
                      Tree{"v2_the_own_quota_below_its_parents",
                           v2,
                           {{"cgroup.controllers", ""},
                            {"cpu.max", "max 100000\n"},
                            {"user.slice/cpu.max", "500000 100000\n"},
                            {"user.slice/run/cpu.max", "250000 100000\n"}},
                           3,
                           -1,
                           3},
                      // 64 MiB, of which 62 MB are held.
                      Tree{"v2_the_memory_left",
                           v2,
                           {{"cgroup.controllers", ""},
                            {"user.slice/run/memory.max", "67108864\n"},
                            {"user.slice/run/memory.current", "62000000\n"}},
                           0,
                           67108864 - 62000000,
                           1},
                      Tree{"v2_room_for_a_second_thread",
                           v2,
                           {{"cgroup.controllers", ""},
                            {"user.slice/memory.max", std::to_string(current + second)},
                            {"user.slice/memory.current", std::to_string(current)}},
                           0,
                           second,
                           2},
                      Tree{"v2_a_byte_short_of_a_second_thread",
                           v2,
                           {{"cgroup.controllers", ""},
                            {"user.slice/memory.max", std::to_string(current + second - 1)},
                            {"user.slice/memory.current", std::to_string(current)}},
                           0,
                           second - 1,
                           1},
                      Tree{"v2_beside_v1",
                           v2,
                           {{"unified/cgroup.controllers", ""},
                            {"unified/user.slice/cpu.max", "400000 100000\n"}},
                           4,
                           -1,
                           4},
                      // cgroup v1: a hierarchy for each group of controllers.
                      Tree{"v1_half_a_cpu",
                           "5:memory:/a\n4:cpu,cpuacct:/a\n2:pids:/a\n",
                           {{"cpu,cpuacct/cgroup.procs", ""},
                            {"cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n"},
                            {"cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
                            {"memory/cgroup.procs", ""},
                            {"memory/a/memory.limit_in_bytes", "9223372036854771712\n"}, // none
                            {"memory/a/memory.usage_in_bytes", "1000\n"}},
                           1,
                           -1,
                           1},
                      Tree{"v1_a_cpu_and_a_half_mounted_as_cpu",
                           "4:cpu,cpuacct:/a/b\n",
                           {{"cpu/cgroup.procs", ""},
                            {"cpu/a/b/cpu.cfs_quota_us", "-1\n"},
                            {"cpu/a/b/cpu.cfs_period_us", "100000\n"},
                            {"cpu/a/cpu.cfs_quota_us", "150000\n"},
                            {"cpu/a/cpu.cfs_period_us", "100000\n"}},
                           2,
                           -1,
                           2},
                      Tree{"v1_the_memory_left",
                           "3:memory:/a\n",
                           {{"memory/cgroup.procs", ""},
                            {"memory/a/memory.limit_in_bytes", "67108864\n"},
                            {"memory/a/memory.usage_in_bytes", "62000000\n"}},
                           0,
                           67108864 - 62000000,
                           1},
                      Tree{"no_cgroups", "", {}, 0, -1, 14}),
    testutil::by_name);
#endif

// Each line on one CPU, on two and on all of them.
class OnThreads : public ::testing::TestWithParam<lines::Line> {};

TEST_P(OnThreads, WriteThePlainRenderingsBytes) {
    std::int32_t ns = 0;
    const auto x = lines::generate(GetParam(), ns);
    ASSERT_TRUE(x.has_value());
    const testutil::Bytes want = ref::file(lines::plain(GetParam()));
    for (const unsigned cpus : {1u, 2u, 0u}) {
        const Cpus limit(cpus);
        EXPECT_TRUE(testutil::render_signal(*x) == want) << "on " << cpus << " cpus (0: all)";
    }
}

INSTANTIATE_TEST_SUITE_P(Canonical, OnThreads, ::testing::ValuesIn(lines::canonical()));

} // namespace
