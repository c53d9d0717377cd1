// The sine kernel; its bounds are derived in sine.h.
#include "core/sine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/extended.h"
#include "core/phase.h"
#include "core/sin.h"
#include "core/tone.h"

namespace dtmfgen {

namespace {

// The words' decision holds with room to spare: the largest distance of z
// from the word's value (sine.h), rounded up, is below the margin.
static_assert(32760 * (kernel_error + rounding_error) + 0x1p-36 < word_margin);
static_assert(32760 * burst_error + 0x1p-36 < word_margin);

// The x86-64 loops are also built for x86-64-v3, and the one the CPU runs
// is picked; the operations are the same. On Linux the loader picks it at
// start-up (not under the sanitizers, whose runtime is not ready then).
// Windows has no such loader: there each loop is built twice and the
// first call asks the CPU. DTMFGEN_LOOP(ret, name, params, args) heads a
// loop's definition either way. DTMFGEN_BASELINE_LOOPS builds the baseline
// loops alone, so that they can be run and compared on any CPU.
#if defined(DTMFGEN_BASELINE_LOOPS)
#define DTMFGEN_LOOP(ret, name, params, args) ret name params
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) &&     \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DTMFGEN_LOOP(ret, name, params, args)                                                      \
    __attribute__((target_clones("default", "arch=x86-64-v3"))) ret name params
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(_WIN32)
bool cpu_is_v3() {
    static const bool v3 = __builtin_cpu_supports("x86-64-v3");
    return v3;
}
#define DTMFGEN_LOOP(ret, name, params, args)                                                      \
    [[gnu::always_inline]] inline ret name##_body params;                                          \
    __attribute__((target("arch=x86-64-v3"))) ret name##_v3 params { return name##_body args; }    \
    ret name params { return cpu_is_v3() ? name##_v3 args : name##_body args; }                    \
    inline ret name##_body params
#else
#define DTMFGEN_LOOP(ret, name, params, args) ret name params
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
// first index) of the sum of step: in closed form where the phases from
// the second one on stay in one binade (core/phase.h), else by the
// sequential sum. Returns the phase after the last, where the next chunk
// starts.
DTMFGEN_LOOP(double, products, (double step, double f, double foo0, std::size_t n, double* x),
             (step, f, foo0, n, x)) {
    const phase::Binade b = phase::binade(step, foo0);
    if (n >= 2 && b.holds && n - 2 <= b.room) {
        x[0] = foo0 * f;
        std::uint64_t bits = b.b1;
        for (std::size_t j = 1; j < n; ++j, bits += b.c)
            x[j] = std::bit_cast<double>(bits) * f;
        return phase::after(b, n - 2) + step;
    }
    double foo = foo0;
    for (std::size_t j = 0; j < n; ++j) {
        x[j] = foo * f;
        foo += step;
    }
    return foo;
}

// The kernel's value of a burst's sample of gain h, (p(xb) + p(xa)) * h *
// 0.5 in double: within burst_error of the sample (sine.h).
inline double burst_kernel(double xa, double xb, double h) {
    return (kernel(xb) + kernel(xa)) * h * 0.5;
}

// p[j], the kernel's values of a chunk: of a sine, and of a burst, on its
// plateau (h = 1) or with the gain of each index from a.
DTMFGEN_LOOP(void, kernels, (const double* x, std::size_t n, double* p), (x, n, p)) {
    for (std::size_t j = 0; j < n; ++j)
        p[j] = kernel(x[j]);
}

DTMFGEN_LOOP(void, kernels, (const double* xa, const double* xb, std::size_t n, double* p),
             (xa, xb, n, p)) {
    for (std::size_t j = 0; j < n; ++j)
        p[j] = burst_kernel(xa[j], xb[j], 1);
}

void kernels(const double* xa, const double* xb, std::size_t n, std::int32_t dlzka, std::int64_t a,
             double* p) {
    for (std::size_t j = 0; j < n; ++j)
        p[j] = burst_kernel(xa[j], xb[j], gain(dlzka, a + static_cast<std::int64_t>(j)));
}

// flag[j] = 1 where p[j] lies within band of the extremes m, else 0.
DTMFGEN_LOOP(void, near_extremes,
             (const double* p, std::size_t n, Extremes m, double band, unsigned char* flag),
             (p, n, m, band, flag)) {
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

// The word trunc(z) of a kernel's value p, and whether the exact sample
// must decide it (1) or the margin does (0). Masks and bitwise operators,
// not selects and branches, so that the loops are vectorised.
inline void kernel_word(double p, double themid, double scale, std::int16_t& w,
                        unsigned char& unsure) {
    const double z = (p - themid) * scale;
    const bool in_range = std::fabs(z) < 32767; // false for NaN
    // z where it is in range, else 0, so that the conversion is defined
    const std::uint64_t keep = -static_cast<std::uint64_t>(in_range);
    const auto zc = std::bit_cast<double>(std::bit_cast<std::uint64_t>(z) & keep);
    const auto t = static_cast<std::int32_t>(zc);
    const double d = std::fabs(zc - t); // exact
    w = static_cast<std::int16_t>(t);
    const bool sure = in_range & ((d > word_margin) | (t == 0)) & (d < 1 - word_margin);
    unsure = static_cast<unsigned char>(!sure);
}

DTMFGEN_LOOP(void, kernel_words,
             (const double* x, std::size_t n, double themid, double scale, std::int16_t* w,
              unsigned char* unsure),
             (x, n, themid, scale, w, unsure)) {
    for (std::size_t j = 0; j < n; ++j)
        kernel_word(kernel(x[j]), themid, scale, w[j], unsure[j]);
}

DTMFGEN_LOOP(void, kernel_words,
             (const double* xa, const double* xb, std::size_t n, double themid, double scale,
              std::int16_t* w, unsigned char* unsure),
             (xa, xb, n, themid, scale, w, unsure)) {
    for (std::size_t j = 0; j < n; ++j)
        kernel_word(burst_kernel(xa[j], xb[j], 1), themid, scale, w[j], unsure[j]);
}

void kernel_words(const double* xa, const double* xb, std::size_t n, std::int32_t dlzka,
                  std::int64_t a, double themid, double scale, std::int16_t* w,
                  unsigned char* unsure) {
    for (std::size_t j = 0; j < n; ++j) {
        const double h = gain(dlzka, a + static_cast<std::int64_t>(j));
        kernel_word(burst_kernel(xa[j], xb[j], h), themid, scale, w[j], unsure[j]);
    }
}

// A chunk of a sine: its frequency and the products of its phases. The
// kernel's values and words of a chunk, and its exact samples, are the
// overloads below, one set for a sine and one for a burst.
struct SineChunk {
    double f;
    double x[chunk];
};

// A chunk of a burst of dlzka samples of fa and fb.
struct BurstChunk {
    double fa;
    double fb;
    std::int32_t dlzka;
    double xa[chunk];
    double xb[chunk];
};

// The bound E (E_b) of the kernel's values.
constexpr double error_of(const SineChunk& /*c*/) { return kernel_error + rounding_error; }
constexpr double error_of(const BurstChunk& /*c*/) { return burst_error; }

// Writes the products of the n phases from foo (the phase at index at) and
// returns the phase after them.
double phases(SineChunk& c, double foo, std::int64_t /*at*/, std::size_t n) {
    return products(sine_fooinc, c.f, foo, n, c.x);
}
double phases(BurstChunk& c, double foo, std::int64_t /*at*/, std::size_t n) {
    products(burst_fooinc, c.fa, foo, n, c.xa); // the same phases for both
    return products(burst_fooinc, c.fb, foo, n, c.xb);
}

// True when the kernel may take the n products: the last |x|, the largest,
// is within the reduction's range (x grows with the phase).
bool reducible(const SineChunk& c, std::size_t n) { return std::fabs(c.x[n - 1]) <= x_limit; }
bool reducible(const BurstChunk& c, std::size_t n) {
    return std::fabs(c.xa[n - 1]) <= x_limit && std::fabs(c.xb[n - 1]) <= x_limit;
}

// True when the gain is 1 for every index of the n from at.
bool plateau(const BurstChunk& c, std::int64_t at, std::size_t n) {
    return at >= ramp && at + static_cast<std::int64_t>(n) - 1 <= c.dlzka - ramp;
}

// p[j], the kernel's values of the n samples from at.
void values(const SineChunk& c, std::int64_t /*at*/, std::size_t n, double* p) {
    kernels(c.x, n, p);
}
void values(const BurstChunk& c, std::int64_t at, std::size_t n, double* p) {
    if (plateau(c, at, n))
        kernels(c.xa, c.xb, n, p);
    else
        kernels(c.xa, c.xb, n, c.dlzka, at, p);
}

// The kernel's words of the n samples from at, and which are unsure.
void words(const SineChunk& c, std::int64_t /*at*/, std::size_t n, double themid, double scale,
           std::int16_t* w, unsigned char* unsure) {
    kernel_words(c.x, n, themid, scale, w, unsure);
}
void words(const BurstChunk& c, std::int64_t at, std::size_t n, double themid, double scale,
           std::int16_t* w, unsigned char* unsure) {
    if (plateau(c, at, n))
        kernel_words(c.xa, c.xb, n, themid, scale, w, unsure);
    else
        kernel_words(c.xa, c.xb, n, c.dlzka, at, themid, scale, w, unsure);
}

// Sample j of the chunk from at, rendered: the definition itself.
double exact(const SineChunk& c, std::int64_t /*at*/, std::size_t j) { return sin_rn(c.x[j]); }
double exact(const BurstChunk& c, std::int64_t at, std::size_t j) {
    return ext::burst(sin_rn(c.xb[j]), sin_rn(c.xa[j]),
                      gain(c.dlzka, at + static_cast<std::int64_t>(j)));
}

// The extremes of n samples from a (n >= 1): per chunk, the exact samples
// of those the kernel flags (all of a chunk it cannot reduce).
template <class Chunk>
Extremes chunk_extremes(Chunk& c, double step, std::int64_t a, std::size_t n) {
    double p[chunk];
    unsigned char flag[chunk];
    Extremes e{};
    bool first = true;
    double foo = phase_at(step, static_cast<std::uint64_t>(a));
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::size_t len = std::min(chunk, n - at);
        const std::int64_t from = a + static_cast<std::int64_t>(at);
        foo = phases(c, foo, from, len);
        if (reducible(c, len)) {
            // Only the samples flagged can hold the extremes (sine.h).
            values(c, from, len, p);
            const Extremes m = extremes(std::span<const double>(p, len));
            near_extremes(p, len, m, 2 * error_of(c), flag);
        } else {
            std::memset(flag, 1, len);
        }
        each_flagged(flag, len, [&](std::size_t j) {
            const double s = exact(c, from, j);
            e = first ? Extremes{s, s} : merge(e, {s, s});
            first = false;
        });
    }
    return e;
}

// The words of out.size() samples from a; returns how many went through
// the exact samples.
template <class Chunk>
std::size_t chunk_words(Chunk& c, double step, std::int64_t a, double themid, double scale,
                        std::span<std::int16_t> out) {
    unsigned char unsure[chunk];
    std::size_t asked = 0;
    const bool scaled = std::fabs(themid) <= 1 && scale > 0 && scale <= 32760;
    double foo = phase_at(step, static_cast<std::uint64_t>(a));
    for (std::size_t at = 0; at < out.size(); at += chunk) {
        const std::size_t len = std::min(chunk, out.size() - at);
        const std::int64_t from = a + static_cast<std::int64_t>(at);
        std::int16_t* const w = out.data() + at;
        foo = phases(c, foo, from, len);
        if (scaled && reducible(c, len))
            words(c, from, len, themid, scale, w, unsure);
        else
            std::memset(unsure, 1, len);
        each_flagged(unsure, len, [&](std::size_t j) {
            w[j] = static_cast<std::int16_t>(ext::word(exact(c, from, j), themid, scale));
            ++asked;
        });
    }
    return asked;
}

} // namespace

void vlna_piece(double f, std::int64_t a, std::span<double> out) {
    double foo = phase_at(sine_fooinc, static_cast<std::uint64_t>(a));
    for (double& s : out) {
        s = sin_rn(foo * f);
        foo += sine_fooinc;
    }
}

Extremes vlna_extremes(double f, std::int64_t a, std::size_t n) {
    SineChunk c; // its arrays are written before they are read
    c.f = f;
    return chunk_extremes(c, sine_fooinc, a, n);
}

std::size_t vlna_words(double f, std::int64_t a, double themid, double scale,
                       std::span<std::int16_t> out) {
    SineChunk c;
    c.f = f;
    return chunk_words(c, sine_fooinc, a, themid, scale, out);
}

Extremes dvojton_extremes(double fa, double fb, std::int32_t dlzka, std::int64_t a, std::size_t n) {
    BurstChunk c;
    c.fa = fa;
    c.fb = fb;
    c.dlzka = dlzka;
    return chunk_extremes(c, burst_fooinc, a, n);
}

std::size_t dvojton_words(double fa, double fb, std::int32_t dlzka, std::int64_t a, double themid,
                          double scale, std::span<std::int16_t> out) {
    BurstChunk c;
    c.fa = fa;
    c.fb = fb;
    c.dlzka = dlzka;
    return chunk_words(c, burst_fooinc, a, themid, scale, out);
}

} // namespace dtmfgen
