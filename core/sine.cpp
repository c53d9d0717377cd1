// The sine kernel; its bounds are derived in sine.h.
#include "core/sine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/extended.h"
#include "core/sin.h"
#include "core/tone.h"

namespace dtmfgen {

namespace {

// The words' decision holds with room to spare: the largest distance of z
// from the word's value (sine.h), rounded up, is below the margin.
static_assert(32760 * (kernel_error + library_error) + 0x1p-36 < word_margin);

// The x86-64 loops are also built for x86-64-v3, and the one the CPU runs
// is picked at start-up; the operations are the same. Not under the
// sanitizers, whose runtime is not ready when the loader picks them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) &&       \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DTMFGEN_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define DTMFGEN_CLONES
#endif

// pi = P1 + P2 within 2^-75.3, P1 of 22 significant bits or fewer.
constexpr double P1 = 0x1.921fbp+1;
constexpr double P2 = 0x1.5110b4611a626p-21;
constexpr double inv_pi = 0x1.45f306dc9c883p-2;
constexpr double round_magic = 0x1.8p52; // x + 1.5 * 2^52 - 1.5 * 2^52 rounds x to an integer

// (-1)^n / n!, rounded to double.
constexpr double S3 = -0x1.5555555555555p-3;
constexpr double S5 = 0x1.1111111111111p-7;
constexpr double S7 = -0x1.a01a01a01a01ap-13;
constexpr double S9 = 0x1.71de3a556c734p-19;
constexpr double S11 = -0x1.ae64567f544e4p-26;
constexpr double S13 = 0x1.6124613a86d09p-33;

constexpr std::uint64_t implicit = std::uint64_t{1} << 52;

// The kernel's value p of sin x, |x| <= x_limit. No branch and no select:
// the sign of (-1)^k is the parity bit of k moved to the sign.
inline double kernel(double x) {
    const double t = x * inv_pi + round_magic;
    const double k = t - round_magic;
    const std::uint64_t odd = std::bit_cast<std::uint64_t>(t) << 63;
    const double r = (x - k * P1) - k * P2;
    const double z = r * r;
    const double q = S3 + z * (S5 + z * (S7 + z * (S9 + z * (S11 + z * S13))));
    const double p = r + r * z * q;
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(p) ^ odd);
}

// x[j] = RN(foo_j * f) for the n phases from foo0 (the phase at the chunk's
// first index): in closed form where the phases from the second one on
// stay in one binade (the lemma in sine.h), else by the sequential sum.
// Returns the phase after the last, where the next chunk starts.
DTMFGEN_CLONES double products(double f, double foo0, std::size_t n, double* x) {
    const double f1 = foo0 + sine_fooinc;
    const double f2 = f1 + sine_fooinc;
    const auto b0 = std::bit_cast<std::uint64_t>(foo0);
    const auto b1 = std::bit_cast<std::uint64_t>(f1);
    const auto b2 = std::bit_cast<std::uint64_t>(f2);
    const std::uint64_t e = b0 >> 52;
    const std::uint64_t c = b2 - b1; // units of the binade
    const std::uint64_t m1 = (b1 & (implicit - 1)) | implicit;
    const std::uint64_t top = (std::uint64_t{1} << 53) - 2; // phase_at's last safe significand
    if (n >= 2 && e != 0 && (b1 >> 52) == e && (b2 >> 52) == e && m1 + (n - 2) * c <= top) {
        x[0] = foo0 * f;
        std::uint64_t bits = b1;
        for (std::size_t j = 1; j < n; ++j, bits += c)
            x[j] = std::bit_cast<double>(bits) * f;
        return std::bit_cast<double>(b1 + (n - 2) * c) + sine_fooinc;
    }
    double foo = foo0;
    for (std::size_t j = 0; j < n; ++j) {
        x[j] = foo * f;
        foo += sine_fooinc;
    }
    return foo;
}

// p[j] = kernel(x[j]).
DTMFGEN_CLONES void kernels(const double* x, std::size_t n, double* p) {
    for (std::size_t j = 0; j < n; ++j)
        p[j] = kernel(x[j]);
}

// flag[j] = 1 where p[j] lies within band of the extremes m, else 0.
DTMFGEN_CLONES void near_extremes(const double* p, std::size_t n, Extremes m, double band,
                                  unsigned char* flag) {
    for (std::size_t j = 0; j < n; ++j)
        flag[j] = static_cast<unsigned char>((p[j] >= m.hi - band) | (p[j] <= m.lo + band));
}

// Calls use(j) for every j < n with flag[j] != 0, eight flags at a time.
template <class Use> void each_flagged(const unsigned char* flag, std::size_t n, const Use& use) {
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        std::uint64_t eight = 0;
        std::memcpy(&eight, flag + j, 8);
        if (eight == 0)
            continue;
        for (std::size_t i = j; i < j + 8; ++i)
            if (flag[i] != 0)
                use(i);
    }
    for (; j < n; ++j)
        if (flag[j] != 0)
            use(j);
}

// The words trunc(z) of the kernel's values, and in unsure[j] whether sin
// must decide them (1) or the margin does (0). Masks and bitwise
// operators, not selects and branches, so that the loop is vectorised.
DTMFGEN_CLONES void kernel_words(const double* x, std::size_t n, double themid, double scale,
                                 std::int16_t* w, unsigned char* unsure) {
    for (std::size_t j = 0; j < n; ++j) {
        const double z = (kernel(x[j]) - themid) * scale;
        const bool in_range = std::fabs(z) < 32767; // false for NaN
        // z where it is in range, else 0, so that the conversion is defined
        const std::uint64_t keep = -static_cast<std::uint64_t>(in_range);
        const auto zc = std::bit_cast<double>(std::bit_cast<std::uint64_t>(z) & keep);
        const auto t = static_cast<std::int32_t>(zc);
        const double d = std::fabs(zc - t); // exact
        w[j] = static_cast<std::int16_t>(t);
        const bool sure = in_range & ((d > word_margin) | (t == 0)) & (d < 1 - word_margin);
        unsure[j] = static_cast<unsigned char>(!sure);
    }
}

// True when the kernel may take the chunk: its last |x|, the largest, is
// within the reduction's range (x grows with the phase).
bool reducible(const double* x, std::size_t n) { return std::fabs(x[n - 1]) <= x_limit; }

} // namespace

void vlna_piece(double f, std::int64_t a, std::span<double> out) {
    double foo = phase_at(sine_fooinc, static_cast<std::uint64_t>(a));
    for (double& s : out) {
        s = sin_rn(foo * f);
        foo += sine_fooinc;
    }
}

Extremes vlna_extremes(double f, std::int64_t a, std::size_t n) {
    double x[chunk];
    double p[chunk];
    unsigned char flag[chunk];
    Extremes e{};
    double foo = phase_at(sine_fooinc, static_cast<std::uint64_t>(a));
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::size_t len = std::min(chunk, n - at);
        foo = products(f, foo, len, x);
        if (reducible(x, len)) {
            // Only the samples flagged can hold the extremes (sine.h).
            kernels(x, len, p);
            const Extremes m = extremes(std::span<const double>(p, len));
            near_extremes(p, len, m, 2 * (kernel_error + library_error), flag);
        } else {
            std::memset(flag, 1, len);
        }
        double lo = sin_rn(x[0]);
        double hi = lo;
        each_flagged(flag, len, [&](std::size_t j) {
            const double s = sin_rn(x[j]);
            hi = s > hi ? s : hi;
            lo = s < lo ? s : lo;
        });
        e = at == 0 ? Extremes{lo, hi} : merge(e, {lo, hi});
    }
    return e;
}

std::size_t vlna_words(double f, std::int64_t a, double themid, double scale,
                       std::span<std::int16_t> out) {
    double x[chunk];
    std::size_t asked = 0;
    unsigned char unsure[chunk];
    const bool scaled = std::fabs(themid) <= 1 && scale > 0 && scale <= 32760;
    double foo = phase_at(sine_fooinc, static_cast<std::uint64_t>(a));
    for (std::size_t at = 0; at < out.size(); at += chunk) {
        const std::size_t len = std::min(chunk, out.size() - at);
        std::int16_t* const w = out.data() + at;
        foo = products(f, foo, len, x);
        if (scaled && reducible(x, len))
            kernel_words(x, len, themid, scale, w, unsure);
        else
            std::memset(unsure, 1, len);
        each_flagged(unsure, len, [&](std::size_t j) {
            w[j] = static_cast<std::int16_t>(ext::word(sin_rn(x[j]), themid, scale));
            ++asked;
        });
    }
    return asked;
}

} // namespace dtmfgen
