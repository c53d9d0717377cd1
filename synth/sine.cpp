#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "synth/alloc.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

// Phase step of the sine, 1.4240363088902086e-4: the single-precision value
// nearest to 6.28 / 44100. Not the burst step, which differs in the ninth
// significant digit.
constexpr double fooinc = std::bit_cast<double>(std::uint64_t{0x3F22AA45E0000000});

// True when foo * f stays finite for every phase of an m-sample tone. The
// products grow with the phase, so the last one decides; its phase is
// accumulated exactly as the tone accumulates it, but only where a bound
// says that it might overflow.
bool phases_finite(double f, std::int32_t m) {
    if (m <= 1 || std::fabs(f) < std::numeric_limits<double>::max() / (2.0 * m * fooinc))
        return true;
    double foo = 0.0;
    for (std::int32_t i = 1; i < m; ++i)
        foo += fooinc;
    return std::isfinite(foo * f);
}

} // namespace

std::optional<Signal> vlna(double f, std::int32_t& ns, double dlzka) {
    ns = 0;
    const auto count = vlna_ns(dlzka);
    if (!count || !std::isfinite(f))
        return std::nullopt;
    const std::int32_t m = *count - spare;
    if (!phases_finite(f, m))
        return std::nullopt;
    Signal x;
    try {
        x.runs.reserve(2);
        if (m > 0) {
            auto b = buffer(m);
            if (!b)
                return std::nullopt;
            double* const out = b.get();
            double foo = 0.0;
            for (std::int32_t i = 0; i < m; ++i) {
                out[i] = std::sin(foo * f);
                foo += fooinc;
            }
            x.blocks.push_back({std::move(b), m});
            x.runs.push_back({0, m});
        }
        add_silence(x, spare);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    ns = *count;
    return x;
}

} // namespace dtmfgen
