// The three steps of the program's arithmetic that are defined in extended
// precision: every intermediate result rounded to nearest, ties to even, to a
// 64-bit significand (the x87 type's), on any platform with IEEE-754 double.
// No long double is involved, so the results are the same bits everywhere.
//
// Each step has an exact routine (the *_exact functions, in integer
// arithmetic on the significands) and an inline fast path that answers in
// double arithmetic when an error bound proves that the double result cannot
// differ, and calls the exact routine otherwise.
//
// All operands must be finite; their magnitudes may be anything from the
// smallest subnormal up, except where a contract below says otherwise.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

// Builds that cannot keep the bytes are refused. Every double operation of
// the program must round to double as IEEE-754 says, once: fast-math lets
// the compiler reassociate, contract and assume away NaNs and infinities;
// FLT_EVAL_METHOD other than 0 (the x87 unit of 32-bit x86 without SSE2)
// keeps intermediate doubles in 64 bits.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error                                                                                             \
    "dtmfgen cannot be built with -ffast-math or -ffinite-math-only: its files are defined to the bit by IEEE-754 double arithmetic, which these options give up"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error                                                                                             \
    "dtmfgen needs doubles evaluated as doubles (FLT_EVAL_METHOD 0): on 32-bit x86 build with -msse2 -mfpmath=sse"
#endif

namespace dtmfgen::ext {

// trunc(RN64(x * k)), x finite with |x * k| < 2^62.
std::int64_t times_trunc(double x, std::uint32_t k);

// RN53(RN64(RN64(a + b) * h) * 0.5): the sum of a burst's two sines, times
// its gain, halved, rounded once more on the store to double. Results must
// lie in the normal double range (or be zero).
double burst_exact(double a, double b, double h);

// trunc(RN64(RN64(s - mid) * scale)) when that lies strictly between -32768
// and 32768; 0 otherwise, and for any operand that is not finite.
std::int32_t word_exact(double s, double mid, double scale);

inline double burst(double a, double b, double h) {
    // Two-sum: a + b = s + e exactly.
    const double s = a + b;
    const double bb = s - a;
    const double e = (a - (s - bb)) + (b - bb);
    if (s == 0) // a + b is exactly 0, and so is every product after it
        return s * h * 0.5;
    // On the plateau of a burst h is 1 and the result is RN53(RN64(s + e)).
    // It is s unless RN64 moves s + e onto a tie between two doubles, which
    // needs |e| within one 64-bit unit (2^-10 of half a double unit) of half
    // a double unit, but not exactly there (the test below takes the wider
    // band of 2^-8 of half a unit, and sends those sums to the exact path):
    // then s + e has 54 bits, RN64 keeps it, and RN53 rounds it to even as
    // the double sum did. That holds where s is not a power of two (the
    // unit below it is smaller) nor tiny (the half unit would not be a
    // normal double); other values of s take the exact path.
    const auto bits = std::bit_cast<std::uint64_t>(s);
    const std::uint64_t biased = bits & 0x7FF0000000000000;
    if (h == 1 && (bits & 0x000FFFFFFFFFFFFF) != 0 && biased > (std::uint64_t{54} << 52)) {
        const auto half_unit = std::bit_cast<double>(biased - (std::uint64_t{53} << 52));
        // gap is 0 at a tie of the double sum (a quarter of all sums of two
        // sines of like size), else positive; the one unsigned comparison
        // keeps the common cases off a branch that mispredicts.
        const double gap = half_unit - std::fabs(e);
        if (std::bit_cast<std::uint64_t>(gap) - 1 >=
            std::bit_cast<std::uint64_t>(half_unit * 0x1p-8))
            return s * 0.5;
    }
    return burst_exact(a, b, h);
}

// The words' full scale: the writer's scale is full_scale / (largest
// excursion + 1), so that no scale of any signal exceeds it.
inline constexpr double full_scale = 32760;

inline std::int32_t word(double s, double mid, double scale) {
    // In double, z differs from the extended result by less than 2^-36 when
    // |z| < 2^15. Only when z lies within 2^-30 of a whole number other
    // than 0 can the truncations differ.
    const double z = (s - mid) * scale;
    if (std::fabs(z) < 32767) { // false for NaN
        const auto t = static_cast<std::int32_t>(z);
        const double f = std::fabs(z - t); // exact
        if ((f > 0x1p-30 || t == 0) && f < 1 - 0x1p-30)
            return t;
    }
    return word_exact(s, mid, scale);
}

} // namespace dtmfgen::ext
