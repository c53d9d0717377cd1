// The AIFF writer: header, scaling, conversion and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "cli/run.h"
#include "reference.h"
#include "replace/replace.h"
#include "synth/synth.h"
#include "util.h"
#include "writer/writer.h"

namespace {

using testutil::Bytes;
using testutil::word;

using testutil::render_signal;

// The file of the flat buffer samples.
Bytes render(std::span<const double> samples, int nfreq = 44100) {
    return render_signal(testutil::one_block(samples), nfreq);
}

std::vector<int> words(const Bytes& file) {
    std::vector<int> w;
    for (std::size_t k = 0; 54 + 2 * k < file.size(); ++k)
        w.push_back(word(file, k));
    return w;
}

TEST(WriteAiff, TenSilentSamplesAreThisExactFile) {
    // clang-format off
    const Bytes golden = {
        'F', 'O', 'R', 'M', 0x00, 0x00, 0x00, 0x42,        // FORM, size 66 = 74 - 8
        'A', 'I', 'F', 'F',                                // form type
        'C', 'O', 'M', 'M', 0x00, 0x00, 0x00, 0x12,        // COMM, size 18
        0x00, 0x01,                                        // 1 channel
        0x00, 0x00, 0x00, 0x0A,                            // 10 sample frames
        0x00, 0x10,                                        // 16 bits
        0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0,          // 44100 as 80-bit extended
        'S', 'S', 'N', 'D', 0x00, 0x00, 0x00, 0x1C,        // SSND, size 28 = 8 + 2 * 10
        0x00, 0x00, 0x00, 0x00,                            // data offset
        0x00, 0x00, 0x00, 0x00,                            // block size
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                      // ten zero words
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    // clang-format on
    ASSERT_EQ(golden.size(), 74u);
    const std::vector<double> silence(10, 0.0);
    EXPECT_EQ(render(silence), golden);
}

TEST(WriteAiff, OnlyTheCountFieldsDependOnLength) {
    for (const std::size_t n : {1u, 10u, 282234u, 100000u}) {
        const std::vector<double> x(n, 0.25);
        const Bytes f = render(x);
        ASSERT_EQ(f.size(), 54 + 2 * n);
        EXPECT_EQ(testutil::be32(f, 4), f.size() - 8); // FORM size
        EXPECT_EQ(testutil::be32(f, 22), n);           // sample frames
        EXPECT_EQ(testutil::be32(f, 42), 2 * n + 8);   // SSND size
        Bytes head(f.begin(), f.begin() + 54);
        const Bytes ten = render(std::vector<double>(10, 0.0));
        for (const std::size_t at : {4u, 22u, 42u})
            std::copy(ten.begin() + static_cast<long>(at), ten.begin() + static_cast<long>(at) + 4,
                      head.begin() + static_cast<long>(at));
        EXPECT_EQ(head, Bytes(ten.begin(), ten.begin() + 54)) << n;
    }
}

TEST(WriteAiff, RateFieldHasThreeEntries) {
    const std::pair<int, unsigned char> rows[] = {{11025, 0x0C}, {22050, 0x0D}, {44100, 0x0E},
                                                  {8000, 0x0E},  {48000, 0x0E}, {0, 0x0E}};
    const std::vector<double> x(3, 0.0);
    for (const auto& [nfreq, exponent] : rows) {
        const Bytes f = render(x, nfreq);
        EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 38),
                  (Bytes{0x40, exponent, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}))
            << nfreq;
    }
}

struct Scaled {
    std::vector<double> samples;
    std::vector<int> words;
};

void PrintTo(const Scaled& s, std::ostream* os) {
    for (const double x : s.samples)
        *os << x << " ";
}

class Scaling : public ::testing::TestWithParam<Scaled> {};

TEST_P(Scaling, CentresScalesAndTruncates) {
    EXPECT_EQ(words(render(GetParam().samples)), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Scaling,
    ::testing::Values(
        // Full amplitude: scale 32760 / 2, peaks at 16380, not 32760.
        Scaled{{-1, 1, 0, 0.5, -0.5}, {-16380, 16380, 0, 8190, -8190}},
        // 0 to 0.5 is centred on 0.25 and scaled by 32760 / 1.25 = 26208.
        Scaled{{0, 0.5, 0.25}, {-6552, 6552, 0}},
        // An offset moves only the centre: 0.5 .. 1.5 is written as -0.5 .. 0.5.
        Scaled{{0.5, 1.5, 1.0, 1.25}, {-10920, 10920, 0, 5460}},
        Scaled{{-0.5, 0.5, 0.0, 0.25}, {-10920, 10920, 0, 5460}},
        // Truncation toward zero, not rounding or flooring.
        Scaled{{-1, 1, 2.9 / 16380, -2.9 / 16380, 0.99 / 16380}, {-16380, 16380, 2, -2, 0}},
        // A constant signal, whatever its value, is silence.
        Scaled{{0.7, 0.7, 0.7}, {0, 0, 0}},
        // The larger excursion sets the scale: -3 .. 1 about -1, excursion 2.
        Scaled{{-3, 1, -1}, {-21840, 21840, 0}},
        // A single sample.
        Scaled{{0.3}, {0}}));

// Where the rounding of the midpoint leaves the negative excursion one unit
// larger than the positive one, the larger sets the scale, to its last bit:
// the third sample lies on a word's edge that the two scales put on either
// side.
TEST(WriteAiff, TheLargerExcursionSetsTheScaleToItsLastBit) {
    const double lo = -0x1.5dfaafc1290f1p+1;
    const double hi = 0x1.54b802b2f20e2p-1;
    const double s = -0x1.30459222a2208p+1;
    const double mid = (lo + hi) / 2;
    const double below = lo - mid;
    const double above = hi - mid;
    ASSERT_GT(-below, above); // the case: the excursions differ
    ASSERT_NE(ref::word(s, mid, 32760 / (-below + 1)), ref::word(s, mid, 32760 / (above + 1)));
    const std::vector<double> x = {lo, hi, s};
    EXPECT_EQ(render(x), ref::file(x));
}

TEST(WriteAiff, ConvertsInExtendedPrecision) {
    // A sample just below k / 16380 whose product with the scale rounds up
    // to k in double precision but stays below k with a 64-bit significand:
    // its word must be k - 1.
    int found = 0;
    for (int k = 1; k < 16380 && found < 20; ++k) {
        const double s = std::nextafter(k / 16380.0, 0.0);
        if (s * 16380.0 < k || ref::word(s, 0, 16380.0) >= k)
            continue;
        ++found;
        const std::vector<double> x = {-1, 1, s};
        EXPECT_EQ(words(render(x))[2], k - 1) << k;
    }
    EXPECT_GT(found, 0);
}

TEST(WriteAiff, NegatingTheBufferNegatesEveryWord) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-0.3, 0.9);
    std::vector<double> x(5000);
    for (double& s : x)
        s = u(gen);
    std::vector<double> minus(x.size());
    std::transform(x.begin(), x.end(), minus.begin(), [](double s) { return -s; });
    const auto w = words(render(x));
    const auto wm = words(render(minus));
    ASSERT_EQ(w.size(), wm.size());
    for (std::size_t i = 0; i < w.size(); ++i)
        ASSERT_EQ(wm[i], -w[i]) << i;
    EXPECT_EQ(render(x), ref::file(x)); // and the plain writer agrees, byte for byte
}

TEST(WriteAiff, WritesNothingForAnEmptySignal) {
    EXPECT_TRUE(render({}).empty());
    EXPECT_TRUE(render_signal({}).empty());
}

// Signals built by hand from blocks and runs, each written exactly as the
// plain writer writes its samples laid out flat.
// The blocks are made when the test runs, not when the table is listed: a
// long one would be copied into every process of the suite.
using Blocks = std::vector<std::vector<double>>;
struct Layout {
    const char* what;
    Blocks (*blocks)();
    std::vector<dtmfgen::Run> runs;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.what; }

class Runs : public ::testing::TestWithParam<Layout> {};

TEST_P(Runs, WriteAsTheirSamplesLaidOutFlat) {
    dtmfgen::Signal x;
    for (const auto& b : GetParam().blocks()) {
        x.blocks.push_back(
            {std::make_unique<double[]>(b.size()), static_cast<std::int32_t>(b.size())});
        std::copy(b.begin(), b.end(), x.blocks.back().samples.get());
    }
    x.runs = GetParam().runs;
    const auto samples = testutil::flat(x);
    EXPECT_EQ(render_signal(x), ref::file(samples));
}

constexpr auto quiet = dtmfgen::silent;

std::vector<double> ramp(std::size_t n, double from, double to) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(n);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, Runs,
                         ::testing::Values(
                             // Silence is a sample: it widens extremes that are all negative.
                             Layout{"negative block and silence",
                                    [] {
                                        return Blocks{{-0.5, -0.25}};
                                    },
                                    {{0, 2}, {quiet, 3}}},
                             Layout{"silence first",
                                    [] {
                                        return Blocks{{0.75, 0.5}};
                                    },
                                    {{quiet, 1}, {0, 2}, {0, 2}}},
                             Layout{"silence alone", [] { return Blocks{}; }, {{quiet, 70000}}},
                             // A block that no run plays does not count for the extremes.
                             Layout{"unused block",
                                    [] {
                                        return Blocks{{5.0}, {0.1, -0.2}};
                                    },
                                    {{1, 2}, {quiet, 1}}},
                             Layout{"repeats and a long pause",
                                    [] {
                                        return Blocks{{0.1, 0.9, -0.3}, {-0.7}};
                                    },
                                    {{0, 3}, {quiet, 100000}, {1, 1}, {0, 3}, {1, 1}, {quiet, 10}}},
                             // Longer than the cache: converted piece by piece, twice.
                             Layout{"long block twice",
                                    [] { return Blocks{ramp(1100000, -0.4, 0.6)}; },
                                    {{0, 1100000}, {quiet, 5}, {0, 1100000}}}));

// Sines whose pass 2 may begin on bounds of their extremes: the file is
// the plain rendering's, whichever way the writer went.
struct Bounded {
    const char* what;
    double f;
    double seconds;
    bool on_bounds; // the prefix bounds the extremes tightly enough
    bool patched;   // and some words are written again
};

void PrintTo(const Bounded& b, std::ostream* os) { *os << b.what; }

class OnBounds : public ::testing::TestWithParam<Bounded> {
  protected:
    // The file of the sine, written with plan p by Write_AIFF into a file
    // in memory (at offset `at` of it, with the header last where asked),
    // from offset `at` on.
    static Bytes write(const dtmfgen::Signal& x, dtmfgen::Plan& p, bool header_last = false,
                       std::int64_t at = 0) {
        const int fd = testutil::memory_file();
        EXPECT_GE(fd, 0);
        const std::vector<unsigned char> before(static_cast<std::size_t>(at), 'x');
        EXPECT_TRUE(dtmfgen::sys::write_at(fd, before.data(), before.size(), 0));
        EXPECT_TRUE(dtmfgen::sys::set_offset(fd, at));
        EXPECT_TRUE(dtmfgen::Write_AIFF(fd, x, p, 44100, nullptr, header_last));
        const std::string out = testutil::contents(fd);
        return {out.begin() + at, out.end()};
    }
    static dtmfgen::Signal sine(const Bounded& b) {
        std::int32_t ns = 0;
        return *dtmfgen::vlna(b.f, ns, b.seconds);
    }
};

TEST_P(OnBounds, GivesThePlainFile) {
    const Bounded& b = GetParam();
    const dtmfgen::Signal x = sine(b);
    const Bytes want = ref::file(ref::sine(b.f, x.blocks.front().size));
    for (const unsigned t : {1u, 4u}) {
        SCOPED_TRACE(t);
        dtmfgen::Plan p = dtmfgen::aiff_plan(x, t);
        EXPECT_EQ(write(x, p), want);
        EXPECT_EQ(p.went.on_bounds, b.on_bounds);
        EXPECT_FALSE(p.went.rewritten);
        EXPECT_EQ(p.went.patched > 0, b.patched) << p.went.patched;
        // In place: the header last, after the patches, from an offset.
        EXPECT_EQ(write(x, p, true, 7), want);
        EXPECT_EQ(p.went.on_bounds, b.on_bounds);
    }
}

// With no room for the words to patch, pass 2 is done again, whole, at the
// scaling found.
TEST_P(OnBounds, WithoutRoomForPatchesIsWrittenAgainWhole) {
    const Bounded& b = GetParam();
    if (!b.patched)
        GTEST_SKIP() << "no word to patch";
    const dtmfgen::Signal x = sine(b);
    dtmfgen::Plan p = dtmfgen::aiff_plan(x, 3);
    p.patches = std::vector<dtmfgen::Patch>(); // no capacity
    EXPECT_EQ(write(x, p), ref::file(ref::sine(b.f, x.blocks.front().size)));
    EXPECT_TRUE(p.went.on_bounds);
    EXPECT_TRUE(p.went.rewritten);
}

INSTANTIATE_TEST_SUITE_P(Sines, OnBounds,
                         ::testing::Values(Bounded{"2600 Hz", 2600, 10, true, true},
                                           Bounded{"-2600 Hz", -2600, 10, true, true},
                                           Bounded{"1000 Hz", 1000, 10, true, true},
                                           // Four phases a period, 0 and +-1 exactly: the box is
                                           // one scaling.
                                           Bounded{"a quarter period a sample",
                                                   std::acos(0.0) / ref::sine_step, 10, true,
                                                   false},
                                           // 2 s: too short for a prefix to pay.
                                           Bounded{"2600 Hz, 2 s", 2600, 2, false, false},
                                           // 440 Hz: its prefix comes no nearer +-1 than a box
                                           // that pays.
                                           Bounded{"440 Hz", 440, 10, false, false}));

#ifndef _WIN32
// A file in append mode cannot be written over: the two passes go in turn.
TEST(Appended, FileTakesTheTwoPasses) {
    std::int32_t ns = 0;
    const dtmfgen::Signal x = *dtmfgen::vlna(2600, ns, 10);
    const int fd = testutil::memory_file();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    EXPECT_FALSE(dtmfgen::sys::rewritable(fd));
    dtmfgen::Plan p = dtmfgen::aiff_plan(x, 2);
    EXPECT_TRUE(dtmfgen::Write_AIFF(fd, x, p, 44100));
    EXPECT_FALSE(p.went.on_bounds);
    const std::string out = testutil::contents(fd);
    EXPECT_EQ(Bytes(out.begin(), out.end()), ref::file(ref::sine(2600, x.blocks.front().size)));
}
#endif

TEST(WriteAiff, NaNSampleIsWrittenAsZeroNotConverted) {
    const std::vector<double> x = {-1, std::numeric_limits<double>::quiet_NaN(), 1};
    EXPECT_EQ(words(render(x)), (std::vector<int>{-16380, 0, 16380}));
}

class Zapis : public testutil::Scratch {};

TEST_F(Zapis, WritesTheFileAndReportsSuccess) {
    const std::vector<double> x = {0, 0.5, 0.25};
    ASSERT_EQ(dtmfgen::zapis(path("a.aiff").c_str(), testutil::one_block(x), 1), 0);
    EXPECT_EQ(testutil::slurp(path("a.aiff")), ref::file(x));
}

TEST_F(Zapis, FailsWithoutCreatingOrTouchingFiles) {
    const auto x = testutil::one_block(std::vector<double>(10, 0.0));
    EXPECT_EQ(dtmfgen::zapis(path("missing/a.aiff").c_str(), x, 1), 1);
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
    EXPECT_EQ(dtmfgen::zapis(dir.string().c_str(), x, 1), 1); // a folder
    EXPECT_EQ(dtmfgen::zapis("", x, 1), 1);

    testutil::spit(path("kept"), "precious");
    EXPECT_EQ(dtmfgen::zapis(path("kept").c_str(), {}, 1), 1); // nothing to write
    EXPECT_EQ(testutil::slurp(path("kept")), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
}

TEST(ZapisDevices, ReportsAFullDeviceAndAcceptsNull) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: /dev/full (windows_test.cpp writes NUL)";
#endif
    const auto x = testutil::one_block(std::vector<double>(100000, 0.5));
    EXPECT_EQ(dtmfgen::zapis("/dev/full", x, 1), 1);
    EXPECT_EQ(dtmfgen::zapis("/dev/null", x, 1), 0);
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

} // namespace
