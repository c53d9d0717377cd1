// The extended-precision steps against the x87 type: random operands by
// the million, and operands built to sit on the edges where rounding to 64
// bits first and to 53 (or to an integer) after decides the result.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/exact.h"
#include "core/extended.h"
#include "core/wide.h"
#include "reference.h"

namespace {

namespace ext = dtmfgen::ext;

#if LDBL_MANT_DIG == 64
// Beside the x87 type (x86), a binary type with a 113-bit significand, to
// hold products exactly.
using quad = __float128;
#endif

#define REQUIRE_X87()                                                                              \
    do {                                                                                           \
        if (!ref::x87)                                                                             \
            GTEST_SKIP() << "long double is not the x87 type here; the digests check the bits";    \
    } while (0)

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A double with random sign, significand and an exponent in [lo, hi].
double random_double(std::mt19937_64& gen, int lo, int hi) {
    std::uniform_int_distribution<int> e(lo, hi);
    const double m = std::ldexp(static_cast<double>(gen() >> 11), -53) + 1; // [1, 2)
    return std::ldexp(gen() & 1 ? -m : m, e(gen));
}

#if LDBL_MANT_DIG == 64
// True when v, a 64-bit value, is exactly halfway between two doubles.
bool tie53(long double v) {
    const auto r = static_cast<double>(v);
    const long double d = v - r; // exact: r is v's neighbour
    return d != 0 &&
           std::fabs(d) * 2 ==
               std::fabs(static_cast<long double>(std::nextafter(r, v > r ? HUGE_VAL : -HUGE_VAL)) -
                         r);
}
#endif

// Lengths: the usual ones, random ones by the million, and lengths whose
// exact product lies a few units of the 64th bit below or above a whole
// count.
std::vector<double> count_operands() {
    std::mt19937_64 gen(1);
    std::vector<double> xs = {0.3,
                              0.1,
                              0.2,
                              0.037165532879818594,
                              0.07433106575963719,
                              0.29732426303854875,
                              0.3986621315192744,
                              48695.77431972789,
                              0,
                              -0.0,
                              std::numeric_limits<double>::denorm_min(),
                              1e-300};
    for (int i = 0; i < 2000000; ++i)
        xs.push_back(std::fabs(random_double(gen, -40, 16)));
    std::uniform_int_distribution<std::int32_t> k(1, std::numeric_limits<std::int32_t>::max());
    for (int i = 0; i < 200000; ++i) {
        double x = k(gen) / 44100.0;
        for (int j = 0; j < 4; ++j)
            x = std::nextafter(x, 0.0);
        for (int j = 0; j < 9; ++j, x = std::nextafter(x, HUGE_VAL))
            xs.push_back(x);
    }
    return xs;
}

TEST(ExtendedCount, MatchesTheX87Type) {
    REQUIRE_X87();
    const std::vector<double> xs = count_operands();
    [[maybe_unused]] int lifted = 0; // where only rounding to 64 bits reaches the whole count
    for (const double x : xs) {
        ASSERT_EQ(ext::times_trunc(x, 44100), ref::count(x, 44100)) << std::hexfloat << x;
#if LDBL_MANT_DIG == 64
        const quad exact = static_cast<quad>(x) * 44100; // 69 bits: exact
        lifted += static_cast<std::int64_t>(exact) != ref::count(x, 44100);
#endif
    }
#if LDBL_MANT_DIG == 64
    EXPECT_GT(lifted, 20);
#endif
    EXPECT_EQ(ext::times_trunc(0.037165532879818594, 44100), 1639);
    EXPECT_EQ(ext::times_trunc(-2.5, 2), -5);
}

struct BurstOp {
    double a, b, h;
};

// Sums and gains of bursts: random ones by the million and, where long
// double is the x87 type to build them with, sums and products whose
// 64-bit value is halfway between two doubles.
std::vector<BurstOp> burst_operands() {
    std::mt19937_64 gen(2);
    std::uniform_int_distribution<int> thirtieth(0, 31);
    const auto gain = [&] {
        const int i = thirtieth(gen);
        return i <= 30 ? i / 30.0 : std::ldexp(static_cast<double>(gen() >> 11), -53);
    };
    std::vector<BurstOp> ops;
    for (int i = 0; i < 3000000; ++i) {
        const double a = random_double(gen, -30, 0);
        ops.push_back({a, i % 3 == 0 ? -a * (1 + 0x1p-20) : random_double(gen, -30, 0), gain()});
    }
#if LDBL_MANT_DIG == 64
    // Sums whose 64-bit value is halfway between two doubles: b is half a
    // unit of a, off by a few 64-bit units.
    for (int i = 0; i < 300000; ++i) {
        const double a = random_double(gen, -4, 0);
        const double half = std::ldexp(1.0, std::ilogb(a) - 53);
        const double off =
            std::ldexp(static_cast<double>(static_cast<int>(gen() % 9) - 4), std::ilogb(a) - 65);
        ops.push_back({a, (gen() & 1 ? half : -half) + off, i % 2 ? 1.0 : gain()});
    }
    // Products whose 64-bit value is halfway between two doubles: the sum is
    // the 64-bit quotient of such a midpoint by the gain, split in two
    // doubles, and its neighbours.
    for (int i = 0; i < 300000; ++i) {
        const double h = gain();
        if (h == 0)
            continue;
        const double d = random_double(gen, -3, 0);
        const long double mid = d + static_cast<long double>(std::nextafter(d, HUGE_VAL) - d) / 2;
        long double s = mid / h;
        for (int j = -2; j <= 2; ++j) {
            const long double t =
                s + j * std::ldexp(static_cast<long double>(1), std::ilogb(s) - 63);
            const auto a = static_cast<double>(t);
            ops.push_back({a, static_cast<double>(t - a), h});
        }
    }
#endif
    return ops;
}

TEST(ExtendedBurst, MatchesTheX87Type) {
    REQUIRE_X87();
    const std::vector<BurstOp> ops = burst_operands();
    int ties = 0;
    for (const auto& [a, b, h] : ops) {
        const double want = ref::burst(a, b, h);
        ASSERT_EQ(bits(ext::burst(a, b, h)), bits(want))
            << std::hexfloat << a << " " << b << " " << h;
        ASSERT_EQ(bits(ext::burst_exact(a, b, h)), bits(want))
            << std::hexfloat << a << " " << b << " " << h;
#if LDBL_MANT_DIG == 64
        const long double sum = static_cast<long double>(a) + b;
        ties += tie53(sum) + tie53(sum * h);
#endif
    }
    EXPECT_GT(ties, 10000); // the edges were reached
    // Signed zeros.
    EXPECT_EQ(bits(ext::burst(0.0, 0.0, 0.5)), bits(0.0));
    EXPECT_EQ(bits(ext::burst(-0.0, -0.0, 1)), bits(-0.0));
    EXPECT_EQ(bits(ext::burst_exact(-0.0, -0.0, 1)), bits(-0.0));
    EXPECT_EQ(bits(ext::burst_exact(0.25, -0.25, 1)), bits(0.0));
    EXPECT_EQ(bits(ext::burst_exact(-0.25, 0.5, 0)), bits(0.0));
}

struct WordOp {
    double s, mid, scale;
};

// Samples, centres and scales: random ones by the million, differences and
// products within a unit of the last place of a whole number, and operands
// far apart, tiny, huge and not finite.
std::vector<WordOp> word_operands() {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::vector<WordOp> ops;
    for (int i = 0; i < 3000000; ++i) {
        const double mid = i % 4 == 0 ? 0.0 : random_double(gen, -40, 2);
        const double peak = std::fabs(unit(gen)) * 4 + 1e-9;
        ops.push_back({mid + unit(gen) * peak, mid, 32760 / (peak + 1)});
    }
    // Differences and products within a unit of the last place of a whole
    // number: s is the double nearest mid + k / scale, and its neighbours.
    std::uniform_int_distribution<int> k(-32767, 32767);
    for (int i = 0; i < 200000; ++i) {
        const double mid = i % 2 ? 0.0 : unit(gen);
        const double scale = 32760 / (std::fabs(unit(gen)) * 2 + 1);
        double s = mid + k(gen) / scale;
        for (int j = 0; j < 3; ++j)
            s = std::nextafter(s, -HUGE_VAL);
        for (int j = 0; j < 7; ++j, s = std::nextafter(s, HUGE_VAL))
            ops.push_back({s, mid, scale});
    }
    // Operands far apart, tiny, huge and not finite.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double s : {0.0, -0.0, 1e-300, -1e-300, 4.9e-324, 1.0, 3e4, 1e300, inf, -inf, nan})
        for (const double mid : {0.0, 1e-310, -0.5, 1e-20, 1e300, inf, nan})
            for (const double scale : {16380.0, 1e-300, 1e300, 0.0, inf, nan})
                ops.push_back({s, mid, scale});
    return ops;
}

TEST(ExtendedWord, MatchesTheX87Type) {
    REQUIRE_X87();
    const std::vector<WordOp> ops = word_operands();
    int changed = 0; // where double arithmetic alone would truncate differently
    for (const auto& [s, mid, scale] : ops) {
        const std::int32_t want = ref::word(s, mid, scale);
        ASSERT_EQ(ext::word(s, mid, scale), want)
            << std::hexfloat << s << " " << mid << " " << scale;
        ASSERT_EQ(ext::word_exact(s, mid, scale), want)
            << std::hexfloat << s << " " << mid << " " << scale;
        const double z = (s - mid) * scale;
        changed += std::fabs(z) < 32767 && static_cast<std::int32_t>(z) != want;
    }
    EXPECT_GT(changed, 1000);
    // 1 - (2^-65 + 2^-117) is 1 - 2^-64 in 64 bits: the bit lost in the
    // alignment still decides the rounding, and so the word (2, not 3).
    EXPECT_EQ(ext::word_exact(1, 0x1.0000000000001p-65, 3), 2);
    EXPECT_EQ(ref::word(1, 0x1.0000000000001p-65, 3), 2);
}

#if defined(__SIZEOF_INT128__)
// The exact routines through the compiler's 128-bit type and through the
// portable one of the 32-bit targets, over the same operands: the same
// results, bit for bit.
TEST(ExtendedWide, ThePortableTypeGivesTheBuiltInOnesResults) {
    namespace exact = dtmfgen::ext::exact;
    __extension__ using builtin = unsigned __int128;
    using portable = dtmfgen::ext::U128;
    for (const double x : count_operands())
        ASSERT_EQ((exact::times_trunc<portable>(x, 44100)), (exact::times_trunc<builtin>(x, 44100)))
            << std::hexfloat << x;
    for (const auto& [a, b, h] : burst_operands())
        ASSERT_EQ(bits(exact::burst_exact<portable>(a, b, h)),
                  bits(exact::burst_exact<builtin>(a, b, h)))
            << std::hexfloat << a << " " << b << " " << h;
    for (const auto& [s, mid, scale] : word_operands())
        ASSERT_EQ((exact::word_exact<portable>(s, mid, scale)),
                  (exact::word_exact<builtin>(s, mid, scale)))
            << std::hexfloat << s << " " << mid << " " << scale;
    // The operations themselves, on operands that carry across the halves.
    std::mt19937_64 gen(4);
    for (int i = 0; i < 100000; ++i) {
        const builtin a = (builtin{gen()} << 64) | gen();
        const builtin b = (builtin{gen()} << 64) | gen();
        const std::uint64_t k = gen();
        const int n = static_cast<int>(gen() % 128);
        const auto wide = [](builtin v) {
            return portable{static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)};
        };
        const auto same = [&](portable p, builtin q) { return p == wide(q); };
        ASSERT_TRUE(same(wide(a) + wide(b), a + b));
        ASSERT_TRUE(same(wide(a) - wide(b), a - b));
        ASSERT_TRUE(same(wide(a) * k, a * k));
        ASSERT_TRUE(same(wide(a) << n, a << n));
        ASSERT_TRUE(same(wide(a) >> n, a >> n));
        ASSERT_TRUE(same(wide(a) & wide(b), a & b));
        ASSERT_EQ(wide(a) > wide(b), a > b);
    }
}
#endif

} // namespace
