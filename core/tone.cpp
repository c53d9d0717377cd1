#include "core/tone.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/extended.h"
#include "core/kernels.h"
#include "core/phase.h"
#include "core/sin.h"

namespace dtmfgen {

// The lemma of core/phase.h, a binade at a time.
double phase_at(double step, std::uint64_t n) {
    double foo = 0.0;
    while (n > 0) {
        const phase::Binade b = phase::binade(step, foo);
        if (n < 2 || !b.holds) {
            foo += step;
            --n;
            continue;
        }
        --n; // foo -> foo + step
        const std::uint64_t j = std::min(n, b.room);
        foo = phase::after(b, j);
        n -= j;
    }
    return foo;
}

void dvojton_piece(double fa, double fb, std::int32_t dlzka, std::int64_t a,
                   std::span<double> out) {
    double foo = phase_at(burst_fooinc, static_cast<std::uint64_t>(a));
    std::int64_t i = a;
    for (double& s : out) {
        // Sum and products in extended precision, rounded once on the store.
        s = ext::burst(sin_rn(foo * fb), sin_rn(foo * fa), gain(dlzka, i));
        ++i;
        foo += burst_fooinc;
    }
}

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

void block_words(const Block& b, std::int64_t a, double themid, double scale,
                 std::span<std::int16_t> out) {
    if (b.samples) {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::int16_t>(
                ext::word(b.samples[static_cast<std::size_t>(a) + i], themid, scale));
    } else if (b.tone.burst) {
        dvojton_words(b.tone.fa, b.tone.fb, b.size, a, themid, scale, out);
    } else {
        vlna_words(b.tone.fa, a, themid, scale, out);
    }
}

} // namespace dtmfgen
