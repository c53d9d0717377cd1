#include "core/block.h"

#include <cstring>

#include "core/kernels.h"
#include "core/tone.h"

namespace dtmfgen {

void render(const Block& b, std::int64_t a, std::span<double> out) {
    if (b.samples)
        std::memcpy(out.data(), b.samples.get() + a, out.size_bytes());
    else if (b.tone.burst)
        dvojton_piece(b.tone.fa, b.tone.fb, b.size, a, out);
    else
        vlna_piece(b.tone.fa, a, out);
}

Extremes extremes(const Block& b, std::int64_t a, std::size_t n) {
    if (b.samples)
        return extremes({b.samples.get() + a, n});
    if (b.tone.burst)
        return dvojton_extremes(b.tone.fa, b.tone.fb, b.size, a, n);
    return vlna_extremes(b.tone.fa, a, n);
}

double block_phase(const Block& b, std::int64_t a) {
    if (b.samples)
        return 0;
    return phase_at(b.tone.burst ? burst_fooinc : sine_fooinc, static_cast<std::uint64_t>(a));
}

void block_words(const Block& b, std::int64_t a, const Scales& sc, std::span<std::int16_t> out,
                 Undecided* undecided, Extremes* found, double* phase) {
    if (b.samples) {
        if (found != nullptr)
            *found = extremes({b.samples.get() + a, out.size()});
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = word_of(b.samples[static_cast<std::size_t>(a) + i], sc, undecided, i);
    } else if (b.tone.burst) {
        dvojton_words(b.tone.fa, b.tone.fb, b.size, a, sc, out, undecided, found, best_loops(),
                      phase);
    } else {
        vlna_words(b.tone.fa, a, sc, out, undecided, found, best_loops(), phase);
    }
}

} // namespace dtmfgen
