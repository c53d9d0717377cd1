// The plain rendering: the dialling, sine and writer loops written the
// straightforward way (every burst synthesised, every byte through fputc).
// The program's optimised paths must produce the very same bits.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/signal.h"
#if LDBL_MANT_DIG != 64
#include "core/extended.h"
#endif
#if defined(DTMFGEN_HAVE_MPFR)
#include <mpfr.h>
#else
#include "core/sin.h"
#endif

namespace ref {

// The correctly rounded sine. MPFR's where the tests have it (natively),
// independent of the program; in a build for another target, the
// program's own, and only the recorded digests check it there.
#if defined(DTMFGEN_HAVE_MPFR)
inline constexpr bool mpfr = true;
#else
inline constexpr bool mpfr = false;
#endif

inline double sin(double x) {
#if defined(DTMFGEN_HAVE_MPFR)
    // The double's exponent range, so that subnormal results round once.
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_t v;
    mpfr_init2(v, 53);
    mpfr_set_d(v, x, MPFR_RNDN);
    const int inexact = mpfr_sin(v, v, MPFR_RNDN);
    mpfr_subnormalize(v, inexact, MPFR_RNDN);
    const double r = mpfr_get_d(v, MPFR_RNDN);
    mpfr_clear(v);
    return r;
#else
    return dtmfgen::sin_rn(x);
#endif
}

// The three extended-precision steps. Where long double is the x87 type
// they are computed in it, independently of the program; elsewhere they
// fall back to the program's exact routines, and only the recorded digests
// check the arithmetic.
inline constexpr bool x87 = LDBL_MANT_DIG == 64;

// The least and the largest of s (not empty), one at a time, apart from
// the program's vector loops.
inline dtmfgen::Extremes extremes(std::span<const double> s) {
    dtmfgen::Extremes e{s[0], s[0]};
    for (const double v : s) {
        e.lo = v < e.lo ? v : e.lo;
        e.hi = v > e.hi ? v : e.hi;
    }
    return e;
}

inline std::int64_t count(double x, std::uint32_t k) {
#if LDBL_MANT_DIG == 64
    return static_cast<std::int64_t>(static_cast<long double>(x) * k);
#else
    return dtmfgen::ext::times_trunc(x, k);
#endif
}

inline double burst(double a, double b, double h) {
#if LDBL_MANT_DIG == 64
    return static_cast<double>((static_cast<long double>(a) + b) * h * 0.5L);
#else
    return dtmfgen::ext::burst_exact(a, b, h);
#endif
}

// The word, or 0 where the extended value is not within (-32768, 32768).
inline std::int32_t word(double s, double mid, double scale) {
#if LDBL_MANT_DIG == 64
    const long double x = (static_cast<long double>(s) - mid) * static_cast<long double>(scale);
    return x > -32768.0L && x < 32768.0L ? static_cast<std::int32_t>(x) : 0;
#else
    return dtmfgen::ext::word_exact(s, mid, scale);
#endif
}

inline constexpr double burst_step = std::bit_cast<double>(std::uint64_t{0x3F22AA45E45E45E4});
inline constexpr double sine_step = std::bit_cast<double>(std::uint64_t{0x3F22AA45E0000000});

// Position of c on the keypad, row by row, or -1 for any other byte.
inline int key(char c) {
    const char* keys = "123A456B789C*0#D";
    const char* k = c != '\0' ? std::strchr(keys, c) : nullptr;
    return k != nullptr ? static_cast<int>(k - keys) : -1;
}

inline double row(char c) {
    const double f[] = {697, 770, 852, 941};
    return key(c) < 0 ? 0 : f[key(c) / 4];
}

inline double col(char c) {
    const double f[] = {1209, 1336, 1477, 1633};
    return key(c) < 0 ? 0 : f[key(c) % 4];
}

// ton and ticho are sample counts.
inline std::vector<double> dial(const char* cislo, int ton, int ticho) {
    std::vector<double> b;
    for (const char* c = cislo; *c != '\0'; ++c) {
        double foo = 0;
        for (int i = 0; i < ton; ++i) {
            double h = 1;
            if (i < 30)
                h = i / 30.0;
            else if (i > ton - 30)
                h = (ton - i) / 30.0;
            b.push_back(burst(sin(foo * col(*c)), sin(foo * row(*c)), h));
            foo += burst_step;
        }
        b.insert(b.end(), static_cast<std::size_t>(ticho), 0.0);
    }
    b.insert(b.end(), 10, 0.0);
    return b;
}

inline std::vector<double> sine(double f, int m) {
    std::vector<double> b;
    double foo = 0;
    for (int i = 0; i < m; ++i) {
        b.push_back(sin(foo * f));
        foo += sine_step;
    }
    b.insert(b.end(), 10, 0.0);
    return b;
}

inline void put32(std::FILE* f, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        std::fputc(static_cast<int>((v >> s) & 0xFF), f);
}

inline void write(std::FILE* f, std::span<const double> x) {
    const auto n = static_cast<std::uint32_t>(x.size());
    std::fputs("FORM", f);
    put32(f, 2 * n + 46);
    std::fputs("AIFFCOMM", f);
    put32(f, 18);
    std::fputc(0, f);
    std::fputc(1, f);
    put32(f, n);
    std::fputc(0, f);
    std::fputc(16, f);
    const int rate[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    for (const int r : rate)
        std::fputc(r, f);
    std::fputs("SSND", f);
    put32(f, 2 * n + 8);
    put32(f, 0);
    put32(f, 0);
    double lo = x[0];
    double hi = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i] > hi)
            hi = x[i];
        if (x[i] < lo)
            lo = x[i];
    }
    if (hi <= lo) {
        lo -= 1;
        hi += 1;
    }
    const double mid = (lo + hi) / 2;
    lo -= mid;
    hi -= mid;
    if (std::fabs(lo) > std::fabs(hi))
        hi = std::fabs(lo);
    const double scale = 32760 / (hi + 1);
    for (const double s : x) {
        const std::int32_t v = word(s, mid, scale);
        std::fputc((v >> 8) & 0xFF, f);
        std::fputc(v & 0xFF, f);
    }
}

// A new file for reading and writing, gone once closed.
inline std::FILE* scratch_file() {
#ifdef _WIN32
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"ref", 0, name) == 0)
        return nullptr;
    return _wfopen(name, L"w+bD"); // D: deleted as it is closed
#else
    return std::tmpfile();
#endif
}

// The whole file as bytes.
inline std::vector<unsigned char> file(std::span<const double> x) {
    std::FILE* f = scratch_file();
    if (f == nullptr)
        return {};
    write(f, x);
    std::vector<unsigned char> out(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    const std::size_t got = std::fread(out.data(), 1, out.size(), f);
    std::fclose(f);
    out.resize(got);
    return out;
}

} // namespace ref
