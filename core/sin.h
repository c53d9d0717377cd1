// The program's sine: sin_rn(x) is sin x rounded to the nearest double
// (ties cannot occur: sin x is transcendental for every double x != 0),
// proven for every finite double x but those, if any, whose sine lies
// within 2^-318 of itself of a midpoint between two doubles (none is
// known; the slow path below says what it returns there), the same bits
// on every system and CPU. Every
// sample of the program is defined by it and by IEEE-754 double arithmetic
// (docs/design.md, "The arithmetic"). It takes no lock, allocates nothing,
// sets no flag it reads, and keeps to the floating-point environment's
// defaults (round to nearest); sin_rn(±0) = ±0.
//
// The value comes from a fast path that proves its answer or passes the
// argument on to a slow path (Ziv's strategy). In the bounds below u =
// 2^-53.
//
// Reduction (both paths). x = m 2^e with m < 2^53 an integer. The bits c_i
// of 2/pi (weight 2^-i, core/sin_tables.h) with i <= e - 2 add only
// multiples of 4 * 2^b to x * 2^b * 2/pi, so a window of L bits from i = e -
// 1 on, times m, gives x * 2^b * 2/pi modulo 2^(b+2) with a fixed binary
// point, to within m 2^(e+b) 2^-(e+L-2) < 2^(b+55-L): no table of huge
// multiples, the same integer arithmetic for every x from 2^-26 to 2^1024.
// Rounded to the nearest integer n, it leaves the fraction t in [-1/2,
// 1/2]: x = (n + t) pi/2^(b+1) + a multiple of 2 pi.
//
// Fast path (b = 7, L = 256). The error of t is below 2^-194, and t is
// taken to 128 bits from its leading one; where |t| < 2^-119 the slow path
// takes over, so t is known to 2^-74.9 of itself. y = t pi/256 is formed in
// double-double (yh + yl, within 2^-74 of itself), |y| <= pi/512 < 2^-7.34.
// With q = n >> 7 the quadrant and a = (n & 127) pi/256, sin x = ±(A cos y
// + B sin y), (A, B) = (sin a, cos a) for q even and (cos a, -sin a) for q
// odd, read from a table of double-doubles (within 2^-107). The value R =
// A + B y + A (cos y - 1) + B (sin y - y) is summed in double-double: B y
// and the leading -y^2/2 of A (cos y - 1) as exact products (Dekker's, with
// no fused multiply-add), the rest, y^4/24 - y^6/720 + y^8/8! and -y^3/6 +
// y^5/5! - y^7/7! + y^9/9!, in double (their series' remainders below
// 2^-95 and 2^-106). The error terms, each bounded on |y| < 2^-7.34:
//   B (sin y - y), computed to 9.5u of itself, |.| <= 2^-24.6: 2^-74.35
//   the rounding of the sum of the small terms:                2^-77.5
//   the error of y (|dR/dy| <= 1):                             2^-81.3
//   A (cos y - 1) beyond its exact leading product:            2^-83.5
//   the table, the rest of B y:                                2^-106
// in all below 2^-74.18. Where A = 0 (a = 0, q even) they vanish but those
// of y and sin y - y, which scale with |y|: R = sin y within 2^-67.1 |y|.
// Elsewhere |R| >= sin(pi/512) > 2^-7.35 (a + y stays at least pi/512 from
// a multiple of pi/2). So |rh + rl - sin x| < 2^-66.8 |sin x| everywhere.
// The test: with err = 2^-66 |rh|, RN(rl + err) below the half unit above
// rh and RN(rl - err) above the half unit below it (RN is monotonic, so
// these prove the unrounded bounds) prove that every value within err
// rounds to rh; else the slow path decides. It is taken about twice in
// 10^4 calls (1.7 to 2.3 in 10^4, measured on the program's phases).
// The test's 2^-66 leaves 2^-67.9 |sin x| to spare over the error: more
// than the series' last terms, y^8/8! (at most 2^-74.3 times |A| <=
// 2 |R|) and y^9/9! (2^-84.5 times |B| <= 1), which the sums could leave
// out and stay proven; they are kept as margin. The tests hold the fast
// path to the test's own bound with arguments nearer a midpoint than its
// error, where |R| is least (sin_test.cpp).
//
// Slow path (b = 0, L = 448). The error of t is below 2^-393; y = 2|t| *
// pi/4 in unsigned fixed point with 384 bits of fraction (the product and
// pi/4 truncated), within 2^-381. sin y and cos y by their Taylor series to
// y^81 and y^80 in Horner's form, 1 - y^2/((2k)(2k+1)) (...), each step's
// two truncations (2^-384 each) shrunk by the factors outside it (each
// below 0.11, but the cosine's outermost, y^2/2, below 0.31): together
// below 2^-382.5, and with the error of y, the value V is within delta =
// 2^-380 of the true sin x (the series' remainder is below 2^-400). What
// is proven is the rounding of every V whose interval [V - delta, V +
// delta] holds no midpoint between two doubles: V - delta and V + delta
// round alike. That fails only where sin x lies
// within 2^-379 of a midpoint, 2^-318 of itself or less (no double comes
// nearer than 2^-62 to a multiple of pi/2 beyond pi/4, Muller's bound, and
// below pi/4 sin x > x/2). No such argument is known: the hardest cases
// published (Lefevre and Muller's searches) need 2^-120 or so, and those
// of the large arguments found since stay far above 2^-300. The whole
// range has not been searched; where the test fails the path returns V
// rounded to nearest, the same bits on every system.
//
// |x| < 2^-26 returns x: sin x lies within |x|^3/6 < 2^-54.58 |x| of x,
// below half the unit under x.
#pragma once

#include <array>
#include <cstdint>

namespace dtmfgen {

// sin x correctly rounded to nearest, for every finite x as the comment
// above bounds it; NaN for a NaN or an infinity.
double sin_rn(double x);

// The sine's Taylor coefficients (-1)^n / n!, n odd, rounded to double:
// for sin_rn's fast path and the kernels' polynomial (core/kernels.h).
namespace taylor {
inline constexpr double S3 = -0x1.5555555555555p-3;   // -1/3!
inline constexpr double S5 = 0x1.1111111111111p-7;    // 1/5!
inline constexpr double S7 = -0x1.a01a01a01a01ap-13;  // -1/7!
inline constexpr double S9 = 0x1.71de3a556c734p-19;   // 1/9!
inline constexpr double S11 = -0x1.ae64567f544e4p-26; // -1/11!
inline constexpr double S13 = 0x1.6124613a86d09p-33;  // 1/13!
} // namespace taylor

namespace crsin {

// The fast path's test: true where every value within err of rh + rl
// rounds to rh, for rh > 2^-1021 and |rl| at most half the unit of rh
// (RN(rl + err) below the half unit above rh, RN(rl - err) above the half
// unit below it, which is half as large where rh is a power of two).
bool rounds_alike(double rh, double rl, double err);

// The fast path: true, with r = sin_rn(x), where its test proves the
// rounding; false where it passes x on, and for any x outside 2^-26 <= |x|
// < 2^1024.
bool fast(double x, double& r);

// The slow path: sin x rounded to nearest from V, for |x| >= 2^-26 (below,
// x; NaN for an infinity). proven, when given, says whether the test above
// held.
double slow(double x, bool* proven = nullptr);

// The slow path's value V of |sin x|, for 2^-26 <= |x| < 2^1024: a
// fixed-point number, word 0 its units and word k weighing 2^(-64 k),
// within 2^-380 of |sin x| (the bound above).
std::array<std::uint64_t, 7> slow_value(double x);

} // namespace crsin

} // namespace dtmfgen
