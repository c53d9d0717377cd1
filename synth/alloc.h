// The one allocation of a generator.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

namespace dtmfgen {

// An uninitialised buffer of ns samples, or null when the memory cannot be
// had (a size whose bytes would overflow also gives null).
inline std::unique_ptr<double[]> buffer(std::int32_t ns) {
    return std::unique_ptr<double[]>(new (std::nothrow) double[static_cast<std::size_t>(ns)]);
}

} // namespace dtmfgen
