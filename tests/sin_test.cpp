// The program's sine against MPFR's, correctly rounded: its constants, and
// millions of arguments of the kinds that test a sine (uniform bits, near
// the multiples of pi/2, the largest and the smallest doubles, the
// program's own phases, the arguments its fast path passes on), each
// through sin_rn and a share of them through the slow path alone.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/sin.h"
#include "core/sin_tables.h"
#include "core/tone.h"
#include "reference.h"
#include "util.h"

#if defined(DTMFGEN_HAVE_MPFR)
#include <mpfr.h>
#endif

// ref::sin is MPFR's correctly rounded sine wherever the MPFR tests run.
namespace {

using dtmfgen::sin_rn;
namespace crsin = dtmfgen::crsin;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

#define REQUIRE_MPFR()                                                                             \
    do {                                                                                           \
        if (testutil::cross_built)                                                                 \
            GTEST_SKIP() << "MPFR is a library of the build machine, not of the target";           \
        REQUIRE_TOOL(ref::mpfr, "MPFR (libmpfr-dev)");                                             \
    } while (0)

#if defined(DTMFGEN_HAVE_MPFR)

// pi/2^k, or 2/pi, to prec bits.
struct Big {
    mpfr_t v;
    explicit Big(mpfr_prec_t prec) { mpfr_init2(v, prec); }
    ~Big() { mpfr_clear(v); }
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;
};

// floor(v 2^s) modulo 2^64.
std::uint64_t word_of(const mpfr_t v, long s) {
    Big w(mpfr_get_prec(v) + 64);
    mpfr_mul_2si(w.v, v, s, MPFR_RNDN); // exact: a power of two
    mpz_t z;
    mpz_init(z);
    mpfr_get_z(z, w.v, MPFR_RNDD);
    mpz_tdiv_r_2exp(z, z, 64);
    mpz_t half;
    mpz_init(half);
    mpz_tdiv_q_2exp(half, z, 32);
    const std::uint64_t upper = mpz_get_ui(half);
    mpz_tdiv_r_2exp(z, z, 32);
    const std::uint64_t lower = mpz_get_ui(z);
    mpz_clear(half);
    mpz_clear(z);
    return upper << 32 | lower;
}

TEST(SineConstants, AreMPFRs) {
    REQUIRE_MPFR();
    // 2/pi's bits, word by word after the two words of zeros.
    Big c(2000);
    mpfr_const_pi(c.v, MPFR_RNDN);
    mpfr_ui_div(c.v, 2, c.v, MPFR_RNDN);
    EXPECT_EQ(crsin::two_over_pi[0], 0u);
    EXPECT_EQ(crsin::two_over_pi[1], 0u);
    for (std::size_t k = 2; k < std::size(crsin::two_over_pi); ++k)
        EXPECT_EQ(crsin::two_over_pi[k], word_of(c.v, static_cast<long>(64 * (k - 1))))
            << "word " << k;

    // pi/256 and the table of sin and cos of i pi/256, as hi + lo.
    const auto pair_of = [](const mpfr_t v) {
        Big r(400);
        const double hi = mpfr_get_d(v, MPFR_RNDN);
        mpfr_sub_d(r.v, v, hi, MPFR_RNDN);
        return crsin::Pair{hi, mpfr_get_d(r.v, MPFR_RNDN)};
    };
    Big a(400);
    mpfr_const_pi(a.v, MPFR_RNDN);
    mpfr_div_ui(a.v, a.v, 256, MPFR_RNDN);
    const crsin::Pair step = pair_of(a.v);
    EXPECT_EQ(bits(crsin::step_hi), bits(step.hi));
    EXPECT_EQ(bits(crsin::step_lo), bits(step.lo));
    for (unsigned i = 0; i < 128; ++i) {
        Big x(400);
        mpfr_mul_ui(x.v, a.v, i, MPFR_RNDN);
        Big s(400);
        Big co(400);
        mpfr_sin_cos(s.v, co.v, x.v, MPFR_RNDN);
        const crsin::Pair ws = pair_of(s.v);
        const crsin::Pair wc = pair_of(co.v);
        EXPECT_EQ(bits(crsin::sin_table[i].hi), bits(ws.hi)) << i;
        EXPECT_EQ(bits(crsin::sin_table[i].lo), bits(ws.lo)) << i;
        EXPECT_EQ(bits(crsin::cos_table[i].hi), bits(wc.hi)) << i;
        EXPECT_EQ(bits(crsin::cos_table[i].lo), bits(wc.lo)) << i;
    }

    // pi/4 truncated to 384 bits, word by word.
    Big q(800);
    mpfr_const_pi(q.v, MPFR_RNDN);
    mpfr_div_ui(q.v, q.v, 4, MPFR_RNDN);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(crsin::quarter_pi[k], word_of(q.v, 64L * (k + 1))) << "word " << k;
}

#endif

// ---- arguments -------------------------------------------------------------------

struct Family {
    const char* what;
    std::size_t count;
    double (*make)(std::mt19937_64& g);
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.what; }

double uniform_bits(std::mt19937_64& g) {
    for (;;) { // any finite double, either sign
        const auto x = std::bit_cast<double>(g());
        if (std::isfinite(x))
            return x;
    }
}

double moderate(std::mt19937_64& g) { // log-uniform over [2^-26, 2^40)
    const auto m = static_cast<double>(g() >> 11) * 0x1p-53 + 1;
    const auto e = static_cast<int>(g() % 66) - 26;
    const double sign = (g() & 1) != 0 ? -1 : 1;
    return std::ldexp(m, e) * sign;
}

// Within a few units of RN(k pi/2), for k up to 2^60 and small k alike:
// where the reduction cancels most.
double near_half_pi(std::mt19937_64& g) {
    const double half_pi = 0x1.921fb54442d18p+0;
    const int bitsk = static_cast<int>(g() % 61);
    const auto k = static_cast<double>(bitsk == 0 ? 1 : (g() >> (64 - bitsk)) | 1);
    const double x = k * half_pi;
    const auto d = static_cast<std::int64_t>(g() % 9) - 4;
    return std::bit_cast<double>(bits(x) + static_cast<std::uint64_t>(d));
}

double largest(std::mt19937_64& g) { // the top binades, to DBL_MAX
    const std::uint64_t e = 2046 - g() % 8;
    return std::bit_cast<double>(e << 52 | (g() & ((std::uint64_t{1} << 52) - 1)));
}

double smallest(std::mt19937_64& g) { // subnormals and the tiny normals
    const std::uint64_t e = g() % 1000;
    const std::uint64_t m = g() & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t sign = g() & (std::uint64_t{1} << 63);
    return std::bit_cast<double>(e << 52 | m | sign);
}

double around_tiny(std::mt19937_64& g) { // either side of 2^-26, where sin_rn returns x
    const double m = 1 + static_cast<double>(g() >> 11) * 0x1p-53;
    return std::ldexp(m, -27 - static_cast<int>(g() % 2));
}

// The program's own: RN(foo * f) at any sample of the longest file, for a
// keypad frequency or a sine's.
double phases(std::mt19937_64& g) {
    const double keys[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    const std::uint64_t n = g() % 2147483624;
    if ((g() & 1) != 0)
        return dtmfgen::phase_at(dtmfgen::burst_fooinc, n) * keys[g() % 8];
    const double m = 1 + static_cast<double>(g() >> 11) * 0x1p-53;
    const double f = std::ldexp(m, static_cast<int>(g() % 60) - 20);
    return dtmfgen::phase_at(dtmfgen::sine_fooinc, n) * f;
}

// A seed from a family's name, the same on every target. (Each draw above
// is a statement of its own: the order in which the operands of one
// expression are evaluated differs between compilers and targets.)
std::uint64_t seed_of(const char* name) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (const char* c = name; *c != '\0'; ++c)
        h = (h ^ static_cast<unsigned char>(*c)) * 0x100000001b3;
    return h;
}

std::vector<Family> families() {
    // Fewer under the sanitizers, whose MPFR calls are slower.
    const std::size_t k = (testutil::address_sanitizer || testutil::thread_sanitizer) ? 10 : 1;
    return {{"uniform bits", 1000000 / k, uniform_bits},
            {"moderate", 1000000 / k, moderate},
            {"near multiples of pi/2", 500000 / k, near_half_pi},
            {"the largest", 200000 / k, largest},
            {"subnormal and tiny", 200000 / k, smallest},
            {"about 2^-26", 100000 / k, around_tiny},
            {"the program's phases", 500000 / k, phases}};
}

class Sine : public ::testing::TestWithParam<Family> {};

// Every argument through sin_rn, and one in 64 through the slow path alone,
// which must prove its rounding; the arguments the fast path passes on are
// counted and all checked.
TEST_P(Sine, IsMPFRsCorrectlyRoundedSine) {
    REQUIRE_MPFR();
#if defined(DTMFGEN_HAVE_MPFR)
    std::mt19937_64 g(seed_of(GetParam().what));
    std::size_t wrong = 0;
    std::size_t passed_on = 0;
    for (std::size_t i = 0; i < GetParam().count; ++i) {
        const double x = GetParam().make(g);
        const double want = ref::sin(x);
        const double got = sin_rn(x);
        if (bits(got) != bits(want) && wrong++ < 5)
            ADD_FAILURE() << std::hexfloat << "sin_rn(" << x << ") = " << got << ", MPFR " << want;
        double fast = 0;
        const bool decided = std::fabs(x) < 0x1p-26 || crsin::fast(x, fast);
        if (!decided)
            ++passed_on;
        if (!decided || i % 64 == 0) {
            bool proven = false;
            const double slow = crsin::slow(x, &proven);
            EXPECT_TRUE(proven) << std::hexfloat << x;
            if (bits(slow) != bits(want) && wrong++ < 5)
                ADD_FAILURE() << std::hexfloat << "slow(" << x << ") = " << slow << ", MPFR "
                              << want;
        }
    }
    EXPECT_EQ(wrong, 0u);
    // The fast path decides all but about one in 10^3 (sin.h).
    EXPECT_LT(passed_on, GetParam().count / 500 + 10) << passed_on;
#endif
}

INSTANTIATE_TEST_SUITE_P(Arguments, Sine, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& p) {
                             std::string name;
                             for (const char* c = p.param.what; *c != '\0'; ++c)
                                 name +=
                                     std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
                             return name;
                         });

// The arguments the fast path passes on, gathered from the program's
// phases: each through the slow path, against MPFR.
TEST(SineSlowPath, DecidesWhatTheFastPathPassesOn) {
    REQUIRE_MPFR();
#if defined(DTMFGEN_HAVE_MPFR)
    std::mt19937_64 g(12345);
    std::vector<double> hard;
    const std::size_t tries =
        (testutil::address_sanitizer || testutil::thread_sanitizer) ? 200000 : 3000000;
    for (std::size_t i = 0; i < tries; ++i) {
        const double x = moderate(g);
        double r = 0;
        if (!crsin::fast(x, r))
            hard.push_back(x);
    }
    EXPECT_GT(hard.size(), 10u); // the test has cases to decide
    for (const double x : hard) {
        bool proven = false;
        EXPECT_EQ(bits(crsin::slow(x, &proven)), bits(ref::sin(x))) << std::hexfloat << x;
        EXPECT_TRUE(proven) << std::hexfloat << x;
        EXPECT_EQ(bits(sin_rn(x)), bits(ref::sin(x))) << std::hexfloat << x;
    }
#endif
}

// The fast path's rounding test on values built to lie a little inside or
// outside the half units around rh, above and below, where rh is a power
// of two (the doubles below it twice as close) and where it is not.
TEST(SineFastPath, ProvesARoundingOnlyWithinTheHalfUnitsAroundIt) {
    struct Row {
        double rh, rl, err;
        bool proven;
    };
    const double e = 0x1p-66;
    const Row rows[] = {
        {1.0, -0x1p-54 + 0x1p-60, e, true},  // above the midpoint below 1
        {1.0, -0x1p-54 + 0x1p-67, e, false}, // within err of it
        {1.0, 0x1p-53 - 0x1p-60, e, true},   // below the midpoint above 1
        {1.0, 0x1p-53 - 0x1p-67, e, false},
        {1.5, -0x1p-53 + 0x1p-60, e, true}, // no power: the same half unit both ways
        {1.5, -0x1p-53 + 0x1p-67, e, false},
        {1.5, 0x1p-53 - 0x1p-67, e, false},
        {0x1p-20, -0x1p-74 + 0x1p-80, 0x1p-86, true},
        {0x1p-20, -0x1p-74 + 0x1p-87, 0x1p-86, false},
        {0.75, 0.0, 0x1p-60, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(crsin::rounds_alike(r.rh, r.rl, r.err), r.proven)
            << std::hexfloat << r.rh << " + " << r.rl << " within " << r.err;
}

// The slow path's value V, to every bit it has: within 2^-380 of |sin x|,
// the bound its proof gives (sin.h), for arguments of every kind, the
// reduced y near pi/4 among them (where the series converge slowest).
TEST(SineSlowPath, ItsValueIsWithinItsBound) {
    REQUIRE_MPFR();
#if defined(DTMFGEN_HAVE_MPFR)
    std::mt19937_64 g(2027);
    std::vector<double> xs;
    for (int i = 0; i < 400; ++i) {
        xs.push_back(moderate(g));
        xs.push_back(near_half_pi(g) * 0.5); // near odd multiples of pi/4 too
        xs.push_back(near_half_pi(g));
        xs.push_back(largest(g));
        const double u = uniform_bits(g);
        if (std::fabs(u) >= 0x1p-26)
            xs.push_back(u);
    }
    for (const double q : {0x1.921fb54442d18p-1, 3 * 0x1.921fb54442d18p-1, 0x1p-26, 0.5, 1.0})
        xs.push_back(q);
    Big arg(53);
    Big want(700);
    Big got(7 * 64 + 64);
    Big part(64);
    for (const double x : xs) {
        mpfr_set_d(arg.v, x, MPFR_RNDN);
        mpfr_sin(want.v, arg.v, MPFR_RNDN);
        mpfr_abs(want.v, want.v, MPFR_RNDN);
        const std::array<std::uint64_t, 7> v = crsin::slow_value(x);
        mpfr_set_zero(got.v, 1);
        for (int k = 0; k < 7; ++k)
            for (const int half : {0, 1}) { // 32 bits at a time: exact
                const std::uint64_t w = half == 0 ? v[k] >> 32 : v[k] & 0xFFFFFFFF;
                mpfr_set_ui_2exp(part.v, static_cast<unsigned long>(w), -64 * k + 32 - 32 * half,
                                 MPFR_RNDN);
                mpfr_add(got.v, got.v, part.v, MPFR_RNDN);
            }
        mpfr_sub(got.v, got.v, want.v, MPFR_RNDN);
        mpfr_abs(got.v, got.v, MPFR_RNDN);
        mpfr_mul_2si(got.v, got.v, 380, MPFR_RNDN);
        EXPECT_LT(mpfr_cmp_ui(got.v, 1), 0)
            << std::hexfloat << x << ": V is off by 2^" << std::log2(mpfr_get_d(got.v, MPFR_RNDN))
            << " of 2^-380";
    }
#endif
}

// The double nearest a multiple of pi/2 of all (6381956970095103 2^797,
// within 2^-60.9 of one), its neighbours, and the edges of the range.
TEST(SineHardCases, AreMPFRs) {
    REQUIRE_MPFR();
#if defined(DTMFGEN_HAVE_MPFR)
    const double closest = std::ldexp(6381956970095103.0, 797);
    std::vector<double> xs = {closest,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(),
                              0x1p-26,
                              0x1.fffffffffffffp-27,
                              0x1.921fb54442d18p+0, // RN(pi/2)
                              0x1.921fb54442d18p+1, // RN(pi)
                              0x1.921fb54442d18p-1, // RN(pi/4)
                              0x1.0bcaa2b6b412ep-3, // a phase where glibc rounds wrongly
                              0x1p1023,
                              0x1p32};
    for (int d = -3; d <= 3; ++d)
        xs.push_back(std::bit_cast<double>(bits(closest) + static_cast<std::uint64_t>(d)));
    for (const double x : std::vector<double>(xs)) {
        xs.push_back(-x);
    }
    for (const double x : xs) {
        EXPECT_EQ(bits(sin_rn(x)), bits(ref::sin(x))) << std::hexfloat << x;
        bool proven = false;
        EXPECT_EQ(bits(crsin::slow(x, &proven)), bits(ref::sin(x))) << std::hexfloat << x;
        EXPECT_TRUE(proven) << std::hexfloat << x;
    }
#endif
}

// Arguments whose sine lies nearer a midpoint between two doubles than the
// fast path's proven error, where that error is largest: |sin x| between
// 2^-8 and 2^-7, whose R is summed from the table's A = 0 or sin(pi/256)
// and the largest y. They were found by a search of our own: arguments
// k pi + d (k up to 10^6, 2^-8 <= |d| <= 2^-7), run through a copy of the
// fast path whose rounding test took 2^-70 for 2^-66, kept where that
// copy decided and got another result than the slow path's; each was
// checked against MPFR. The fast path must pass every one on (or get it
// right), on every target, MPFR or not.
TEST(SineHardCases, NearAMidpointWhereTheFastPathIsLeastSure) {
    const struct {
        double x;
        double sin;
    } cases[] = {
        {0x1.e67c960811b6ep+19, -0x1.73e1174cf3426p-8},
        {0x1.9b99046baf656p+20, -0x1.5d7185bc30c1bp-8},
        {0x1.dab69f433ffffp+19, -0x1.a47aefd63ff17p-8},
        {0x1.639bcbba28fbbp+21, -0x1.5b53182324e1bp-8},
        {0x1.48c58680e34d5p+21, -0x1.987c9c3c723dfp-8},
        {0x1.7015e9759f91ap+21, 0x1.3dd95f24617d8p-8},
        {0x1.70f00e43768ccp+20, -0x1.baf9147ff5ab3p-8},
        {0x1.d118fc974a389p+20, 0x1.ce2c4892e9a1fp-8},
        {0x1.9d8e1a2208943p+20, 0x1.da1ef78166f1bp-8},
        {0x1.3a3c1cd0b3c51p+21, -0x1.9ef66782db379p-8},
        {0x1.089ef293deba4p+21, -0x1.caa6103dca118p-8},
        {0x1.d0ae5e5745cf9p+19, 0x1.a5bd6152a42c2p-8},
        {0x1.56136776ee53dp+21, 0x1.870e2c36eb5abp-8},
        {0x1.b1f8248808fcp+18, 0x1.bb804185ee9b9p-8},
        {0x1.4ec12624e1c8ap+19, -0x1.a4be8bafccd16p-8},
        {0x1.2f77a8be6d966p+21, -0x1.72af0e81f6cdp-8},
        {0x1.11d28dafe1111p+21, 0x1.eea2e349fd22ap-8},
        {0x1.25e59c28f1848p+21, 0x1.f321bb375dd19p-8},
        {0x1.46245732d29d9p+21, -0x1.8d154bb4f61b3p-8},
        {0x1.88b16460b6f75p+17, 0x1.0879db04fafc2p-8},
        {0x1.2b1c650cb3becp+19, 0x1.9b5f387ac2557p-8},
        {0x1.23a584c74df31p+18, -0x1.946b13b323223p-8},
        {0x1.11e1ac2d5e3aep+20, 0x1.bc18b99791603p-8},
        {0x1.c978af20d768cp+20, 0x1.dd61291de1a9p-8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(sin_rn(c.x)), bits(c.sin)) << std::hexfloat << c.x;
        double r = 0;
        if (crsin::fast(c.x, r)) {
            EXPECT_EQ(bits(r), bits(c.sin)) << std::hexfloat << c.x;
        }
        EXPECT_EQ(bits(sin_rn(-c.x)), bits(-c.sin)) << std::hexfloat << -c.x;
#if defined(DTMFGEN_HAVE_MPFR)
        EXPECT_EQ(bits(ref::sin(c.x)), bits(c.sin)) << std::hexfloat << c.x;
#endif
    }
}

// The sine's bits on every target against those recorded from x86-64,
// where they were checked against MPFR: the fast path on 200000 arguments
// of the families above, the slow path on 2000. This is what holds the
// targets without MPFR (the cross builds, the 32-bit words) to the same
// sine.
TEST(SineDigest, MatchesTheRecordedBits) {
    const auto fnv = [](std::uint64_t h, double r) { return (h ^ bits(r)) * 0x100000001b3; };
    std::uint64_t fast = 0xcbf29ce484222325;
    std::uint64_t slow = fast;
    for (const Family& f : families()) {
        std::mt19937_64 g(seed_of(f.what));
        for (int i = 0; i < 200000 / 7; ++i)
            fast = fnv(fast, sin_rn(f.make(g)));
        for (int i = 0; i < 2000 / 7; ++i)
            slow = fnv(slow, crsin::slow(f.make(g)));
    }
    EXPECT_EQ(fast, 0xd6b43e684a44cc43u);
    EXPECT_EQ(slow, 0x0fe76ce67074c4a3u);
}

// What needs no reference: the zeros keep their sign, the sine is odd, the
// tiny arguments are their own sine, and what is not finite gives NaN.
TEST(SineEdges, ZerosSymmetryAndWhatIsNotFinite) {
    EXPECT_EQ(bits(sin_rn(0.0)), bits(0.0));
    EXPECT_EQ(bits(sin_rn(-0.0)), bits(-0.0));
    EXPECT_TRUE(std::isnan(sin_rn(std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(sin_rn(-std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(sin_rn(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(sin_rn(0x1.fffffffffffffp-27), 0x1.fffffffffffffp-27);
    EXPECT_EQ(sin_rn(std::numeric_limits<double>::denorm_min()),
              std::numeric_limits<double>::denorm_min());
    // The paths alone, outside their ranges: no reading past the tables.
    double r = 0;
    for (const double x :
         {0.0, 0x1p-27, std::numeric_limits<double>::denorm_min(),
          std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(crsin::fast(x, r)) << x;
    EXPECT_TRUE(std::isnan(crsin::slow(std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(crsin::slow(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(crsin::slow(0x1p-30), 0x1p-30);
    std::mt19937_64 g(3);
    for (int i = 0; i < 100000; ++i) {
        const double x = uniform_bits(g);
        ASSERT_EQ(bits(sin_rn(-x)), bits(-sin_rn(x))) << std::hexfloat << x;
        ASSERT_LE(std::fabs(sin_rn(x)), 1.0) << std::hexfloat << x;
    }
}

} // namespace
