#include <algorithm>
#include <bit>
#include <cmath>

#include "synth/alloc.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

// Phase step of the sine, 1.4240363088902086e-4: the single-precision value
// nearest to 6.28 / 44100. Not the burst step, which differs in the ninth
// significant digit.
constexpr double fooinc = std::bit_cast<double>(std::uint64_t{0x3F22AA45E0000000});

} // namespace

std::unique_ptr<double[]> vlna(double f, std::int32_t& ns, double dlzka) {
    ns = 0;
    const auto count = vlna_ns(dlzka);
    if (!count || !std::isfinite(f))
        return nullptr;
    const std::int32_t m = *count - spare;
    auto b = buffer(*count);
    if (!b)
        return nullptr;
    double* const out = b.get();

    double foo = 0.0;
    for (std::int32_t i = 0; i < m; ++i) {
        out[i] = std::sin(foo * f);
        foo += fooinc;
    }
    // |foo * f| grows with the phase, so the last sample is the first to
    // turn NaN when the product overflows to infinity.
    if (m > 0 && std::isnan(out[m - 1]))
        return nullptr;
    std::fill_n(out + m, spare, 0.0);
    ns = *count;
    return b;
}

} // namespace dtmfgen
