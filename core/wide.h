// A portable unsigned 128-bit integer for the exact routines
// (core/exact.h), where the compiler has none (every 32-bit target): two
// 64-bit halves with only the operations those routines use, each the
// exact operation modulo 2^128, as the built-in type's. 64-bit GCC and
// Clang have unsigned __int128, which the program uses there; the tests
// run the routines through both and compare them.
#pragma once

#include <cstdint>

namespace dtmfgen::ext {

struct U128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;

    constexpr U128() = default;
    constexpr U128(std::uint64_t v)
        : lo(v) {} // NOLINT(google-explicit-constructor): as the built-in
    constexpr U128(std::uint64_t h, std::uint64_t l) : hi(h), lo(l) {}
    constexpr explicit operator std::uint64_t() const { return lo; }

    friend constexpr bool operator==(U128 a, U128 b) { return a.hi == b.hi && a.lo == b.lo; }
    friend constexpr bool operator>(U128 a, U128 b) {
        return a.hi > b.hi || (a.hi == b.hi && a.lo > b.lo);
    }
    friend constexpr U128 operator&(U128 a, U128 b) { return {a.hi & b.hi, a.lo & b.lo}; }
    friend constexpr U128 operator|(U128 a, U128 b) { return {a.hi | b.hi, a.lo | b.lo}; }
    friend constexpr U128 operator+(U128 a, U128 b) {
        const std::uint64_t lo = a.lo + b.lo;
        return {a.hi + b.hi + (lo < a.lo ? 1 : 0), lo};
    }
    friend constexpr U128 operator-(U128 a, U128 b) {
        return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo};
    }
    constexpr U128& operator++() { return *this = *this + 1; }
    constexpr U128& operator|=(U128 b) { return *this = *this | b; }
    // Shifts by 0 to 127 bits.
    friend constexpr U128 operator<<(U128 a, int n) {
        if (n == 0)
            return a;
        if (n >= 64)
            return {a.lo << (n - 64), 0};
        return {a.hi << n | a.lo >> (64 - n), a.lo << n};
    }
    friend constexpr U128 operator>>(U128 a, int n) {
        if (n == 0)
            return a;
        if (n >= 64)
            return {0, a.hi >> (n - 64)};
        return {a.hi >> n, a.lo >> n | a.hi << (64 - n)};
    }
    // The low 128 bits of a * b.
    friend constexpr U128 operator*(U128 a, std::uint64_t b) {
        // a.lo * b in full, from 32-bit halves.
        const std::uint64_t a0 = a.lo & 0xFFFFFFFF;
        const std::uint64_t a1 = a.lo >> 32;
        const std::uint64_t b0 = b & 0xFFFFFFFF;
        const std::uint64_t b1 = b >> 32;
        const std::uint64_t p00 = a0 * b0;
        const std::uint64_t p01 = a0 * b1;
        const std::uint64_t p10 = a1 * b0;
        const std::uint64_t p11 = a1 * b1;
        const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
        const std::uint64_t lo = (mid << 32) | (p00 & 0xFFFFFFFF);
        const std::uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
        return {hi + a.hi * b, lo};
    }
};

// The full 128-bit product of two 64-bit words, as {high, low}: the
// compiler's where it has a 128-bit type, else from 32-bit halves.
struct Words {
    std::uint64_t hi;
    std::uint64_t lo;
};
constexpr Words full_product(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ using u128 = unsigned __int128;
    const u128 p = u128{a} * b;
    return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#else
    const U128 p = U128{a} * b;
    return {p.hi, p.lo};
#endif
}

} // namespace dtmfgen::ext
