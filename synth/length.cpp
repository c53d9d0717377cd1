#include <limits>

#include "synth/synth.h"

namespace dtmfgen {

static_assert(std::numeric_limits<long double>::digits == 64,
              "the length conversion needs an extended type with a 64-bit significand");

std::optional<std::int32_t> vzorky(double dlzka) {
    if (!(dlzka >= 0)) // negative, or NaN
        return std::nullopt;
    // 0.3 s: 0.29999999999999998890 * 44100 lies just below 13230 in
    // extended precision and truncates to 13229; 0.1 s gives 4410.
    const long double x = static_cast<long double>(dlzka) * rate;
    if (!(x < 2147483648.0L)) // 2^31: the count would not fit (or is infinite)
        return std::nullopt;
    return static_cast<std::int32_t>(x);
}

std::optional<std::int32_t> vytoc_ns(std::size_t n, double dlzka, double pauza) {
    const auto ton = vzorky(dlzka);
    const auto ticho = vzorky(pauza);
    if (!ton || !ticho)
        return std::nullopt;
    const std::uint64_t slot = std::uint64_t{static_cast<std::uint32_t>(*ton)} +
                               static_cast<std::uint32_t>(*ticho); // < 2^32
    if (slot != 0 && n > (max_frames - spare) / slot)
        return std::nullopt;
    return static_cast<std::int32_t>(n * slot + spare);
}

std::optional<std::int32_t> vlna_ns(double dlzka) {
    const auto m = vzorky(dlzka);
    if (!m || *m > max_frames - spare)
        return std::nullopt;
    return *m + spare;
}

} // namespace dtmfgen
