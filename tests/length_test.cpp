// Seconds to sample counts, and the totals the generators allocate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>

#include "aiff/format.h"
#include "synth/synth.h"
#include "writer/writer.h"

namespace {

using dtmfgen::max_frames;
using std::nullopt;
using Count = std::optional<std::int32_t>;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Seconds {
    double dlzka;
    Count samples;
};

void PrintTo(const Seconds& s, std::ostream* os) { *os << s.dlzka; }

class Vzorky : public ::testing::TestWithParam<Seconds> {};

TEST_P(Vzorky, ConvertsInExtendedPrecisionAndTruncates) {
    EXPECT_EQ(dtmfgen::vzorky(GetParam().dlzka), GetParam().samples) << GetParam().dlzka;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Vzorky,
    ::testing::Values(
        // 0.3 * 44100 lies just below 13230 in extended precision; a double
        // product would round up to 13230.
        Seconds{0.3, 13229}, Seconds{0.1, 4410}, Seconds{0.2, 8820}, Seconds{1, 44100},
        Seconds{600, 26460000}, Seconds{0, 0}, Seconds{-0.0, 0}, Seconds{1e-9, 0},
        Seconds{std::numeric_limits<double>::denorm_min(), 0},
        // The last counts of the signed 32-bit range, then the first beyond it.
        Seconds{48695.7743, 2147483646}, Seconds{48695.77431972789, 2147483647},
        Seconds{48695.77434240363, nullopt}, Seconds{48695.7744, nullopt}, Seconds{1e308, nullopt},
        Seconds{inf, nullopt},
        // Refused: negative and not-a-number lengths.
        Seconds{-1e-9, nullopt}, Seconds{-1, nullopt}, Seconds{-inf, nullopt},
        Seconds{nan, nullopt}, Seconds{-nan, nullopt}));

struct Dial {
    std::size_t n;
    double dlzka, pauza;
    Count ns;
};

void PrintTo(const Dial& d, std::ostream* os) { *os << d.n << " x " << d.dlzka << "/" << d.pauza; }

class VytocNs : public ::testing::TestWithParam<Dial> {};

TEST_P(VytocNs, CountsSlotsAndSpares) {
    const auto& d = GetParam();
    EXPECT_EQ(dtmfgen::vytoc_ns(d.n, d.dlzka, d.pauza), d.ns);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VytocNs,
    ::testing::Values(
        Dial{16, .3, .1, 16 * (13229 + 4410) + 10}, // 282234, the first usage example
        Dial{1, .2, .2, 8820 + 8820 + 10}, Dial{0, .3, .1, 10}, Dial{100000, 0, 0, 10},
        Dial{3, 0, .1, 3 * 4410 + 10}, Dial{3, .1, 0, 3 * 4410 + 10},
        // The file limit: 486957 slots of 4410 fit, one more does not.
        Dial{486957, .1, 0, 486957 * 4410 + 10}, Dial{486958, .1, 0, nullopt},
        // One burst of 2147483614 samples is exactly max_frames with the spares.
        Dial{1, 48695.77357142857, 0, max_frames}, Dial{1, 48695.77359410431, 0, nullopt},
        // Counts that fit 32 bits each, but whose sum does not.
        Dial{1, 48695.7743, 48695.7743, nullopt}, Dial{0, 48695.7743, 48695.7743, 10},
        // No wrap-around of n * slot.
        Dial{std::numeric_limits<std::size_t>::max(), 0, 1 / 44100.0 + 1e-12, nullopt},
        // Any refused length refuses the whole, even with no characters.
        Dial{0, -1, .1, nullopt}, Dial{1, .1, nan, nullopt}, Dial{1, inf, .1, nullopt}));

TEST(VlnaNs, AddsSparesUpToTheFileLimit) {
    EXPECT_EQ(dtmfgen::vlna_ns(1), 44110);
    EXPECT_EQ(dtmfgen::vlna_ns(0), 10);
    EXPECT_EQ(dtmfgen::vlna_ns(48695.77357142857), max_frames); // m = 2147483614
    EXPECT_EQ(dtmfgen::vlna_ns(48695.77359410431), nullopt);    // m = 2147483615
    EXPECT_EQ(dtmfgen::vlna_ns(-1), nullopt);
    EXPECT_EQ(dtmfgen::vlna_ns(nan), nullopt);
}

TEST(AiffFits, LimitIsWhereTheFormSizeStopsFitting32Bits) {
    // FORM size = 2n + 46 must fit an unsigned 32-bit field.
    EXPECT_LE(2 * std::uint64_t{max_frames} + 46, std::uint64_t{UINT32_MAX});
    EXPECT_GT(2 * (std::uint64_t{max_frames} + 1) + 46, std::uint64_t{UINT32_MAX});
    EXPECT_FALSE(dtmfgen::aiff_fits(0));
    EXPECT_TRUE(dtmfgen::aiff_fits(1));
    EXPECT_TRUE(dtmfgen::aiff_fits(max_frames));
    EXPECT_FALSE(dtmfgen::aiff_fits(std::uint64_t{max_frames} + 1));
    EXPECT_FALSE(dtmfgen::aiff_fits(std::uint64_t{1} << 32));
}

} // namespace
