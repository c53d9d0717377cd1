// Keypad tables, the burst envelope, dialling and the sine tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "lines.h"
#include "reference.h"
#include "synth/synth.h"
#include "util.h"

namespace {

// ---- keypad ----------------------------------------------------------------

struct Key {
    char c;
    double row, col;
};

void PrintTo(const Key& k, std::ostream* os) { *os << "'" << k.c << "'"; }

class Keypad : public ::testing::TestWithParam<Key> {};

// The frequencies are whole numbers, which a double holds exactly, so plain equality is enough.
TEST_P(Keypad, GivesRowAndColumn) {
    EXPECT_EQ(dtmfgen::dtmf_a(GetParam().c), GetParam().row) << GetParam().c;
    EXPECT_EQ(dtmfgen::dtmf_b(GetParam().c), GetParam().col) << GetParam().c;
}

INSTANTIATE_TEST_SUITE_P(Sixteen, Keypad,
                         ::testing::Values(Key{'1', 697, 1209}, Key{'2', 697, 1336},
                                           Key{'3', 697, 1477}, Key{'A', 697, 1633},
                                           Key{'4', 770, 1209}, Key{'5', 770, 1336},
                                           Key{'6', 770, 1477}, Key{'B', 770, 1633},
                                           Key{'7', 852, 1209}, Key{'8', 852, 1336},
                                           Key{'9', 852, 1477}, Key{'C', 852, 1633},
                                           Key{'*', 941, 1209}, Key{'0', 941, 1336},
                                           Key{'#', 941, 1477}, Key{'D', 941, 1633}));

TEST(Keypad, EveryOtherByteHasNeitherFrequency) {
    const std::string keys = "0123456789ABCD*#";
    // The counter is an int because a char cannot count past its own largest value to end the
    // loop. From -128 to 127 the cast yields each byte value once, whether char is signed or not.
    for (int v = -128; v < 128; ++v) {
        const auto c = static_cast<char>(v);
        // find does not match the string's terminator, so the zero byte is tested as a non-key
        // too.
        if (keys.find(c) != std::string::npos)
            continue;
        EXPECT_EQ(dtmfgen::dtmf_a(c), 0) << v;
        EXPECT_EQ(dtmfgen::dtmf_b(c), 0) << v;
    }
}

// ---- one burst -------------------------------------------------------------

// The burst sample at i for gain h, from the same sines the burst must use.
double expected(double fa, double fb, int i, double h) {
    // The phase is a running sum, rounded at each addition. The product i * step could round
    // differently, and the callers compare with exact equality.
    double foo = 0;
    for (int k = 0; k < i; ++k)
        foo += ref::burst_step;
    // The sine of fb goes first, the reverse of this function's own parameter order.
    return ref::burst(ref::sin(foo * fb), ref::sin(foo * fa), h);
}

struct Gain {
    // The burst's length, the sample looked at, and the gain there in thirtieths. In the rows
    // below the gain is i while i < 30, and after that the smaller of 30 and size - i. With size
    // 40, sample 29 has 29 and sample 30 has 40 - 30 = 10, hence the step down.
    int size, i, thirtieths;
};

void PrintTo(const Gain& g, std::ostream* os) { *os << "length " << g.size << " at " << g.i; }

class Envelope : public ::testing::TestWithParam<Gain> {};

TEST_P(Envelope, RampsByThirtieths) {
    const auto [size, i, thirtieths] = GetParam();
    // One extra element at each end holds 99.0. The span leaves both out, so a write just before
    // or just after the burst shows up in the last two checks.
    std::vector<double> b(static_cast<std::size_t>(size) + 2, 99.0);
    const std::span<double> room(b.data() + 1, static_cast<std::size_t>(size));
    EXPECT_EQ(dtmfgen::dvojton(room, 0, 770, 1336, size), size);
    EXPECT_EQ(room[static_cast<std::size_t>(i)], expected(770, 1336, i, thirtieths / 30.0));
    EXPECT_EQ(b.front(), 99.0);
    EXPECT_EQ(b.back(), 99.0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Envelope,
    ::testing::Values(Gain{1, 0, 0},                                       // a single zero
                      Gain{30, 0, 0}, Gain{30, 1, 1}, Gain{30, 29, 29},    // rising ramp only
                      Gain{40, 29, 29}, Gain{40, 30, 10}, Gain{40, 39, 1}, // overlap: step down
                      Gain{59, 29, 29}, Gain{59, 30, 29}, Gain{59, 58, 1}, Gain{60, 29, 29},
                      Gain{60, 30, 30}, Gain{60, 31, 29}, Gain{60, 59, 1}, Gain{1000, 500, 30},
                      Gain{1000, 970, 30}, Gain{1000, 971, 29}, Gain{1000, 999, 1}));

TEST(Dvojton, WritesNothingForEmptyOrNegativeLengths) {
    std::vector<double> b(4, 99.0);
    EXPECT_EQ(dtmfgen::dvojton(b, 2, 697, 1209, 0), 2);
    // A negative length must leave the position at 2, not move it back to -3.
    EXPECT_EQ(dtmfgen::dvojton(b, 2, 697, 1209, -5), 2);
    EXPECT_EQ(b, std::vector<double>(4, 99.0));
}

TEST(Dvojton, WritesAtTheGivenPositionAndRestartsThePhase) {
    std::vector<double> b(200, 99.0);
    EXPECT_EQ(dtmfgen::dvojton(b, 0, 941, 1633, 100), 100);
    EXPECT_EQ(dtmfgen::dvojton(b, 100, 941, 1633, 100), 200);
    // Both bursts have the same tones and length, so they match only if the second starts its
    // phase and envelope afresh instead of carrying on from the first.
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 100, b.begin() + 100));
    EXPECT_EQ(b[0], 0.0);
    EXPECT_NE(b[1], 0.0);
}

// ---- dialling ----------------------------------------------------------------

// Every canonical line's samples, as its generator hands them out, are the
// plain rendering's, bit for bit, and so is its count.
class Samples : public ::testing::TestWithParam<lines::Line> {};

TEST_P(Samples, AreThePlainRenderingsBitForBit) {
    // A count that cannot be right, so the later comparison shows that generate has set it.
    std::int32_t ns = -1;
    const auto x = lines::generate(GetParam(), ns);
    ASSERT_TRUE(x);
    const auto b = testutil::flat(*x);
    const auto want = lines::plain(GetParam());
    // Fatal on purpose: the loop below indexes b by the size of want.
    ASSERT_EQ(b.size(), want.size());
    ASSERT_EQ(ns, static_cast<std::int32_t>(want.size()));
    // Comparing bits also tells -0.0 from 0.0, which == would not.
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(b[i]), std::bit_cast<std::uint64_t>(want[i]))
            << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Canonical, Samples, ::testing::ValuesIn(lines::canonical()));

TEST(Vytoc, KeysSoundAndEverythingElseIsSilent) {
    std::int32_t ns = 0;
    const auto x = dtmfgen::vytoc("5a", ns, .2, .2);
    ASSERT_TRUE(x);
    // At 44100 samples a second, .2 s is 8820 samples. Two characters, each a burst and a pause,
    // and ten spare samples make 35290.
    ASSERT_EQ(ns, 2 * (8820 + 8820) + 10);
    const auto b = testutil::flat(*x);
    ASSERT_EQ(b.size(), static_cast<std::size_t>(ns));
    const auto nonzero = [&](int from, int to) {
        return std::count_if(b.begin() + from, b.begin() + to, [](double s) { return s != 0; });
    };
    EXPECT_EQ(b[0], 0.0);
    // Of the 8819 samples counted, up to 18 may be exactly zero, since the tone can cross zero on
    // a sample.
    EXPECT_GT(nonzero(1, 8820), 8800); // the '5' burst
    EXPECT_EQ(nonzero(8820, ns), 0);   // its pause, the silent 'a', the spares
}

TEST(Vytoc, RefusesLengthsItCannotRender) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // In the last row each length alone is about 2147483646.6 samples, just under the 32-bit
    // maximum of 2147483647, so it is the total that cannot fit. The other rows are negative, not
    // finite or huge.
    const double rows[][2] = {{-.1, .1}, {.1, -.1}, {nan, .1},  {.1, nan},
                              {inf, 0},  {0, -inf}, {1e300, 0}, {48695.7743, 48695.7743}};
    for (const auto& r : rows) {
        // Starts nonzero so that the check below proves a refusal resets the count.
        std::int32_t ns = 77;
        EXPECT_FALSE(dtmfgen::vytoc("1", ns, r[0], r[1])) << r[0] << " " << r[1];
        EXPECT_EQ(ns, 0);
    }
}

// ---- sine --------------------------------------------------------------------

TEST(Vlna, UsesItsOwnPhaseStep) {
    std::int32_t ns = 0;
    const auto x = dtmfgen::vlna(1000, ns, 1);
    ASSERT_TRUE(x);
    const auto b = testutil::flat(*x);
    EXPECT_EQ(b[0], 0.0);
    EXPECT_EQ(b[1], ref::sin(ref::sine_step * 1000));
    // Without this, the line above would pass just as well for a tone built on the burst's step.
    EXPECT_NE(b[1], ref::sin(ref::burst_step * 1000));
}

TEST(Vlna, NegativeFrequencyNegatesEverySample) {
    std::int32_t np = 0;
    std::int32_t nn = 0;
    const auto xp = dtmfgen::vlna(2600, np, .5);
    const auto xn = dtmfgen::vlna(-2600, nn, .5);
    ASSERT_TRUE(xp && xn);
    ASSERT_EQ(np, nn);
    const auto pos = testutil::flat(*xp);
    const auto neg = testutil::flat(*xn);
    // == takes 0.0 and -0.0 as equal, so the sign of a zero sample does not matter here.
    for (int i = 0; i < np; ++i)
        ASSERT_EQ(neg[i], -pos[i]) << i;
}

TEST(Vlna, RefusesFrequenciesWhosePhaseOverflows) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // One second ends at a phase near 6.28, so 1e308 gives a product beyond the largest double,
    // about 1.8e308. An infinite frequency is refused even for zero length.
    const double refused[][2] = {{nan, 1},   {inf, 1},    {-inf, 1},  {inf, 0},
                                 {1e308, 1}, {-1e308, 1}, {2600, -1}, {2600, nan}};
    for (const auto& r : refused) {
        std::int32_t ns = 77;
        EXPECT_FALSE(dtmfgen::vlna(r[0], ns, r[1])) << r[0] << " " << r[1];
        EXPECT_EQ(ns, 0);
    }
    // At the edge: refused exactly when some sample of the plain rendering
    // would come out not finite. Half a second: the last phase is about 3.1.
    double last = 0;
    // Sample 0 has phase 0, so the last of 22050 samples comes after 22049 additions.
    for (int i = 1; i < 22050; ++i)
        last += ref::sine_step;
    // The frequency at which the last phase product reaches the largest double. The 1e-9 margins
    // on either side are far wider than the rounding in this division.
    const double edge = std::numeric_limits<double>::max() / last;
    const std::pair<double, bool> edges[] = {
        {edge * (1 - 1e-9), true}, {edge * (1 + 1e-9), false}, {-edge * (1 + 1e-9), false}};
    for (const auto& [f, accepted] : edges) {
        // The plain rendering is checked first, so the expected answers in the table are
        // themselves tested before vlna is held to them.
        const auto want = ref::sine(f, 22050);
        ASSERT_EQ(std::all_of(want.begin(), want.end(), [](double x) { return std::isfinite(x); }),
                  accepted)
            << f;
        std::int32_t ns = 0;
        EXPECT_EQ(dtmfgen::vlna(f, ns, .5).has_value(), accepted) << f;
    }
    // Ten samples of 1e308 Hz keep every phase product finite.

    std::int32_t ns = 0;
    // The added 1e-12 s is far less than one sample; it keeps a quotient rounded down from falling
    // short of ten.
    const auto x = dtmfgen::vlna(1e308, ns, 10 / 44100.0 + 1e-12);
    ASSERT_TRUE(x);
    // Ten samples for the duration and ten more, the same surplus as in the vytoc count above.
    EXPECT_EQ(ns, 20);
    const auto b = testutil::flat(*x);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](double s) { return std::isfinite(s); }));
}

} // namespace
