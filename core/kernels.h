// The extremes and the words of a described block, a sine or a burst,
// from a kernel that renders a sample exactly only where a proven bound
// cannot decide.
//
// The samples are core/tone.h's: a sine's s = sin_rn(RN(foo * f)), a
// burst's ext::burst() of two such with its gain, every one defined by the
// correctly rounded sine and IEEE-754 double arithmetic, the same on every
// system and CPU; the word of either is ext::word(s, themid, scale). The
// kernel gives the same extremes and the same words, bit for bit, from a
// value p of its own that lies within E of s. Where it cannot be sure of a
// word, or of an extreme, it renders the sample.
//
// Phases. Within a binade of foo every addition foo += step adds the same
// multiple c of the unit there, after the first one in the binade (the
// lemma in core/phase.h). So in a chunk whose phases from the second one on
// stay in one binade, below its last half unit, the phase j has the bits of
// phase 1 plus (j - 1) * c, exactly: no sequential chain. A chunk that
// crosses a binade edge, or starts below the normal range, takes the
// sequential sum, which is the definition itself. Either way x = RN(foo *
// f) is formed as the definition forms it.
//
// Reduction. k = RN(x * inv_pi) rounded to an integer (the 1.5 * 2^52
// trick), r = (x - k * P1) - k * P2, with P1 = pi truncated to 22
// significant bits and P2 = RN(pi - P1), so that pi = P1 + P2 + 2^-75.3. For |x| <= 2^32
// (x_limit): |k| < 2^31, so k * P1 is exact (53 bits) and x - k * P1 is
// exact (Sterbenz: both lie within a factor of 2, or k = 0); |k * P2| <
// 2^10.4, so it rounds by at most 2^-43; the last difference rounds by
// 2^-53; and k * (pi - P1 - P2) is below 2^-44.3: r lies within 2^-42.5 of
// x - k pi. With x * inv_pi within 2^-21.6 of x / pi, |x - k pi| <= pi/2 +
// 2^-20, so |r| <= 1.5709. sin x is (-1)^k sin(x - k pi), the sign taken
// from the parity of k.
//
// Polynomial. sin r is taken as its Taylor series to r^13 (7 terms), by
// Horner in r^2 with the coefficients rounded to double. The series
// alternates with falling terms for |r| < 4, so the remainder is at most
// the first term left out: 1.5709^15 / 15! = 2^-30.48. The roundings of the
// evaluation (7 steps on values below 4, the last on a value below 1) and
// of the coefficients add at most 2^-49.5 and 2^-51.8, the reduction
// 2^-42.5: p lies within E_k = 2^-30.4 of the true sin x (kernel_error).
//
// The sine. sin_rn is correctly rounded, so |s - sin x| <= 2^-54
// (rounding_error: half a unit below 1). So |p - s| <= E = E_k + 2^-54 =
// 2^-30.4.
//
// Bursts. With pa, pb the kernel's values of the two sines, each within E
// of its sine's sample, p = (pb + pa) * h * 0.5 in double (three roundings
// of at most 2^-53 on values below 2, the last halved) and s (two 64-bit
// roundings, one of 2^-54) lie within 2E * h/2 + 2^-52 + 2^-54 + 2^-62 of
// (sb + sa) h/2: |p - s| <= E_b = E_k + 2^-51 (burst_error). Every bound
// below holds for E_b as for E.
//
// Extremes. For the largest sample of a chunk, let j* be where s is
// largest and m the largest p: p[j*] >= s[j*] - E >= s[argmax p] - E >= m -
// 2E. So only the samples with p >= m - 2E can hold the largest s, and
// those alone are rendered (and likewise for the smallest): near a peak,
// 2E is a band of 2^-14 radians about it, one or two samples a chunk.
//
// Words. z = (p - themid) * scale in double, with |themid| <= 1 and scale
// <= 32760 (the writer's, for any signal of samples in [-1, 1]; checked;
// a burst's samples are, its gain at most 1).
// The word's value before its truncation, RN64(RN64(s - themid) * scale),
// lies within 2^-47.4 of (s - themid) * scale; z within scale * E +
// 2^-36.6 of it (the two roundings of z, with |z| < 32767); so the two
// differ by less than 2^15 * 2^-30.4 + 2^-36.6 + 2^-47.4 = 2^-15.4. Where
// z is farther than the margin M = 2^-14 from every whole number other than
// 0 (no truncation boundary lies between them; about 0 both truncate to 0)
// and |z| < 32767, the word is trunc(z). Elsewhere (about 2 samples in 10^4:
// the margin's share, and the peaks, where the usual scale puts the word
// within M of a whole number) the sample is rendered and goes through
// ext::word. A chunk with some |x| > 2^32 is rendered whole.
//
// A box of scalings (Scales, below). z is formed for the corner (m0, c0);
// for any scaling (m, c) of the box, with |s| <= 1 and so |s - m0| <= 2,
// (s - m0) * c0 - (s - m) * c = (s - m0) * (c0 - c) + (m - m0) * c lies
// within the box's spread D. So z lies within 2^-15.4 + D of the word's
// value for every scaling of the box, and where it is farther than M + D
// from every whole number other than 0 its truncation is the word of
// them all. A sample rendered is decided by the box's four corners: the
// word, trunc(RN64(RN64(s - m) * c)), is monotone in m and, for a fixed
// m, in c (each rounding and the truncation keep order; |z| stays below
// 32767 for samples within the extremes the box is made of, away from
// the word's limit), so over the box it lies between its values at the
// corners, and where the four agree it is theirs. The samples whose
// corners differ are those with a word's boundary within D of z, about
// 2D of all samples; the caller patches them once it knows the scaling.
//
// The bytes do not depend on the compiler's choices: the build keeps
// -ffp-contract=off (no fused multiply-adds, whose single rounding would
// change the double results the bounds above take), never -ffast-math,
// and the floating-point environment's defaults (round to nearest, no
// flush to zero). On x86-64 the loops are compiled three times, for the
// baseline, x86-64-v3 (AVX2) and x86-64-v4 (AVX-512), and a caller names
// the ones it runs (the best this CPU has, by default); all three do the
// same operations in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/signal.h"

namespace dtmfgen {

// The bounds above, named.
inline constexpr double x_limit = 0x1p32;                     // the largest |x| the reduction takes
inline constexpr double kernel_error = 0x1.8p-31;             // E_k, 2^-30.4: |p - sin x|
inline constexpr double rounding_error = 0x1p-54;             // |s - sin x|: half a unit
inline constexpr double burst_error = kernel_error + 0x1p-51; // E_b
inline constexpr double word_margin = 0x1p-14;                // M

// The kernels' loops: those of the baseline CPU, and on x86-64 those built
// for x86-64-v3 and x86-64-v4, each level running on the CPUs of the
// levels after it. They give the same words and extremes, bit for bit.
enum class Loops : unsigned char { baseline, v3, v4 };

// The best loops this CPU runs (asked of it once); whether it runs loops.
Loops best_loops();
bool runs(Loops loops);

// The extremes of x (not empty), as one pass of "if (s > themax) themax =
// s; if (s < themin) themin = s" from x[0] finds them (but for which of
// two zeros is taken, which no use of them tells apart), in the vector
// loops named.
Extremes extremes(std::span<const double> x, Loops loops = best_loops());

// The extremes of n samples from a (n >= 1) of the sine of f Hz
// (vlna_piece(), core/tone.h), exactly those of its samples.
Extremes vlna_extremes(double f, std::int64_t a, std::size_t n, Loops loops = best_loops());

// The scalings the words are taken for: one (themid, scale), or a box of
// them, themid within [mid[0], mid[1]] and scale within [scale[0],
// scale[1]], where the writer knows the signal's extremes only within
// bounds. The words written are those of the corner (mid[0], scale[0]).
struct Scales {
    double mid[2];
    double scale[2];
};

// The one scaling (themid, scale).
inline Scales one_scaling(double themid, double scale) {
    return {{themid, themid}, {scale, scale}};
}

// The box's spread D, how far a word's value moves over it: |(s - m) * c -
// (s - m') * c'| <= D for any two scalings (m, c), (m', c') of it and any
// |s| <= 1 (with |m| <= 1): 2 (c1 - c0) + (m1 - m0) c1, with room for the
// roundings of its terms. 0 for one scaling.
inline double spread(const Scales& sc) {
    return (2 * (sc.scale[1] - sc.scale[0]) + (sc.mid[1] - sc.mid[0]) * sc.scale[1]) *
           (1 + 0x1p-40);
}

// True when sc is one scaling, not a box.
inline bool one(const Scales& sc) { return sc.mid[0] == sc.mid[1] && sc.scale[0] == sc.scale[1]; }

// The samples of a call whose word differs between scalings of its box:
// their indices, counted from the call's first sample (the first
// at.size() of them kept), and how many there were.
struct Undecided {
    std::span<std::int32_t> at;
    std::size_t count = 0;
};

// True when the word w = ext::word(s, sc.mid[0], sc.scale[0]) of sample
// s is the word of every scaling of the box sc: the other three corners
// give it too.
bool decided(double s, const Scales& sc, std::int32_t w);

// The word ext::word(s, sc.mid[0], sc.scale[0]) of sample s, sample i (<
// 2^31) of a call, noted in u where the box sc does not decide it (u may
// be null where sc is one scaling).
std::int16_t word_of(double s, const Scales& sc, Undecided* u, std::size_t i);

// The words ext::word(s, sc.mid[0], sc.scale[0]) of samples a .. a +
// out.size() - 1 of that sine, bit for bit. Any scalings; the kernel
// decides only where every one of the box has |themid| <= 1 and 0 < scale
// <= 32760. A sample whose word is the same for every scaling of the box
// is left out of undecided; the others are noted in it (none where sc is
// one scaling, when undecided may be null). Where found is given, the
// extremes of the samples (those vlna_extremes() gives) are put there
// too, from the same kernel values. out.size() < 2^31, not empty. Returns
// the number of samples that were rendered for their words. Where phase
// is given it holds the phase at a (phase_at()'s), and is left holding the
// phase at a + out.size(): a caller that takes a piece a chunk at a time
// finds the phase once.
std::size_t vlna_words(double f, std::int64_t a, const Scales& sc, std::span<std::int16_t> out,
                       Undecided* undecided, Extremes* found = nullptr, Loops loops = best_loops(),
                       double* phase = nullptr);

// The same two for samples a .. a + n - 1 of a burst of size samples of fa
// and fb (0 <= fa <= fb), a + n <= size.
Extremes dvojton_extremes(double fa, double fb, std::int32_t size, std::int64_t a, std::size_t n,
                          Loops loops = best_loops());
std::size_t dvojton_words(double fa, double fb, std::int32_t size, std::int64_t a, const Scales& sc,
                          std::span<std::int16_t> out, Undecided* undecided,
                          Extremes* found = nullptr, Loops loops = best_loops(),
                          double* phase = nullptr);

} // namespace dtmfgen
