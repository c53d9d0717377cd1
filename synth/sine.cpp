#include <cmath>
#include <utility>

#include "core/tone.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

// True when foo * f stays finite for every phase of an m-sample tone. The
// products grow with the phase, so the last one decides.
bool phases_finite(double f, std::int32_t m) {
    return m <= 1 || std::isfinite(phase_at(sine_fooinc, static_cast<std::uint64_t>(m) - 1) * f);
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
    x.runs.reserve(2);
    if (m > 0) {
        x.blocks.push_back({nullptr, m, {false, f, 0}});
        x.runs.push_back({0, m});
    }
    add_silence(x, spare);
    ns = *count;
    return x;
}

} // namespace dtmfgen
