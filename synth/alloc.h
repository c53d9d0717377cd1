// The one allocation of a generator.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <new>

namespace dtmfgen {

// An uninitialised buffer of ns samples, or null when ns is not positive,
// when its size in bytes would overflow, or when the memory cannot be had.
inline std::unique_ptr<double[]> buffer(std::int32_t ns) {
    if (ns <= 0 || static_cast<std::size_t>(ns) > SIZE_MAX / sizeof(double))
        return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(ns) * sizeof(double);
    std::unique_ptr<double[]> b(new (std::nothrow) double[static_cast<std::size_t>(ns)]);
    // A long signal writes every page of its buffer. Faulting the pages in
    // one call costs much less than one trap per page as the samples land.
    // Only a hint: where the kernel lacks it, nothing changes.
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t page = 4096;
    if (b && bytes >= (std::size_t{4} << 20)) {
        char* const p = reinterpret_cast<char*>(b.get());
        const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(p) % page) % page;
        madvise(p + skip, (bytes - skip) / page * page, MADV_POPULATE_WRITE);
    }
#endif
    return b;
}

} // namespace dtmfgen
