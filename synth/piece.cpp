#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "synth/parallel.h"
#include "synth/signal.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

constexpr std::uint64_t implicit = std::uint64_t{1} << 52; // the hidden bit of a normal double

std::uint64_t exponent(double x) { return std::bit_cast<std::uint64_t>(x) >> 52; }
std::uint64_t significand(double x) {
    return (std::bit_cast<std::uint64_t>(x) & (implicit - 1)) | implicit;
}

} // namespace

// The smallest and the largest sample, as one pass of "if (s > themax)
// themax = s; if (s < themin) themin = s" from samples[0] finds them. Four
// independent lanes let the comparisons overlap; the order in which equal
// values are met does not matter to the scaling.
std::pair<double, double> extremes(std::span<const double> x) {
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
    for (std::size_t j = 1; j < 4; ++j) {
        hi[0] = hi[j] > hi[0] ? hi[j] : hi[0];
        lo[0] = lo[j] < lo[0] ? lo[j] : lo[0];
    }
    return {lo[0], hi[0]};
}

std::pair<double, double> extremes(const Block& b, std::int64_t a, std::size_t n) {
    if (b.samples)
        return extremes({b.samples.get() + a, n});
    if (!b.tone.burst)
        return vlna_extremes(b.tone.fa, a, n);
    double lo = 0;
    double hi = 0;
    each_chunk(b, a, n, [&](std::size_t at, std::span<const double> part) {
        const auto [l, h] = extremes(part);
        lo = at == 0 || l < lo ? l : lo;
        hi = at == 0 || h > hi ? h : hi;
    });
    return {lo, hi};
}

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

void render(const Block& b, std::int64_t a, std::span<double> out) {
    if (b.samples)
        std::memcpy(out.data(), b.samples.get() + a, out.size_bytes());
    else if (b.tone.burst)
        dvojton_piece(b.tone.fa, b.tone.fb, b.size, a, out);
    else
        vlna_piece(b.tone.fa, a, out);
}

bool hold_short(Signal& x) {
    std::vector<std::size_t> todo;
    std::vector<std::unique_ptr<double[]>> held;
    try {
        for (std::size_t k = 0; k < x.blocks.size(); ++k) {
            const Block& b = x.blocks[k];
            if (!b.samples && b.size > 0 && b.size <= held_limit) {
                held.emplace_back(new double[static_cast<std::size_t>(b.size)]);
                todo.push_back(k);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Each block rendered from its tone on one thread, then held.
    parallel(threads(), todo.size(), [&](std::size_t j) {
        const Block& b = x.blocks[todo[j]];
        render(b, 0, {held[j].get(), static_cast<std::size_t>(b.size)});
    });
    for (std::size_t j = 0; j < todo.size(); ++j)
        x.blocks[todo[j]].samples = std::move(held[j]);
    return true;
}

} // namespace dtmfgen
