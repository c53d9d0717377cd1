#include "core/tone.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/extended.h"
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

void dvojton_piece(double fa, double fb, std::int32_t size, std::int64_t a, std::span<double> out) {
    double foo = phase_at(burst_fooinc, static_cast<std::uint64_t>(a));
    std::int64_t i = a;
    for (double& s : out) {
        // Sum and products in extended precision, rounded once on the store.
        s = ext::burst(sin_rn(foo * fb), sin_rn(foo * fa), gain(size, i));
        ++i;
        foo += burst_fooinc;
    }
}

void vlna_piece(double f, std::int64_t a, std::span<double> out) {
    double foo = phase_at(sine_fooinc, static_cast<std::uint64_t>(a));
    for (double& s : out) {
        s = sin_rn(foo * f);
        foo += sine_fooinc;
    }
}

} // namespace dtmfgen
