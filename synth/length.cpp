#include "core/extended.h"
#include "synth/synth.h"

namespace dtmfgen {

std::optional<std::int32_t> vzorky(double dlzka) {
    if (!(dlzka >= 0)) // negative, or NaN
        return std::nullopt;
    if (!(dlzka < 1e5)) // the count would pass 4 * 10^9 (or is infinite)
        return std::nullopt;
    // 0.3 s: 0.29999999999999998890 * 44100 lies just below 13230 in
    // extended precision and truncates to 13229; 0.1 s gives 4410.
    const std::int64_t x = ext::times_trunc(dlzka, rate);
    if (x >= std::int64_t{1} << 31) // the count would not fit
        return std::nullopt;
    return static_cast<std::int32_t>(x);
}

std::optional<std::int32_t> vytoc_count(std::size_t n, std::int32_t ton, std::int32_t ticho) {
    const std::uint64_t slot = std::uint64_t{static_cast<std::uint32_t>(ton)} +
                               static_cast<std::uint32_t>(ticho); // < 2^32
    if (slot != 0 && n > (max_frames - spare) / slot)
        return std::nullopt;
    return static_cast<std::int32_t>(n * slot + spare);
}

std::optional<std::int32_t> vytoc_ns(std::size_t n, double dlzka, double pauza) {
    const auto ton = vzorky(dlzka);
    const auto ticho = vzorky(pauza);
    if (!ton || !ticho)
        return std::nullopt;
    return vytoc_count(n, *ton, *ticho);
}

std::optional<std::int32_t> vlna_ns(double dlzka) {
    const auto m = vzorky(dlzka);
    if (!m || *m > max_frames - spare)
        return std::nullopt;
    return *m + spare;
}

} // namespace dtmfgen
