// The exact routines of core/extended.h, for any unsigned 128-bit type
// u128: the built-in one, or U128 (core/wide.h) where there is none.
//
// They work on integers: a value is ±sig × 2^exp, and each
// operation forms its exact result in 128 bits (a sum of two doubles after
// alignment, or a 64 × 53-bit product, at most 117 bits) and rounds it once
// to 64 bits. Where an aligned operand would lose bits, they are folded into
// one sticky bit far below the rounding position, which decides ties exactly
// as the lost bits would.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace dtmfgen::ext::exact {

// ±sig × 2^exp with bit 63 of sig set, or sig == 0 for a zero.
struct Ext {
    bool neg;
    std::uint64_t sig;
    int exp;
};

// A finite double as ±m × 2^e, m < 2^53.
struct Parts {
    bool neg;
    std::uint64_t m;
    int e;
};

inline Parts split(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const bool neg = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t frac = bits & 0x000FFFFFFFFFFFFF;
    if (biased == 0)
        return {neg, frac, -1074}; // zero or subnormal
    return {neg, frac | std::uint64_t{1} << 52, biased - 1075};
}

template <class u128> inline int bit_length(u128 m) {
    const auto hi = static_cast<std::uint64_t>(m >> 64);
    return hi != 0 ? 128 - std::countl_zero(hi)
                   : 64 - std::countl_zero(static_cast<std::uint64_t>(m));
}

// RN64(±m × 2^e). Bits of m below the rounding position decide as usual; a
// caller that folded lost bits into bit 0 must leave at least two bits
// between it and the rounding position.
template <class u128> inline Ext round64(bool neg, u128 m, int e) {
    if (m == 0)
        return {neg, 0, 0};
    const int n = bit_length<u128>(m);
    if (n <= 64)
        return {neg, static_cast<std::uint64_t>(m) << (64 - n), e - (64 - n)};
    const int drop = n - 64;
    u128 q = m >> drop;
    const u128 rem = m & ((u128{1} << drop) - 1);
    const u128 half = u128{1} << (drop - 1);
    if (rem > half || (rem == half && (q & 1) != 0))
        ++q;
    if (q >> 64 != 0) // rounded up to 2^64
        return {neg, std::uint64_t{1} << 63, e + drop + 1};
    return {neg, static_cast<std::uint64_t>(q), e + drop};
}

// RN64(a + b).
template <class u128> inline Ext add(double a, double b) {
    Parts x = split(a);
    Parts y = split(b);
    if (x.m == 0 && y.m == 0)
        return {x.neg && y.neg, 0, 0}; // -0 only for -0 + -0
    if (y.m == 0)
        return round64<u128>(x.neg, x.m, x.e);
    if (x.m == 0)
        return round64<u128>(y.neg, y.m, y.e);
    if (x.e < y.e || (x.e == y.e && x.m < y.m))
        std::swap(x, y); // |a| >= |b|
    // x.m << 64 puts its top bit at 116 or below. y is shifted right by the
    // difference of exponents; below 64 nothing is lost. Beyond that x is
    // normal, the result keeps its top bit at 115 or above and rounding
    // drops at least 51 bits, so bit 0 may carry the sticky bit.
    const u128 big = u128{x.m} << 64;
    const int d = x.e - y.e;
    u128 small = 0;
    bool sticky = false;
    if (d < 128) {
        const u128 full = u128{y.m} << 64;
        small = full >> d;
        sticky = d > 0 && (full & ((u128{1} << d) - 1)) != 0;
    } else {
        sticky = true;
    }
    u128 m = 0;
    if (x.neg == y.neg)
        m = big + small;
    else if (sticky)
        m = big - small - 1; // the exact value lies strictly between m and m + 1
    else
        m = big - small;
    if (m == 0)
        return {false, 0, 0}; // exact cancellation gives +0
    if (sticky)
        m |= 1;
    return round64<u128>(x.neg, m, x.e - 64);
}

// RN64(x * b).
template <class u128> inline Ext mul(Ext x, double b) {
    const Parts y = split(b);
    const bool neg = x.neg != y.neg;
    if (x.sig == 0 || y.m == 0)
        return {neg, 0, 0};
    return round64<u128>(neg, u128{x.sig} * y.m, x.exp + y.e);
}

// RN53(x), for x zero or in the normal double range (outside it, ±0 or
// ±infinity). Its bits are put together, not scaled by ldexp, so that the
// program needs no libm.
inline double to_double(Ext x) {
    if (x.sig == 0)
        return x.neg ? -0.0 : 0.0;
    std::uint64_t q = x.sig >> 11;
    const std::uint64_t rem = x.sig & 0x7FF;
    int exp = x.exp + 11;
    if (rem > 0x400 || (rem == 0x400 && (q & 1) != 0))
        ++q;
    if (q >> 53 != 0) {
        q >>= 1;
        ++exp;
    }
    // q in [2^52, 2^53): the leading bit implied, the exponent biased.
    const int biased = exp + 52 + 1023;
    const std::uint64_t sign = x.neg ? std::uint64_t{1} << 63 : 0;
    if (biased < 1)
        return std::bit_cast<double>(sign);
    if (biased > 2046)
        return std::bit_cast<double>(sign | std::uint64_t{0x7FF} << 52);
    return std::bit_cast<double>(sign | static_cast<std::uint64_t>(biased) << 52 |
                                 (q - (std::uint64_t{1} << 52)));
}

template <class u128> std::int64_t times_trunc(double x, std::uint32_t k) {
    const Parts p = split(x);
    const Ext r = round64<u128>(p.neg, u128{p.m} * k, p.e);
    // |x * k| < 2^62 and sig >= 2^63 leave exp <= -1: sig >> -exp fits.
    if (r.sig == 0 || r.exp <= -64)
        return 0;
    if (r.exp > -1)
        return r.neg ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    const auto mag = static_cast<std::int64_t>(r.sig >> -r.exp);
    return r.neg ? -mag : mag;
}

template <class u128> double burst_exact(double a, double b, double h) {
    Ext x = mul<u128>(add<u128>(a, b), h);
    x.exp -= 1; // * 0.5, exact
    return to_double(x);
}

template <class u128> std::int32_t word_exact(double s, double mid, double scale) {
    if (!std::isfinite(s) || !std::isfinite(mid) || !std::isfinite(scale))
        return 0; // the extended result would be infinite or NaN
    const Ext x = mul<u128>(add<u128>(s, -mid), scale);
    // |x| = sig × 2^exp with 2^63 <= sig: at least 2^15 once exp >= -48.
    if (x.sig == 0 || x.exp <= -64 || x.exp >= -48)
        return 0;
    const auto mag = static_cast<std::int32_t>(x.sig >> -x.exp);
    return x.neg ? -mag : mag;
}

} // namespace dtmfgen::ext::exact
