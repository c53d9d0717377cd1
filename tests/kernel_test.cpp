// The extremes and words of sines and bursts from the kernel against the
// rendered samples' (sin_rn for every sine, then the word in extended
// precision), for every sample of long tones: the kernel may decide a word
// only where its bound says the rendered sample would give the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/extended.h"
#include "core/kernels.h"
#include "core/tone.h"
#include "reference.h"

namespace {

using dtmfgen::Loops;

// The kernels' loops this CPU runs: each is checked against the rendered
// samples on the same chunks.
std::vector<Loops> loops_run() {
    std::vector<Loops> v;
    for (const Loops l : {Loops::baseline, Loops::v3, Loops::v4})
        if (dtmfgen::runs(l))
            v.push_back(l);
    return v;
}

const char* name_of(Loops l) {
    return l == Loops::v4   ? "x86-64-v4 loops"
           : l == Loops::v3 ? "x86-64-v3 loops"
                            : "baseline loops";
}

// The centre and scale the writer takes.
struct Scale {
    double themid;
    double scale;
};

// The usual ones of a file: those the writer takes for samples of extremes
// e with silence after them.
Scale usual_of(dtmfgen::Extremes e) {
    const double lo = e.lo < 0.0 ? e.lo : 0.0;
    const double hi = e.hi > 0.0 ? e.hi : 0.0;
    const double mid = (lo + hi) / 2;
    const double most =
        std::fabs(lo - mid) > std::fabs(hi - mid) ? std::fabs(lo - mid) : std::fabs(hi - mid);
    return {mid, 32760 / (most + 1)};
}

// The words of the rendered samples s at sc, as the writer forms them.
std::vector<std::int16_t> rendered_words(const std::vector<double>& s, Scale sc) {
    std::vector<std::int16_t> w(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        w[i] = static_cast<std::int16_t>(dtmfgen::ext::word(s[i], sc.themid, sc.scale));
    return w;
}

// The bits of extremes e: equal only where both are the same doubles.
std::pair<std::uint64_t, std::uint64_t> bits(dtmfgen::Extremes e) {
    return {std::bit_cast<std::uint64_t>(e.lo), std::bit_cast<std::uint64_t>(e.hi)};
}

// Fails on the first five words of got (samples a, a + 1, ...) that are
// not those of want, and on their count.
void expect_words(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& want,
                  std::int64_t a) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && wrong++ < 5)
            ADD_FAILURE() << "sample " << a + static_cast<std::int64_t>(i) << ": " << got[i]
                          << ", rendered " << want[i];
    EXPECT_EQ(wrong, 0u);
}

// The same for samples a .. a + n - 1 of the sine of f Hz.
Scale usual(double f, std::int64_t a, std::size_t n) {
    return usual_of(dtmfgen::vlna_extremes(f, a, n));
}

struct Tone {
    const char* what;
    double f;
    std::int64_t a;
    std::size_t n;
    bool usual_scale; // else themid and scale below
    double themid, scale;
    double most_asked; // the largest share of samples that may be rendered
};

void PrintTo(const Tone& t, std::ostream* os) { *os << t.what; }

class KernelWords : public ::testing::TestWithParam<Tone> {};

TEST_P(KernelWords, AreTheRenderedSamplesWords) {
    const Tone& t = GetParam();
    const Scale sc = t.usual_scale ? usual(t.f, t.a, t.n) : Scale{t.themid, t.scale};
    std::vector<double> s(t.n);
    dtmfgen::vlna_piece(t.f, t.a, s);
    const std::vector<std::int16_t> want = rendered_words(s, sc);
    std::size_t first_asked = 0;
    for (const Loops l : loops_run()) {
        SCOPED_TRACE(name_of(l));
        std::vector<std::int16_t> got(t.n);
        const std::size_t asked = dtmfgen::vlna_words(
            t.f, t.a, dtmfgen::one_scaling(sc.themid, sc.scale), got, nullptr, nullptr, l);
        expect_words(got, want, t.a);
        // The words with the extremes beside them, from the same values.
        std::vector<std::int16_t> with(t.n);
        dtmfgen::Extremes found{};
        EXPECT_EQ(dtmfgen::vlna_words(t.f, t.a, dtmfgen::one_scaling(sc.themid, sc.scale), with,
                                      nullptr, &found, l),
                  asked);
        EXPECT_EQ(with, got);
        EXPECT_EQ(bits(found), bits(ref::extremes(s)));
        EXPECT_LE(static_cast<double>(asked), t.most_asked * static_cast<double>(t.n)) << asked;
        if (t.most_asked < 1) {
            EXPECT_LT(asked, t.n); // the kernel decides
        }
        // The same kernel values: the same samples left to the rendering.
        if (l == Loops::baseline)
            first_asked = asked;
        else
            EXPECT_EQ(asked, first_asked);
    }
}

// A frequency whose phase advances by pi/2 per sample: every other sample
// sits on a peak or a trough, where the usual scale puts the word within
// the margin of a whole number.
const double quarter = std::acos(0.0) / ref::sine_step;

// The frequency whose phase product reaches x at sample a.
double reaching(double x, std::int64_t a) {
    return x / dtmfgen::phase_at(ref::sine_step, static_cast<std::uint64_t>(a));
}

// The first sample whose phase reaches 2^e: a binade edge of the phase.
std::int64_t edge(int e) {
    return static_cast<std::int64_t>(std::ceil(std::ldexp(1.0, e) / ref::sine_step));
}

constexpr std::size_t long_tone = std::size_t{1} << 18;

std::vector<Tone> tones() {
    return {
        {"2600 Hz at the usual scale", 2600, 0, long_tone, true, 0, 0, 1e-3},
        {"2600 Hz an hour in", 2600, 158760000 - 100000, long_tone, true, 0, 0, 1e-3},
        {"697 Hz, negative", -697, 1000, long_tone, true, 0, 0, 1e-3},
        {"1 Hz, slow", 1, 0, long_tone, true, 0, 0, 1e-3},
        {"0.01 Hz, slower", 0.01, 123456789, long_tone, true, 0, 0, 1e-3},
        {"15000 Hz, fast", 15000, 2000000, long_tone, true, 0, 0, 1e-3},
        {"1e5 Hz, past the rate", -1e5, 5000, long_tone, true, 0, 0, 1e-3},
        {"peaks on the samples", quarter, 0, long_tone, true, 0, 0, 0.6},
        {"an offset centre", 440, 7, long_tone, false, 0.25, 13000.5, 1e-3},
        {"the largest scale the kernel takes", 1000, 0, 65536, false, 0, 32760, 1e-3},
        {"across the range limit 2^32", reaching(0x1p32, 1000000000), 1000000000 - 3000, 8192, true,
         0, 0, 0.8},
        {"past the range limit", reaching(0x1p33, 100000), 100000, 4096, true, 0, 0, 1},
        {"across a binade edge of the phase", 2600, edge(10) - 3000, 8192, true, 0, 0, 1e-2},
        {"across a higher binade edge", -941, edge(17) - 2049, 8192, true, 0, 0, 1e-2},
        {"from the first sample, in the subnormal range", 1e-300, 0, 4096, true, 0, 0, 1},
        // sin 440 0.07965987: its last chunk's last phase is the first one
        // past a binade edge.
        {"ending one sample past a binade edge of the phase", 440, 0, 3513, true, 0, 0, 1e-2},
        // The first product is 0, every other one past 2^32.
        {"1e15 Hz from the first sample", 1e15, 0, 4096, true, 0, 0, 1},
        {"zero frequency", 0, 0, 4096, true, 0, 0, 0},
        // z = (0 - themid) * scale = -7 - 2^-20: within the margin of -7,
        // every word is rendered.
        {"every word within the margin", 0, 100, 4096, false, (7 + 0x1p-20) / 16380, 16380, 1},
        {"a scale beyond the kernel's", 2600, 0, 4096, false, 0, 40000, 1},
        {"a centre beyond the kernel's", 2600, 0, 4096, false, 1.5, 10000, 1},
    };
}

INSTANTIATE_TEST_SUITE_P(Long, KernelWords, ::testing::ValuesIn(tones()));

// The extremes across the range limit and the binade edges, where the
// kernel hands back to the library or the phases to the sequential sum.
TEST(KernelExtremes, AreThoseOfTheRenderedSamplesAtTheEdges) {
    const struct {
        double f;
        std::int64_t a;
        std::size_t n;
    } cases[] = {{reaching(0x1p32, 1000000000), 1000000000 - 3000, 8192},
                 {-reaching(0x1p32, 300000000), 300000000 - 2047, 4099},
                 {2600, edge(10) - 3000, 8192},
                 {quarter, edge(16) - 5, 4096},
                 {1e-300, 0, 4096}};
    for (const auto& c : cases) {
        std::vector<double> s(c.n);
        dtmfgen::vlna_piece(c.f, c.a, s);
        const auto [lo, hi] = ref::extremes(s);
        for (const Loops l : loops_run()) {
            const auto [klo, khi] = dtmfgen::vlna_extremes(c.f, c.a, c.n, l);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(klo), std::bit_cast<std::uint64_t>(lo))
                << c.f << ", " << name_of(l);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(khi), std::bit_cast<std::uint64_t>(hi))
                << c.f << ", " << name_of(l);
        }
    }
}

// The vector loops' extremes of any samples (a block's own, a chunk's
// kernel values) against one pass over them: the lanes, the tail after
// them, and extremes in the first, a middle and the last place.
TEST(Extremes, AreThoseOfOnePassInEveryLoops) {
    for (const std::size_t n : {1, 7, 8, 9, 17, 2048, 2053}) {
        for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            std::vector<double> s(n);
            for (std::size_t i = 0; i < n; ++i)
                s[i] = std::sin(0.37 * static_cast<double>(i)) * 0.5;
            s[at] = 0.75;
            s[n - 1 - at] = -0.75;
            const auto [lo, hi] = ref::extremes(s);
            for (const Loops l : loops_run()) {
                const auto [klo, khi] = dtmfgen::extremes(s, l);
                EXPECT_EQ(klo, lo) << n << " at " << at << ", " << name_of(l);
                EXPECT_EQ(khi, hi) << n << " at " << at << ", " << name_of(l);
            }
        }
    }
}

// ---- bursts ---------------------------------------------------------------------

struct Burst {
    const char* what;
    double fa, fb;
    std::int32_t size;
    std::int64_t a;
    std::size_t n;
    bool usual_scale; // else themid and scale below
    double themid, scale;
    double most_asked; // the largest share of samples that may be rendered
};

void PrintTo(const Burst& t, std::ostream* os) { *os << t.what; }

class BurstKernel : public ::testing::TestWithParam<Burst> {};

TEST_P(BurstKernel, GivesTheRenderedSamplesExtremesAndWords) {
    const Burst& t = GetParam();
    std::vector<double> s(t.n);
    dtmfgen::dvojton_piece(t.fa, t.fb, t.size, t.a, s);
    const auto [lo, hi] = ref::extremes(s);
    const Scale sc = t.usual_scale ? usual_of({lo, hi}) : Scale{t.themid, t.scale};
    const std::vector<std::int16_t> want = rendered_words(s, sc);
    std::size_t first_asked = 0;
    for (const Loops l : loops_run()) {
        SCOPED_TRACE(name_of(l));
        const auto [klo, khi] = dtmfgen::dvojton_extremes(t.fa, t.fb, t.size, t.a, t.n, l);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(klo), std::bit_cast<std::uint64_t>(lo));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(khi), std::bit_cast<std::uint64_t>(hi));
        std::vector<std::int16_t> got(t.n);
        const dtmfgen::Scales one = dtmfgen::one_scaling(sc.themid, sc.scale);
        const std::size_t asked =
            dtmfgen::dvojton_words(t.fa, t.fb, t.size, t.a, one, got, nullptr, nullptr, l);
        expect_words(got, want, t.a);
        std::vector<std::int16_t> with(t.n);
        dtmfgen::Extremes found{};
        EXPECT_EQ(dtmfgen::dvojton_words(t.fa, t.fb, t.size, t.a, one, with, nullptr, &found, l),
                  asked);
        EXPECT_EQ(with, got);
        EXPECT_EQ(bits(found), bits(dtmfgen::Extremes{lo, hi}));
        EXPECT_LE(static_cast<double>(asked), t.most_asked * static_cast<double>(t.n)) << asked;
        if (l == Loops::baseline)
            first_asked = asked;
        else
            EXPECT_EQ(asked, first_asked);
    }
}

// The first sample whose burst phase reaches 2^e.
std::int64_t burst_edge(int e) {
    return static_cast<std::int64_t>(std::ceil(std::ldexp(1.0, e) / ref::burst_step));
}

// The frequency whose burst phase product reaches x at sample a.
double burst_reaching(double x, std::int64_t a) {
    return x / dtmfgen::phase_at(ref::burst_step, static_cast<std::uint64_t>(a));
}

const double burst_quarter = std::acos(0.0) / ref::burst_step;

std::vector<Burst> bursts() {
    const std::int32_t hour = 158760000;
    return {
        {"key 5 whole, as dialled", 770, 1336, 13230, 0, 13230, true, 0, 0, 2e-3},
        {"key D an hour in", 941, 1633, hour, 100000000, long_tone, true, 0, 0, 1e-3},
        {"the falling ramp of a long key", 852, 1477, 1000000, 1000000 - 5000, 5000, true, 0, 0,
         2e-3},
        {"ramps that overlap", 697, 1209, 41, 0, 41, true, 0, 0, 1},
        {"an offset centre", 770, 1209, 200000, 3, 100000, false, 0.1, 20000, 1e-3},
        {"across a binade edge of the phase", 941, 1477, hour, burst_edge(10) - 3000, 8192, true, 0,
         0, 1e-2},
        {"across the range limit 2^32", burst_reaching(0x1p31, 1000000),
         burst_reaching(0x1p32, 1000000), 2000000, 1000000 - 3000, 8192, true, 0, 0, 1},
        {"a scale beyond the kernel's", 697, 1209, 10000, 0, 4096, false, 0, 40000, 1},
        // 3 * 2048 + 28 samples: the third chunk ends on the first sample of
        // the falling ramp, its gain 29/30.
        {"a chunk ending on the falling ramp", 697, 1209, 6172, 0, 6172, true, 0, 0, 2e-3},
        {"a chunk starting on the rising ramp's last sample", 770, 1336, 10000, 29, 4096, true, 0,
         0, 2e-3},
        {"1e12 and 1e15 Hz from the first sample", 1e12, 1e15, 10000, 0, 4096, true, 0, 0, 1},
        // Both tones a quarter turn a sample: every other sample on a peak,
        // the peaks a few units apart.
        {"peaks on the samples", burst_quarter, burst_quarter, 100000, 1000, 8192, true, 0, 0, 0.6},
    };
}

INSTANTIATE_TEST_SUITE_P(Long, BurstKernel, ::testing::ValuesIn(bursts()));

// The best loops this CPU runs, as the system sees the CPU (Linux's
// /proc/cpuinfo, whose flags also say that the system saves the registers)
// or the compiler's own check does (mingw-w64's); none where neither can
// be asked.
std::optional<Loops> loops_the_cpu_runs() {
    [[maybe_unused]] const auto level = [](bool v3, bool v4) {
        return v4 ? Loops::v4 : v3 ? Loops::v3 : Loops::baseline;
    };
#if defined(__x86_64__) && defined(__linux__)
    std::ifstream info("/proc/cpuinfo");
    std::set<std::string> flags;
    for (std::string line; std::getline(info, line);)
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string w; words >> w;)
                flags.insert(w);
            break;
        }
    if (flags.empty())
        return std::nullopt;
    const auto has = [&](std::initializer_list<const char*> wanted) {
        return std::ranges::all_of(wanted, [&](const char* f) { return flags.contains(f); });
    };
    const bool v3 = has({"avx", "avx2", "fma", "bmi1", "bmi2", "f16c", "movbe", "abm"});
    return level(v3, v3 && has({"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}));
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    __builtin_cpu_init();
    const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    return level(v3, v3 && __builtin_cpu_supports("avx512f") &&
                         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
                         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"));
#elif defined(__x86_64__)
    return std::nullopt;
#else
    return Loops::baseline; // no other loops are built
#endif
}

// The loops picked are the best this CPU has: a check that asked too
// little would leave the vector loops unused, one that asked too much
// would run instructions the CPU lacks.
// A box of scalings: the usual one of a piece, its centre within dm and
// its scale within a share ds either way, wide enough that about 1 % of
// the words change within it (far wider than the writer's boxes, whose
// spread the margin's own room would hide). Each loops' words must be
// those of the first corner, and the samples noted exactly those whose
// four corners give different words.
struct Box {
    const char* what;
    bool burst;
    double fa, fb;
    std::int32_t size;
    std::int64_t a;
    std::size_t n;
};

void PrintTo(const Box& b, std::ostream* os) { *os << b.what; }

class KernelBox : public ::testing::TestWithParam<Box> {};

TEST_P(KernelBox, NotesJustTheSamplesWhoseCornersDiffer) {
    const Box& t = GetParam();
    std::vector<double> s(t.n);
    if (t.burst)
        dtmfgen::dvojton_piece(t.fa, t.fb, t.size, t.a, s);
    else
        dtmfgen::vlna_piece(t.fa, t.a, s);
    const Scale u = usual_of(ref::extremes(s));
    constexpr double dm = 1e-8;
    constexpr double ds = 1e-7;
    const dtmfgen::Scales box{{u.themid - dm, u.themid + dm},
                              {u.scale * (1 - ds), u.scale * (1 + ds)}};
    const std::vector<std::int16_t> want = rendered_words(s, {box.mid[0], box.scale[0]});
    std::vector<std::int32_t> differ;
    for (std::size_t i = 0; i < t.n; ++i) {
        const auto corner = [&](int m, int c) {
            return dtmfgen::ext::word(s[i], box.mid[m], box.scale[c]);
        };
        if (corner(0, 1) != want[i] || corner(1, 0) != want[i] || corner(1, 1) != want[i])
            differ.push_back(static_cast<std::int32_t>(i));
    }
    ASSERT_GT(differ.size(), t.n / 1000) << "the box changes words";
    for (const Loops l : loops_run()) {
        SCOPED_TRACE(name_of(l));
        std::vector<std::int16_t> got(t.n);
        std::vector<std::int32_t> noted(t.n);
        dtmfgen::Undecided u{noted};
        if (t.burst)
            dtmfgen::dvojton_words(t.fa, t.fb, t.size, t.a, box, got, &u, nullptr, l);
        else
            dtmfgen::vlna_words(t.fa, t.a, box, got, &u, nullptr, l);
        expect_words(got, want, t.a);
        noted.resize(std::min(u.count, noted.size()));
        EXPECT_EQ(noted, differ);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wide, KernelBox,
    ::testing::Values(Box{"2600 Hz from 3", false, 2600, 0, 0, 3, 100000},
                      Box{"-440 Hz from 2^24", false, -440, 0, 0, 1 << 24, 50000},
                      Box{"a burst, its ramps too", true, 697, 1209, 40000, 0, 40000}));

TEST(Loops, AreTheBestTheCpuRuns) {
    const std::optional<Loops> want = loops_the_cpu_runs();
    if (!want)
        GTEST_SKIP() << "no check of the CPU but the program's own here";
    EXPECT_EQ(static_cast<int>(dtmfgen::best_loops()), static_cast<int>(*want));
    EXPECT_TRUE(dtmfgen::runs(Loops::baseline));
    EXPECT_TRUE(dtmfgen::runs(dtmfgen::best_loops()));
}

} // namespace
