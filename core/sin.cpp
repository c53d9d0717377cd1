// The correctly rounded sine; its bounds are derived in sin.h.
#include "core/sin.h"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "core/sin_tables.h"
#include "core/wide.h"

namespace dtmfgen {

namespace crsin {

namespace {

using ext::full_product;

static_assert(sizeof(two_over_pi) / sizeof(two_over_pi[0]) == 26,
              "the reduction reads up to word 24 of 2/pi, plus one");

constexpr std::uint64_t sign_bit = std::uint64_t{1} << 63;
constexpr double tiny = 0x1p-26; // below it, sin_rn(x) = x

// 2^k, -1022 <= k <= 1023.
constexpr double pow2(int k) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// ---- the reduction ---------------------------------------------------------------

// x * 2^b * 2/pi modulo 2^(b+2) for |x| >= 2^-26, rounded to the nearest
// integer n, and the fraction |t| (t in [-1/2, 1/2]) as L 64-bit words of
// fraction, the most significant first (sin.h, Reduction).
template <int L> struct Reduced {
    unsigned n;
    bool negative; // t < 0
    std::array<std::uint64_t, L> t;
};

template <int L, int b> Reduced<L> reduce(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x) & ~sign_bit;
    const int e = static_cast<int>(bits >> 52) - 1075;
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | std::uint64_t{1} << 52;
    // The window of 2/pi from its bit e - 1: bit e + 126 of the table.
    const int p0 = e + 126; // 48 .. 1097
    const int q = p0 / 64;
    const int r = p0 % 64;
    std::uint64_t w[L];
    for (int j = 0; j < L; ++j)
        w[j] = r == 0 ? two_over_pi[q + j]
                      : two_over_pi[q + j] << r | two_over_pi[q + j + 1] >> (64 - r);
    // m * w, L + 1 words; the top word holds only multiples of 2^(b+2).
    std::uint64_t p[L + 1];
    std::uint64_t carry = 0;
    for (int j = L - 1; j >= 0; --j) {
        const ext::Words pj = full_product(m, w[j]);
        p[j + 1] = pj.lo + carry;
        carry = pj.hi + (p[j + 1] < pj.lo ? 1 : 0);
    }
    // The integer part is the top b + 2 bits of p[1]; the fraction follows.
    Reduced<L> out{};
    out.n = static_cast<unsigned>(p[1] >> (62 - b));
    // The fraction shifted to the top: L words with the binary point above.
    for (int j = 0; j < L; ++j)
        out.t[j] = p[j + 1] << (b + 2) | (j + 2 <= L ? p[j + 2] >> (62 - b) : 0);
    if ((out.t[0] & sign_bit) != 0) { // t >= 1/2: n + 1, and |t| = 1 - fraction
        out.n += 1;
        out.negative = true;
        bool borrow = false;
        for (int j = L - 1; j >= 0; --j) { // 2^(64 L) - fraction
            const std::uint64_t v = out.t[j];
            out.t[j] = 0 - v - (borrow ? 1 : 0);
            borrow = borrow || v != 0;
        }
    }
    out.n &= (1U << (b + 2)) - 1;
    return out;
}

// ---- double-double --------------------------------------------------------------

struct DD {
    double hi;
    double lo;
};

// a + b = hi + lo exactly.
inline DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a + b = hi + lo exactly, for |a| >= |b| or a = 0.
inline DD fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a * b = hi + lo exactly (Dekker), for |a|, |b| < 2^995 and a product far
// from the subnormals.
inline DD two_prod(double a, double b) {
    constexpr double splitter = 0x1p27 + 1;
    const double p = a * b;
    const double ca = splitter * a;
    const double ah = ca - (ca - a);
    const double al = a - ah;
    const double cb = splitter * b;
    const double bh = cb - (cb - b);
    const double bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

// The cosine's Taylor coefficients, rounded to double.
constexpr double C4 = 0x1.5555555555555p-5;   // 1/4!
constexpr double C6 = -0x1.6c16c16c16c17p-10; // -1/6!
constexpr double C8 = 0x1.a01a01a01a01ap-16;  // 1/8!
// The sine's (core/sin.h).
using taylor::S3;
using taylor::S5;
using taylor::S7;
using taylor::S9;

// ---- fixed point -----------------------------------------------------------------

// Unsigned fixed point: word 0 the integer part, words 1 .. 6 the 384 bits of
// fraction, the most significant first. Values below 2.
using Fix = std::array<std::uint64_t, 7>;
constexpr int fix_words = 7;

// a * b truncated to 384 bits of fraction.
Fix mul(const Fix& a, const Fix& b) {
    // acc[k + 1] gathers the words of weight 2^(-64 k).
    std::uint64_t acc[2 * fix_words + 1] = {};
    for (int i = fix_words - 1; i >= 0; --i) {
        for (int j = fix_words - 1; j >= 0; --j) {
            if (a[i] == 0 || b[j] == 0)
                continue;
            const ext::Words p = full_product(a[i], b[j]);
            // lo at index i + j + 1, hi one above, carries further up.
            int k = i + j + 1;
            std::uint64_t add = p.lo;
            std::uint64_t hi = p.hi;
            while ((add != 0 || hi != 0) && k >= 0) {
                const std::uint64_t s = acc[k] + add;
                const std::uint64_t c = s < add ? 1 : 0;
                acc[k] = s;
                add = hi + c; // cannot wrap: hi < 2^64 - 1 when a carry is added
                hi = 0;
                --k;
            }
        }
    }
    Fix out{};
    for (int k = 0; k < fix_words; ++k)
        out[k] = acc[k + 1];
    return out;
}

// a / d truncated, d <= 2^32, by 32-bit digits (no wider division needed).
Fix div(const Fix& a, std::uint32_t d) {
    Fix out{};
    std::uint64_t rem = 0;
    for (int k = 0; k < fix_words; ++k) {
        const std::uint64_t hi = rem << 32 | a[k] >> 32;
        const std::uint64_t qh = hi / d;
        rem = hi % d;
        const std::uint64_t lo = rem << 32 | (a[k] & 0xFFFFFFFF);
        const std::uint64_t ql = lo / d;
        rem = lo % d;
        out[k] = qh << 32 | ql;
    }
    return out;
}

// 1 - a, for a <= 1.
Fix one_minus(const Fix& a) {
    Fix out{};
    bool borrow = false;
    for (int k = fix_words - 1; k >= 0; --k) {
        const std::uint64_t one = k == 0 ? 1 : 0;
        const std::uint64_t v = a[k] + (borrow ? 1 : 0);
        const bool wrap = borrow && v == 0; // a[k] + 1 wrapped
        out[k] = one - v;
        borrow = wrap || v > one;
    }
    return out;
}

// a + d or a - d units of 2^-384, for d small and a away from 0 and 2.
Fix nudge(Fix a, std::uint64_t d, bool up) {
    for (int k = fix_words - 1; k >= 0 && d != 0; --k) {
        const std::uint64_t v = a[k];
        a[k] = up ? v + d : v - d;
        d = (up ? a[k] < v : a[k] > v) ? 1 : 0;
    }
    return a;
}

// a (normal once rounded) rounded to the nearest double, ties to even; 0
// for 0.
double to_double(const Fix& a) {
    int k = 0;
    while (k < fix_words - 1 && a[k] == 0)
        ++k;
    if (a[k] == 0)
        return 0;
    const int s = std::countl_zero(a[k]);
    const auto word = [&](int i) { return i < fix_words ? a[i] : std::uint64_t{0}; };
    // The 64 bits from the leading one, and whether any bit below is set.
    const std::uint64_t top = s == 0 ? a[k] : a[k] << s | word(k + 1) >> (64 - s);
    bool sticky = (s == 0 ? word(k + 1) : word(k + 1) << s) != 0;
    for (int i = k + 2; i < fix_words; ++i)
        sticky = sticky || a[i] != 0;
    std::uint64_t q = top >> 11;
    const std::uint64_t rest = top & 0x7FF;
    if (rest > 0x400 || (rest == 0x400 && (sticky || (q & 1) != 0)))
        ++q;
    // top's leading bit weighs 2^(-64 k + 63 - s).
    int exp = -64 * k + 63 - s - 52;
    if (q >> 53 != 0) {
        q >>= 1;
        ++exp;
    }
    return static_cast<double>(q) * pow2(exp); // q < 2^53: exact
}

} // namespace

bool rounds_alike(double rh, double rl, double err) {
    const auto rbits = std::bit_cast<std::uint64_t>(rh);
    const auto half_up =
        std::bit_cast<double>((rbits & 0x7FF0000000000000) - (std::uint64_t{53} << 52));
    // Below a power of two the doubles are twice as close.
    const bool power = (rbits & ((std::uint64_t{1} << 52) - 1)) == 0;
    const double half_down = power ? half_up * 0.5 : half_up;
    return rl + err < half_up && rl - err > -half_down;
}

bool fast(double x, double& r) {
    const double ax = x < 0 ? -x : x;
    if (!(ax >= tiny && ax <= std::numeric_limits<double>::max()))
        return false; // outside the reduction's range (or NaN)
    const Reduced<4> red = reduce<4, 7>(x);
    // The leading one of |t| within its first 119 bits, or the slow path.
    int k = 0;
    if (red.t[0] == 0) {
        if (std::countl_zero(red.t[1]) >= 55)
            return false;
        k = 1;
    }
    const int s = std::countl_zero(red.t[k]);
    const auto shifted = [&](int i) {
        return s == 0 ? red.t[i] : red.t[i] << s | red.t[i + 1] >> (64 - s);
    };
    const std::uint64_t top = shifted(k);
    const std::uint64_t next = shifted(k + 1);
    const int lead = -64 * k - s; // top's bit 63 weighs 2^(lead - 1)
    double th = static_cast<double>(top >> 11) * pow2(lead - 53);
    double tl = static_cast<double>((top & 0x7FF) << 53 | next >> 11) * pow2(lead - 117);
    if (red.negative) {
        th = -th;
        tl = -tl;
    }
    // y = t * pi/256 in double-double.
    const DD p0 = two_prod(th, step_hi);
    const DD y = fast_two_sum(p0.hi, p0.lo + (th * step_lo + tl * step_hi));

    const unsigned q = red.n >> 7;
    const unsigned i = red.n & 127;
    Pair A = sin_table[i];
    Pair B = cos_table[i];
    if ((q & 1) != 0) {
        A = cos_table[i];
        B = {-sin_table[i].hi, -sin_table[i].lo};
    }
    const DD z = two_prod(y.hi, y.hi); // y^2 = z.hi + z.lo + 2 yh yl + yl^2
    const double zz = z.hi;
    const double c_rest = zz * zz * (C4 + zz * (C6 + zz * C8));
    const double t3 = y.hi * zz * (S3 + zz * (S5 + zz * (S7 + zz * S9)));
    const DD by = two_prod(B.hi, y.hi);
    const DD ac = two_prod(A.hi, -0.5 * zz);
    const DD s1 = two_sum(A.hi, by.hi);
    const DD s2 = two_sum(s1.hi, ac.hi);
    // The small terms first, the two largest last (sin.h).
    double low = s1.lo + s2.lo;
    low += by.lo + ac.lo;
    low += A.lo + B.hi * y.lo + B.lo * y.hi;
    low += A.lo * (-0.5 * zz) + A.hi * (-(0.5 * z.lo + y.hi * y.lo));
    low += A.hi * c_rest;
    low += B.hi * t3;
    const DD res = two_sum(s2.hi, low);

    // The rounding test, on magnitudes.
    const double rh = res.hi < 0 ? -res.hi : res.hi;
    const double rl = res.hi < 0 ? -res.lo : res.lo;
    if (!rounds_alike(rh, rl, rh * 0x1p-66))
        return false;
    bool negative = res.hi < 0;
    negative = negative != ((q & 2) != 0);
    negative = negative != ((std::bit_cast<std::uint64_t>(x) & sign_bit) != 0);
    r = negative ? -rh : rh;
    return true;
}

namespace {

// V, |sin x| from the slow path's reduction red of x.
Fix series(const Reduced<7>& red) {
    // y = 2 |t| * pi/4, |t| <= 1/2.
    Fix f{};
    f[0] = red.t[0] >> 63;
    for (int k = 1; k < fix_words; ++k)
        f[k] = red.t[k - 1] << 1 | red.t[k] >> 63;
    Fix quarter{};
    for (int k = 1; k < fix_words; ++k)
        quarter[k] = quarter_pi[k - 1];
    const Fix y = mul(f, quarter);
    const Fix y2 = mul(y, y);
    // sin y = y (1 - y^2/(2 3) (1 - y^2/(4 5) (...))) to y^81; cos y = 1 -
    // y^2/(1 2) (1 - y^2/(3 4) (...)) to y^80.
    const bool use_cos = (red.n & 1) != 0;
    Fix h{1, 0, 0, 0, 0, 0, 0};
    for (std::uint32_t k = 40; k >= 1; --k) {
        const std::uint32_t d = use_cos ? (2 * k - 1) * (2 * k) : (2 * k) * (2 * k + 1);
        h = one_minus(div(mul(y2, h), d));
    }
    return use_cos ? h : mul(y, h);
}

} // namespace

std::array<std::uint64_t, 7> slow_value(double x) { return series(reduce<7, 0>(x)); }

double slow(double x, bool* proven) {
    const double ax = x < 0 ? -x : x;
    if (!(ax >= tiny)) { // tiny, or NaN
        if (proven != nullptr)
            *proven = true;
        return x;
    }
    if (ax > std::numeric_limits<double>::max())
        return x - x; // an infinity: NaN
    const Reduced<7> red = reduce<7, 0>(x);
    const Fix v = series(red);
    // V within 2^-380 (16 units of 2^-384): proven where both ends round alike.
    const double r = to_double(v);
    if (proven != nullptr)
        *proven = to_double(nudge(v, 16, false)) == r && to_double(nudge(v, 16, true)) == r;
    // The sign: of the quadrant, of t for the sine, and of x.
    bool negative = (red.n & 2) != 0;
    if ((red.n & 1) == 0)
        negative = negative != red.negative;
    negative = negative != (x < 0);
    return negative ? -r : r;
}

} // namespace crsin

double sin_rn(double x) {
    const double ax = x < 0 ? -x : x;
    if (!(ax <= std::numeric_limits<double>::max())) // infinity or NaN
        return x - x;
    if (ax < crsin::tiny)
        return x;
    double r = 0;
    if (crsin::fast(x, r))
        return r;
    return crsin::slow(x);
}

} // namespace dtmfgen
