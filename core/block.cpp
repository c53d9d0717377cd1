/*
 * Gives the values, extremes, phase or 16-bit words of a stretch of a block, whether its samples
 * are stored or only described as a tone. Each public function passes by_kind() one callback per
 * kind, and the block alone decides which runs.
 */
#include "core/block.h"

#include <cstring>

#include "core/kernels.h"
#include "core/tone.h"

namespace dtmfgen {

namespace {

// Block b from sample a on, as it is made: samples(its samples from a), or
// for a described block burst(fa, fb) or sine(f), whichever its tone is.
template <class Samples, class Burst, class Sine>
auto by_kind(const Block& b, std::int64_t a, const Samples& samples, const Burst& burst,
             const Sine& sine) {
    // Stored samples take precedence over the tone. They arrive already offset by a; the tone
    // callbacks must apply a themselves.
    if (b.samples)
        return samples(b.samples.get() + a);
    if (b.tone.burst)
        return burst(b.tone.fa, b.tone.fb);
    return sine(b.tone.fa);
}

} // namespace

// The length of out sets the count; nothing here checks that stored samples reach that far.
void render(const Block& b, std::int64_t a, std::span<double> out) {
    by_kind(
        b, a, [&](const double* s) { std::memcpy(out.data(), s, out.size_bytes()); },
        [&](double fa, double fb) { dvojton_piece(fa, fb, b.size, a, out); },
        [&](double f) { vlna_piece(f, a, out); });
}

Extremes extremes(const Block& b, std::int64_t a, std::size_t n) {
    return by_kind(
        b, a,
        [&](const double* s) {
            return extremes({s, n});
        },
        [&](double fa, double fb) { return dvojton_extremes(fa, fb, b.size, a, n); },
        [&](double f) { return vlna_extremes(f, a, n); });
}

// Stored samples give 0 whatever a is.
double block_phase(const Block& b, std::int64_t a) {
    const auto at = static_cast<std::uint64_t>(a);
    return by_kind(
        b, a, [](const double*) { return 0.0; },
        [&](double, double) { return phase_at(burst_fooinc, at); },
        [&](double) { return phase_at(sine_fooinc, at); });
}

// With stored samples, phase is neither read nor written.
void block_words(const Block& b, std::int64_t a, const Scales& sc, std::span<std::int16_t> out,
                 Undecided* undecided, Extremes* found, double* phase) {
    by_kind(
        b, a,
        [&](const double* s) {
            if (found != nullptr)
                *found = extremes({s, out.size()});
            // i counts from the start of out: with a = 100, s[3] is the block's sample 103 but is
            // passed as 3.
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = word_of(s[i], sc, undecided, i);
        },
        [&](double fa, double fb) {
            dvojton_words(fa, fb, b.size, a, sc, out, undecided, found, best_loops(), phase);
        },
        [&](double f) { vlna_words(f, a, sc, out, undecided, found, best_loops(), phase); });
}

} // namespace dtmfgen
