// The kernels; their bounds are derived in kernels.h.
#include "core/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include "core/extended.h"
#include "core/phase.h"
#include "core/sin.h"
#include "core/tone.h"

namespace dtmfgen {

namespace {

// The words' decision holds with room to spare: the largest distance of z
// from the word's value (kernels.h), rounded up, is below the margin.
static_assert(ext::full_scale * (kernel_error + rounding_error) + 0x1p-36 < word_margin);
static_assert(ext::full_scale * burst_error + 0x1p-36 < word_margin);

// On x86-64 each loop is built three times, for the baseline CPU, for
// x86-64-v3 (AVX2) and for x86-64-v4 (AVX-512), the same operations in the
// same order (no fused multiply-adds: -ffp-contract=off), and every call
// names the one it runs: best_loops(), asked of the CPU once, unless a
// caller (the suite) names another. The same on every system and C
// library, with no loader's help. DTMFGEN_LOOP(ret, name, params, args)
// heads a loop's definition: name(Loops, params...) calls the variant
// named. DTMFGEN_BASELINE_LOOPS builds the baseline loops alone, so that
// they can be run and compared on any CPU.
#define DTMFGEN_UNPAREN(...) __VA_ARGS__
#if defined(__x86_64__) && defined(__GNUC__) && !defined(DTMFGEN_BASELINE_LOOPS)
#define DTMFGEN_VARIANTS 1
// The levels' instructions by name: zig's clang lists the baseline's
// features one by one on its command line, and those a function's "arch="
// would imply do not override them.
#define DTMFGEN_V3 "sse3,ssse3,sse4.1,sse4.2,popcnt,avx,avx2,bmi,bmi2,f16c,fma,lzcnt,movbe"
#define DTMFGEN_V4 DTMFGEN_V3 ",avx512f,avx512bw,avx512cd,avx512dq,avx512vl"
#define DTMFGEN_LOOP(ret, name, params, args)                                                      \
    [[gnu::always_inline]] inline ret name##_body params;                                          \
    [[gnu::target(DTMFGEN_V3)]] ret name##_v3 params { return name##_body args; }                  \
    [[gnu::target(DTMFGEN_V4)]] ret name##_v4 params { return name##_body args; }                  \
    ret name(Loops loops, DTMFGEN_UNPAREN params) {                                                \
        switch (loops) {                                                                           \
        case Loops::v4: return name##_v4 args;                                                     \
        case Loops::v3: return name##_v3 args;                                                     \
        case Loops::baseline: break;                                                               \
        }                                                                                          \
        return name##_body args;                                                                   \
    }                                                                                              \
    inline ret name##_body params
#else
#define DTMFGEN_VARIANTS 0
#define DTMFGEN_LOOP(ret, name, params, args) ret name(Loops /*loops*/, DTMFGEN_UNPAREN params)
#endif

#if DTMFGEN_VARIANTS
// The best of the loops that this CPU and its system run: those of
// x86-64-v3 where the CPU has every instruction of that level and the
// system saves the AVX registers, those of x86-64-v4 where it has AVX-512
// F, BW, CD, DQ and VL and the system saves their registers too.
Loops cpu_loops() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(1, 0, &a, &b, &c, &d) == 0)
        return Loops::baseline;
    // SSE3, SSSE3, FMA, CX16, SSE4.1, SSE4.2, MOVBE, POPCNT, XSAVE enabled
    // by the system (OSXSAVE), AVX, F16C.
    constexpr unsigned v3_ecx1 = 1u << 0 | 1u << 9 | 1u << 12 | 1u << 13 | 1u << 19 | 1u << 20 |
                                 1u << 22 | 1u << 23 | 1u << 27 | 1u << 28 | 1u << 29;
    if ((c & v3_ecx1) != v3_ecx1)
        return Loops::baseline;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
    if ((lo & 0x6u) != 0x6u) // the SSE and AVX registers saved
        return Loops::baseline;
    unsigned ea = 0, eb = 0, ec = 0, ed = 0;
    if (__get_cpuid_count(0x80000001u, 0, &ea, &eb, &ec, &ed) == 0 ||
        (ec & (1u << 0 | 1u << 5)) != (1u << 0 | 1u << 5)) // LAHF, LZCNT
        return Loops::baseline;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return Loops::baseline;
    constexpr unsigned v3_ebx7 = 1u << 3 | 1u << 5 | 1u << 8; // BMI1, AVX2, BMI2
    if ((b & v3_ebx7) != v3_ebx7)
        return Loops::baseline;
    constexpr unsigned v4_ebx7 = 1u << 16 | 1u << 17 | 1u << 28 | 1u << 30 | 1u << 31;
    constexpr unsigned avx512_state = 0xe6u; // SSE, AVX, the masks, the upper ZMM registers
    if ((b & v4_ebx7) == v4_ebx7 && (lo & avx512_state) == avx512_state)
        return Loops::v4;
    return Loops::v3;
}
#endif

// pi = P1 + P2 within 2^-75.3, P1 of 22 significant bits or fewer.
constexpr double P1 = 0x1.921fbp+1;
constexpr double P2 = 0x1.5110b4611a626p-21;
constexpr double inv_pi = 0x1.45f306dc9c883p-2;
constexpr double round_magic = 0x1.8p52; // x + 1.5 * 2^52 - 1.5 * 2^52 rounds x to an integer

// The sine's Taylor coefficients (core/sin.h).
using taylor::S11;
using taylor::S13;
using taylor::S3;
using taylor::S5;
using taylor::S7;
using taylor::S9;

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
// 0.5 in double: within burst_error of the sample (kernels.h).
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

void kernels(const double* xa, const double* xb, std::size_t n, std::int32_t size, std::int64_t a,
             double* p) {
    for (std::size_t j = 0; j < n; ++j)
        p[j] = burst_kernel(xa[j], xb[j], gain(size, a + static_cast<std::int64_t>(j)));
}

// Eight doubles, one operation on all: written so, the compilers make the
// loop below one vector instruction a step where arrays of eight stayed
// scalar.
using Lanes = double __attribute__((vector_size(8 * sizeof(double))));

// The least and the largest of p[0 .. n - 1] (n >= 1), in eight lanes
// (extremes() in kernels.h): lane j takes p[j], p[j + 8], ...
DTMFGEN_LOOP(Extremes, value_extremes, (const double* p, std::size_t n), (p, n)) {
    constexpr std::size_t lanes = 8;
    const double f = p[0];
    Lanes lo = {f, f, f, f, f, f, f, f};
    Lanes hi = lo;
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        Lanes v{};
        std::memcpy(&v, p + i, sizeof v);
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
    }
    for (; i < n; ++i) {
        hi[0] = p[i] > hi[0] ? p[i] : hi[0];
        lo[0] = p[i] < lo[0] ? p[i] : lo[0];
    }
    Extremes e{lo[0], hi[0]};
    for (std::size_t j = 1; j < lanes; ++j)
        e = merge(e, {lo[j], hi[j]});
    return e;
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
// must decide it (1) or the margin does (0): word_margin, widened by a
// box's spread. Masks and bitwise operators, not selects and branches, so
// that the loops are vectorised.
inline void kernel_word(double p, double themid, double scale, double margin, std::int16_t& w,
                        unsigned char& unsure) {
    const double z = (p - themid) * scale;
    const bool in_range = std::fabs(z) < 32767; // false for NaN
    // z where it is in range, else 0, so that the conversion is defined
    const std::uint64_t keep = -static_cast<std::uint64_t>(in_range);
    const auto zc = std::bit_cast<double>(std::bit_cast<std::uint64_t>(z) & keep);
    const auto t = static_cast<std::int32_t>(zc);
    const double d = std::fabs(zc - t); // exact
    w = static_cast<std::int16_t>(t);
    const bool sure = in_range & ((d > margin) | (t == 0)) & (d < 1 - margin);
    unsure = static_cast<unsigned char>(!sure);
}

DTMFGEN_LOOP(void, value_words,
             (const double* p, std::size_t n, double themid, double scale, double margin,
              std::int16_t* w, unsigned char* unsure),
             (p, n, themid, scale, margin, w, unsure)) {
    for (std::size_t j = 0; j < n; ++j)
        kernel_word(p[j], themid, scale, margin, w[j], unsure[j]);
}

DTMFGEN_LOOP(void, kernel_words,
             (const double* x, std::size_t n, double themid, double scale, double margin,
              std::int16_t* w, unsigned char* unsure),
             (x, n, themid, scale, margin, w, unsure)) {
    for (std::size_t j = 0; j < n; ++j)
        kernel_word(kernel(x[j]), themid, scale, margin, w[j], unsure[j]);
}

DTMFGEN_LOOP(void, kernel_words,
             (const double* xa, const double* xb, std::size_t n, double themid, double scale,
              double margin, std::int16_t* w, unsigned char* unsure),
             (xa, xb, n, themid, scale, margin, w, unsure)) {
    for (std::size_t j = 0; j < n; ++j)
        kernel_word(burst_kernel(xa[j], xb[j], 1), themid, scale, margin, w[j], unsure[j]);
}

void kernel_words(const double* xa, const double* xb, std::size_t n, std::int32_t size,
                  std::int64_t a, double themid, double scale, double margin, std::int16_t* w,
                  unsigned char* unsure) {
    for (std::size_t j = 0; j < n; ++j) {
        const double h = gain(size, a + static_cast<std::int64_t>(j));
        kernel_word(burst_kernel(xa[j], xb[j], h), themid, scale, margin, w[j], unsure[j]);
    }
}

// A chunk of a sine (vlna): its frequency and the products of its phases. The
// kernel's values and words of a chunk, and its exact samples, are the
// overloads below, one set for a sine and one for a burst.
struct VlnaChunk {
    Loops loops;
    double f;
    double x[chunk];
};

// A chunk of a burst (dvojton) of size samples of fa and fb.
struct DvojtonChunk {
    Loops loops;
    double fa;
    double fb;
    std::int32_t size;
    double xa[chunk];
    double xb[chunk];
};

// The bound E (E_b) of the kernel's values.
constexpr double error_of(const VlnaChunk& /*c*/) { return kernel_error + rounding_error; }
constexpr double error_of(const DvojtonChunk& /*c*/) { return burst_error; }

// Writes the products of the n phases from foo (the phase at index at) and
// returns the phase after them.
double phases(VlnaChunk& c, double foo, std::int64_t /*at*/, std::size_t n) {
    return products(c.loops, sine_fooinc, c.f, foo, n, c.x);
}
double phases(DvojtonChunk& c, double foo, std::int64_t /*at*/, std::size_t n) {
    products(c.loops, burst_fooinc, c.fa, foo, n, c.xa); // the same phases for both
    return products(c.loops, burst_fooinc, c.fb, foo, n, c.xb);
}

// True when the kernel may take the n products: the last |x|, the largest,
// is within the reduction's range (x grows with the phase).
bool reducible(const VlnaChunk& c, std::size_t n) { return std::fabs(c.x[n - 1]) <= x_limit; }
bool reducible(const DvojtonChunk& c, std::size_t n) {
    return std::fabs(c.xa[n - 1]) <= x_limit && std::fabs(c.xb[n - 1]) <= x_limit;
}

// The samples of the n from at whose gain is 1: those from lo to hi - 1
// (0 <= lo <= hi <= n, counted from at); the ramps lie before and after.
struct Plateau {
    std::size_t lo;
    std::size_t hi;
};
Plateau plateau(const DvojtonChunk& c, std::int64_t at, std::size_t n) {
    const auto len = static_cast<std::int64_t>(n); // n <= chunk
    const std::int64_t lo = std::clamp<std::int64_t>(ramp - at, 0, len);
    const std::int64_t hi = std::clamp<std::int64_t>(c.size - ramp + 1 - at, lo, len);
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

// p[j], the kernel's values of the n samples from at.
void values(const VlnaChunk& c, std::int64_t /*at*/, std::size_t n, double* p) {
    kernels(c.loops, c.x, n, p);
}
void values(const DvojtonChunk& c, std::int64_t at, std::size_t n, double* p) {
    const auto [lo, hi] = plateau(c, at, n);
    kernels(c.xa, c.xb, lo, c.size, at, p);
    kernels(c.loops, c.xa + lo, c.xb + lo, hi - lo, p + lo);
    kernels(c.xa + hi, c.xb + hi, n - hi, c.size, at + static_cast<std::int64_t>(hi), p + hi);
}

// The kernel's words of the n samples from at, and which are unsure.
void words(const VlnaChunk& c, std::int64_t /*at*/, std::size_t n, double themid, double scale,
           double margin, std::int16_t* w, unsigned char* unsure) {
    kernel_words(c.loops, c.x, n, themid, scale, margin, w, unsure);
}
void words(const DvojtonChunk& c, std::int64_t at, std::size_t n, double themid, double scale,
           double margin, std::int16_t* w, unsigned char* unsure) {
    const auto [lo, hi] = plateau(c, at, n);
    const std::int64_t after = at + static_cast<std::int64_t>(hi);
    kernel_words(c.xa, c.xb, lo, c.size, at, themid, scale, margin, w, unsure);
    kernel_words(c.loops, c.xa + lo, c.xb + lo, hi - lo, themid, scale, margin, w + lo,
                 unsure + lo);
    kernel_words(c.xa + hi, c.xb + hi, n - hi, c.size, after, themid, scale, margin, w + hi,
                 unsure + hi);
}

// Sample j of the chunk from at, rendered: the definition itself.
double exact(const VlnaChunk& c, std::int64_t /*at*/, std::size_t j) { return sin_rn(c.x[j]); }
double exact(const DvojtonChunk& c, std::int64_t at, std::size_t j) {
    return ext::burst(sin_rn(c.xb[j]), sin_rn(c.xa[j]),
                      gain(c.size, at + static_cast<std::int64_t>(j)));
}

// The extremes of the len samples of a chunk from `from` taken into e
// (first: e holds none yet): the exact samples of those the kernel's
// values p flag (kernels.h), of all where it could not reduce (p null).
template <class Chunk>
void take_extremes(const Chunk& c, std::int64_t from, std::size_t len, const double* p, Extremes& e,
                   bool& first) {
    unsigned char flag[chunk];
    if (p != nullptr) {
        const Extremes m = value_extremes(c.loops, p, len);
        // Every sample lies within the bound of its value: a chunk whose
        // values all lie that far inside the extremes found so far has no
        // sample that could widen them, and none is rendered.
        const double bound = 2 * error_of(c);
        if (!first && m.hi + bound <= e.hi && m.lo - bound >= e.lo)
            return;
        near_extremes(c.loops, p, len, m, bound, flag);
    } else {
        std::memset(flag, 1, len);
    }
    each_flagged(flag, len, [&](std::size_t j) {
        const double s = exact(c, from, j);
        e = first ? Extremes{s, s} : merge(e, {s, s});
        first = false;
    });
}

// The extremes of n samples from a (n >= 1), a chunk at a time.
template <class Chunk>
Extremes chunk_extremes(Chunk& c, double step, std::int64_t a, std::size_t n) {
    double p[chunk];
    Extremes e{};
    bool first = true;
    double foo = phase_at(step, static_cast<std::uint64_t>(a));
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::size_t len = std::min(chunk, n - at);
        const std::int64_t from = a + static_cast<std::int64_t>(at);
        foo = phases(c, foo, from, len);
        const bool reduce = reducible(c, len);
        if (reduce)
            values(c, from, len, p);
        take_extremes(c, from, len, reduce ? p : nullptr, e, first);
    }
    return e;
}

// The words of out.size() samples from a at the scalings sc, the
// undecided noted in u, and their extremes into found where asked (from
// the same kernel values); returns how many went through the exact
// samples.
template <class Chunk>
std::size_t chunk_words(Chunk& c, double step, std::int64_t a, const Scales& sc,
                        std::span<std::int16_t> out, Undecided* u, Extremes* found, double* phase) {
    unsigned char unsure[chunk];
    double p[chunk];
    bool first = true;
    std::size_t asked = 0;
    const double themid = sc.mid[0];
    const double scale = sc.scale[0];
    const double d = spread(sc);
    const bool scaled = std::fabs(sc.mid[0]) <= 1 && std::fabs(sc.mid[1]) <= 1 && scale > 0 &&
                        sc.scale[1] <= ext::full_scale && d >= 0 && d < 1;
    const double margin = word_margin + d;
    double foo = phase != nullptr ? *phase : phase_at(step, static_cast<std::uint64_t>(a));
    for (std::size_t at = 0; at < out.size(); at += chunk) {
        const std::size_t len = std::min(chunk, out.size() - at);
        const std::int64_t from = a + static_cast<std::int64_t>(at);
        std::int16_t* const w = out.data() + at;
        foo = phases(c, foo, from, len);
        const bool reduce = reducible(c, len);
        // With the extremes asked, the kernel's values are kept for both.
        if (found != nullptr && reduce)
            values(c, from, len, p);
        if (!scaled || !reduce)
            std::memset(unsure, 1, len);
        else if (found != nullptr)
            value_words(c.loops, p, len, themid, scale, margin, w, unsure);
        else
            words(c, from, len, themid, scale, margin, w, unsure);
        if (found != nullptr)
            take_extremes(c, from, len, reduce ? p : nullptr, *found, first);
        each_flagged(unsure, len, [&](std::size_t j) {
            w[j] = word_of(exact(c, from, j), sc, u, at + j);
            ++asked;
        });
    }
    if (phase != nullptr)
        *phase = foo;
    return asked;
}

} // namespace

bool decided(double s, const Scales& sc, std::int32_t w) {
    return ext::word(s, sc.mid[0], sc.scale[1]) == w && ext::word(s, sc.mid[1], sc.scale[0]) == w &&
           ext::word(s, sc.mid[1], sc.scale[1]) == w;
}

std::int16_t word_of(double s, const Scales& sc, Undecided* u, std::size_t i) {
    const auto w = static_cast<std::int16_t>(ext::word(s, sc.mid[0], sc.scale[0]));
    if (!one(sc) && !decided(s, sc, w)) {
        if (u->count < u->at.size())
            u->at[u->count] = static_cast<std::int32_t>(i);
        ++u->count;
    }
    return w;
}

Extremes extremes(std::span<const double> x, Loops loops) {
    return value_extremes(loops, x.data(), x.size());
}

Extremes vlna_extremes(double f, std::int64_t a, std::size_t n, Loops loops) {
    VlnaChunk c; // its arrays are written before they are read
    c.loops = loops;
    c.f = f;
    return chunk_extremes(c, sine_fooinc, a, n);
}

std::size_t vlna_words(double f, std::int64_t a, const Scales& sc, std::span<std::int16_t> out,
                       Undecided* undecided, Extremes* found, Loops loops, double* phase) {
    VlnaChunk c;
    c.loops = loops;
    c.f = f;
    return chunk_words(c, sine_fooinc, a, sc, out, undecided, found, phase);
}

Extremes dvojton_extremes(double fa, double fb, std::int32_t size, std::int64_t a, std::size_t n,
                          Loops loops) {
    DvojtonChunk c;
    c.loops = loops;
    c.fa = fa;
    c.fb = fb;
    c.size = size;
    return chunk_extremes(c, burst_fooinc, a, n);
}

std::size_t dvojton_words(double fa, double fb, std::int32_t size, std::int64_t a, const Scales& sc,
                          std::span<std::int16_t> out, Undecided* undecided, Extremes* found,
                          Loops loops, double* phase) {
    DvojtonChunk c;
    c.loops = loops;
    c.fa = fa;
    c.fb = fb;
    c.size = size;
    return chunk_words(c, burst_fooinc, a, sc, out, undecided, found, phase);
}

Loops best_loops() {
#if DTMFGEN_VARIANTS
    static const Loops best = cpu_loops();
    return best;
#else
    return Loops::baseline;
#endif
}

bool runs(Loops loops) { return loops <= best_loops(); }

} // namespace dtmfgen
