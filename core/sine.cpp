// The sine of a described block: its samples from any index, and their
// extremes found with few calls of sin.
#include <algorithm>
#include <cmath>

#include "core/tone.h"

namespace dtmfgen {

namespace {

// 2pi in three parts, P1 and P2 of 25 significant bits, so that k * P1 and
// k * P2 are exact for |k| < 2^28; P1 + P2 + P3 is 2pi within 6e-33.
constexpr double P1 = 0x1.921fb5p+2;
constexpr double P2 = 0x1.110b46p-24;
constexpr double P3 = 0x1.1a62633145c07p-52;
constexpr double inv_2pi = 0x1.45f306dc9c883p-3;
constexpr double half_pi = 0x1.921fb54442d18p+0;
constexpr double quarter_pi = 0x1.921fb54442d18p-1;

// The largest |x| whose reduction below is within delta.
constexpr double x_limit = 0x1p30;
// Bound on the error of a distance d below: the reduction of x to r is
// within 2^-50 (see extremes_of_sines), and so is r -/+ pi/2; 2^-44 leaves
// a wide margin.
constexpr double delta = 0x1p-44;
// Bound on the error of the C library's sin near +-1, where the unit in the
// last place is 2^-53: 2^-46 is 128 units. glibc's is below one.
constexpr double sin_error = 0x1p-46;

// The smallest and the largest of sin(x[i]), exactly as std::sin gives
// them, mostly without calling it.
//
// Each x (|x| <= 2^30) is reduced to r = x - 2pi k, k = round(x / 2pi),
// |r| <= pi (a hair more where x / 2pi rounds the other way). With
// |k| < 2^28: k * P1 and k * P2 are exact, x - k * P1 is exact (Sterbenz:
// both are within a factor of 2, or k = 0), |x - k * P1| < 68 and the
// later differences lie within pi + 2^-19, so each rounds by at most
// 2^-52 or 2^-51, k * P3 by 2^-72, and P1 + P2 + P3 misses 2pi by 6e-33:
// r is within 2^-50 of the true x - 2pi k. The distance of x from the
// nearest peak, where sin is 1, is d = |r - pi/2| for every x whose
// distance is below pi/2; the computed d is within delta of it.
//
// sin(x) = cos(d) falls strictly with d on [0, pi]. Let b be the smallest
// computed d plus delta, so that some sample lies within b of a peak, and
// let the largest sin be at a sample of distance d_j. With the library's
// error e = sin_error, cos(d_j) + e >= cos(b) - e. If b < pi/4 then d_j is
// below 3pi/4 (else the two cosines would differ by more than 1.4), so
// (d_j + b)/2 and (d_j - b)/2 lie in [0, pi/2], where sin y >= 2y/pi, and
// cos b - cos d_j = 2 sin((d_j + b)/2) sin((d_j - b)/2) >= (2/pi^2)
// (d_j^2 - b^2); hence d_j^2 <= b^2 + pi^2 e, and the computed distance of
// that sample is at most sqrt(b^2 + pi^2 e) + delta, which is below pi/2,
// where the distance formula holds. Only the samples within that bound
// need std::sin; where b >= pi/4, or some |x| > 2^30, all do. The
// smallest is found the same way about the troughs, d = |r + pi/2|.
Extremes extremes_of_sines(std::span<const double> x) {
    double r[chunk];
    bool reducible = true;
    double near_peak = 4;
    double near_trough = 4;
    for (std::size_t i = 0; i < x.size(); ++i) {
        reducible = reducible && std::fabs(x[i]) <= x_limit;
        // round to nearest by the 1.5 * 2^52 trick: |x / 2pi| < 2^51
        const double k = (x[i] * inv_2pi + 0x1.8p52) - 0x1.8p52;
        r[i] = ((x[i] - k * P1) - k * P2) - k * P3;
        const double up = std::fabs(r[i] - half_pi);
        const double down = std::fabs(r[i] + half_pi);
        near_peak = up < near_peak ? up : near_peak;
        near_trough = down < near_trough ? down : near_trough;
    }
    // The bound on the distance of the extreme sample, rounded up a little.
    const auto bound = [](double nearest) {
        const double b = nearest + delta;
        return b < quarter_pi ? (std::sqrt(b * b + 10 * sin_error) + delta) * (1 + 0x1p-40) : 8.0;
    };
    const double peak = bound(near_peak);
    const double trough = bound(near_trough);
    double lo = std::sin(x[0]);
    double hi = lo;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const bool up = !reducible || std::fabs(r[i] - half_pi) <= peak;
        const bool down = !reducible || std::fabs(r[i] + half_pi) <= trough;
        if (up || down) {
            const double s = std::sin(x[i]);
            hi = up && s > hi ? s : hi;
            lo = down && s < lo ? s : lo;
        }
    }
    return {lo, hi};
}

} // namespace

Extremes vlna_extremes(double f, std::int64_t a, std::size_t n) {
    double foo = phase_at(sine_fooinc, static_cast<std::uint64_t>(a));
    double x[chunk];
    Extremes e{};
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::size_t len = std::min(chunk, n - at);
        for (std::size_t i = 0; i < len; ++i) {
            x[i] = foo * f;
            foo += sine_fooinc;
        }
        const Extremes part = extremes_of_sines({x, len});
        e = at == 0 ? part : merge(e, part);
    }
    return e;
}

void vlna_piece(double f, std::int64_t a, std::span<double> out) {
    double foo = phase_at(sine_fooinc, static_cast<std::uint64_t>(a));
    for (double& s : out) {
        s = std::sin(foo * f);
        foo += sine_fooinc;
    }
}

} // namespace dtmfgen
