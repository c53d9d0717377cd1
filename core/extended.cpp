#include "core/extended.h"

#include <limits>

#include "core/exact.h"
#include "core/wide.h"

namespace dtmfgen::ext {

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<double>::digits == 53,
              "doubles must be IEEE-754 binary64");

namespace {

// The compiler's 128-bit type where it has one (64-bit GCC and Clang),
// else the portable one.
#if defined(__SIZEOF_INT128__)
__extension__ using wide = unsigned __int128;
#else
using wide = U128;
#endif

} // namespace

std::int64_t times_trunc(double x, std::uint32_t k) { return exact::times_trunc<wide>(x, k); }

double burst_exact(double a, double b, double h) { return exact::burst_exact<wide>(a, b, h); }

std::int32_t word_exact(double s, double mid, double scale) {
    return exact::word_exact<wide>(s, mid, scale);
}

} // namespace dtmfgen::ext
