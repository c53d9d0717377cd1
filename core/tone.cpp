#include "core/tone.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/extended.h"
#include "core/sin.h"

namespace dtmfgen {

namespace {

constexpr std::uint64_t implicit = std::uint64_t{1} << 52; // the hidden bit of a normal double

std::uint64_t exponent(double x) { return std::bit_cast<std::uint64_t>(x) >> 52; }
std::uint64_t significand(double x) {
    return (std::bit_cast<std::uint64_t>(x) & (implicit - 1)) | implicit;
}

} // namespace

// While foo lies in one binade [2^e, 2^(e+1)), every double there is a
// multiple of u = 2^(e-52), and foo + step rounds to foo + c for a fixed
// multiple c of u: where the exact sum stays below 2^(e+1) - u/2 the
// rounding is to the grid of u, and which way it goes depends on step's
// remainder modulo u alone. The one exception is an exact tie (remainder
// u/2), which goes to the even multiple; the result is then even, and from
// an even foo every later tie goes the same way. So after one addition in
// the binade (which may be such a tie) the next gives c, and the rest of
// the binade follows as foo + j * c, computed exactly on the significands,
// up to the last addition whose sum surely stays below 2^(e+1) - u/2:
// foo + c + u/2 bounds it, since |step - c| <= u/2. The additions near a
// binade's ends, and all of them while foo is not a normal double, are
// done one by one.
double phase_at(double step, std::uint64_t n) {
    double foo = 0.0;
    while (n > 0) {
        const double f1 = foo + step;
        const double f2 = f1 + step;
        const std::uint64_t e = exponent(foo);
        if (n < 2 || e == 0 || exponent(f1) != e || exponent(f2) != e) {
            foo = f1;
            --n;
            continue;
        }
        --n; // foo -> f1
        const std::uint64_t m1 = significand(f1);
        const std::uint64_t c = significand(f2) - m1; // units of u
        if (c == 0)
            return f1; // step is below half a unit: foo no longer moves
        const std::uint64_t top = (std::uint64_t{1} << 53) - 2;
        const std::uint64_t j = std::min(n, (top - m1) / c); // m1 + j * c <= top
        foo = std::bit_cast<double>(e << 52 | ((m1 + j * c) - implicit));
        n -= j;
    }
    return foo;
}

void dvojton_piece(double fa, double fb, std::int32_t dlzka, std::int64_t a,
                   std::span<double> out) {
    double foo = phase_at(burst_fooinc, static_cast<std::uint64_t>(a));
    auto i = static_cast<std::int32_t>(a); // a < dlzka, a signed 32-bit count
    for (double& s : out) {
        double h = 1;
        if (i < ramp)
            h = i / double{ramp};
        else if (i > dlzka - ramp)
            h = (dlzka - i) / double{ramp};
        // Sum and products in extended precision, rounded once on the store.
        s = ext::burst(sin_rn(foo * fb), sin_rn(foo * fa), h);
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

// Four independent lanes let the comparisons overlap; the order in which
// equal values are met does not matter to the scaling.
Extremes extremes(std::span<const double> x) {
    double lo[4] = {x[0], x[0], x[0], x[0]};
    double hi[4] = {x[0], x[0], x[0], x[0]};
    std::size_t i = 1;
    for (; i + 4 <= x.size(); i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            hi[j] = x[i + j] > hi[j] ? x[i + j] : hi[j];
            lo[j] = x[i + j] < lo[j] ? x[i + j] : lo[j];
        }
    }
    for (; i < x.size(); ++i) {
        hi[0] = x[i] > hi[0] ? x[i] : hi[0];
        lo[0] = x[i] < lo[0] ? x[i] : lo[0];
    }
    Extremes e{lo[0], hi[0]};
    for (std::size_t j = 1; j < 4; ++j)
        e = merge(e, {lo[j], hi[j]});
    return e;
}

Extremes extremes(const Block& b, std::int64_t a, std::size_t n) {
    if (b.samples)
        return extremes({b.samples.get() + a, n});
    if (!b.tone.burst)
        return vlna_extremes(b.tone.fa, a, n);
    Extremes e{};
    each_chunk(b, a, n, [&](std::size_t at, std::span<const double> part) {
        e = at == 0 ? extremes(part) : merge(e, extremes(part));
    });
    return e;
}

void block_words(const Block& b, std::int64_t a, double themid, double scale,
                 std::span<std::int16_t> out) {
    if (!b.samples && !b.tone.burst) {
        vlna_words(b.tone.fa, a, themid, scale, out);
        return;
    }
    each_chunk(b, a, out.size(), [&](std::size_t at, std::span<const double> s) {
        for (std::size_t i = 0; i < s.size(); ++i)
            out[at + i] = static_cast<std::int16_t>(ext::word(s[i], themid, scale));
    });
}

} // namespace dtmfgen
